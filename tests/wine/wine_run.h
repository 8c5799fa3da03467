// Runs the Windows build's programs under Wine from a Linux test: the
// build named by NERIO_WINDOWS_BUILD, its Wine prefix with a persistent
// wineserver, paths as Wine's Z: drive shows them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace testutil {

// A Linux path as Wine's Z: drive shows it.
std::string winPath(const std::string& linux);

class WineRun {
 public:
  // Empty build() when NERIO_WINDOWS_BUILD names no build with nerio.exe;
  // callers skip then.
  WineRun();
  bool ok() const { return !build_.empty(); }
  // Makes the prefix once and keeps its wineserver running; an error text
  // when that failed.
  std::string prepare();

  // Starts `args` under Wine; output and errors go to `out`. `env` is
  // added to Wine's own (Wine hands it to the program).
  std::shared_ptr<nerio::platform::Process> start(const std::vector<std::string>& args, const std::string& out,
                                           std::vector<std::pair<std::string, std::string>> env = {}) const;
  // Runs `args` to the end: the exit code (-1 when it did not start or
  // outlived `limitSec`) and what it wrote.
  std::pair<int, std::string> run(const std::vector<std::string>& args, int limitSec = 60,
                                  std::vector<std::pair<std::string, std::string>> env = {}) const;

  const std::string& build() const { return build_; }
  const std::string& prefix() const { return prefix_; }
  std::string nerioExe() const { return winPath(build_ + "/nerio.exe"); }
  // Sets Windows environment variables Wine would otherwise override, then
  // runs the rest: {envrun, "NAME=value", ..., "--", program, args...}.
  std::string envrun() const { return build_ + "/tests/windows/envrun.exe"; }
  // The prefix's C: drive, as a Linux path.
  std::string driveC() const { return prefix_ + "/drive_c"; }

 private:
  std::string build_, prefix_;
};

}  // namespace testutil
