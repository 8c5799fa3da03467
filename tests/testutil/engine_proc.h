// Runs the real `nerio` executable for whole-engine tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace testutil {

// A folder of stand-in programs put first on PATH: "chromium" records its
// arguments (one invocation per line) in "browser.log" and exits; the other
// tools come from the system. The stand-ins are shell scripts: where they do
// not run (see shellScriptTools()), PATH leads on to the system's own tools.
class StubBin {
 public:
  StubBin();
  const std::string& path() const { return dir_.path(); }
  std::string browserLog() const { return dir_.file("browser.log"); }
  // PATH with this folder first.
  std::string pathEnv() const;
  void add(const std::string& name, const std::string& script);

 private:
  TempDir dir_;
};

class EngineProcess {
 public:
  // `localAppData` becomes LOCALAPPDATA; the data folder is its "Nerio".
  EngineProcess(const std::string& localAppData, const StubBin& bin, std::vector<std::string> args = {"--engine"},
                std::vector<std::pair<std::string, std::string>> env = {});
  ~EngineProcess();
  std::string dataDir() const { return dataDir_; }
  // Waits for the "port" file and an answering API; 0 on time-out.
  int waitPort(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  nerio::platform::Process& proc() { return *proc_; }
  // Kills the process now (like a crash or a power cut for the files).
  void kill();
  std::string journal() const { return readAll(dataDir_ + "/journal.txt"); }

 private:
  std::string dataDir_;
  std::shared_ptr<nerio::platform::Process> proc_;
};

// One loopback request to an engine; code 0 when no answer came within
// `timeout`.
nerio::base::HttpResponse apiCall(int port, const std::string& method, const std::string& path,
                                  const std::string& body = "",
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testutil
