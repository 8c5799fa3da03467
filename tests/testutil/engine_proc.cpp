/*
 * Starts the engine as a child process with its own data folder and PATH, and talks to it over
 * loopback HTTP. The constructor settles the environment, including a settings file that names the
 * installed core, before it starts the process. After that waitPort learns the port from the data
 * folder, and apiCall needs nothing but that port. Killing is always followed by a wait, so the
 * child has ended when the call returns.
 */
#include "platform/process.h"
#include "testutil/engine_proc.h"

#include "platform/files.h"
#include "testutil/cores.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/env.h"

namespace testutil {

StubBin::StubBin() {
  // The log is appended to, so repeated launches add up; "$*" joins the arguments of one launch
  // into one line.
  add("chromium", "#!/bin/sh\necho \"$*\" >> '" + browserLog() + "'\n");
}

std::string StubBin::pathEnv() const {
  std::string p = nerio::platform::env("PATH");
  // With no PATH in the environment, the two usual system folders stand in for it.
  return path() + pathListSep() + (p.empty() ? "/usr/bin:/bin" : p);
}

void StubBin::add(const std::string& name, const std::string& script) {
  writeAll(dir_.file(name), script);
  setModeBits(dir_.file(name), 0755);
}

EngineProcess::EngineProcess(const std::string& localAppData, const StubBin& bin, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env)
    : dataDir_(localAppData + "/Nerio") {
  nerio::platform::ProcessSpec procSpec;
  procSpec.exe = NERIO_EXE;
  procSpec.args = std::move(args);
  procSpec.outputFile = localAppData + "/engine.out";
  procSpec.extraEnv = {{"LOCALAPPDATA", localAppData}, {"PATH", bin.pathEnv()}};
  // A core the test put in the data folder runs only when the settings
  // name its digest: unless the test's settings name one of their own, the
  // engine gets a copy of them that names the core's.
  std::string settingsFile, serviceBase;
  for (const auto& kv : env) {
    if (kv.first == "NERIO_SETTINGS") settingsFile = kv.second;
    if (kv.first == "ProgramData") serviceBase = kv.second;
  }
  std::string core;
  // The service folder is looked at last, so its core wins when both folders hold one. Files of
  // 1,000,000 bytes or fewer are passed over.
  for (const std::string& dir : {dataDir_, serviceBase.empty() ? "" : serviceBase + "/Nerio"})
    if (!dir.empty() && nerio::platform::fileSize(dir + "/xray") > 1'000'000) core = dir + "/xray";
  if (!core.empty()) {
    nerio::base::Json s = settingsFile.empty() ? nerio::base::Json::object()
                                               : nerio::base::parseJson(readAll(settingsFile));
    // A test's own digest is left as it is, even a wrong one, and so is a settings file that does
    // not parse to an object.
    if (s.is_object() && !s.contains("coreSHA256")) {
      s["coreSHA256"] = fileSha256(core);
      std::string ours = localAppData + "/engine-settings.json";
      writeAll(ours, nerio::base::dumpJson(s));
      // The old entry goes before the new one is added, so the engine is given the variable only
      // once.
      std::erase_if(env, [](const auto& kv) { return kv.first == "NERIO_SETTINGS"; });
      env.emplace_back("NERIO_SETTINGS", ours);
    }
  }
  for (auto& kv : env) procSpec.extraEnv.push_back(std::move(kv));
  auto r = nerio::platform::startProcess(procSpec);
  if (!r.ok()) throw std::runtime_error(r.err.str());
  proc_ = r.val;
}

EngineProcess::~EngineProcess() {
  if (!proc_->exited()) {
    proc_->kill();
    (void)proc_->wait();  // killed: its exit says nothing
  }
}

int EngineProcess::waitPort(std::chrono::milliseconds limit) {
  int port = 0;
  eventually(
      [&] {
        // The file may be missing or empty at first, and the port may be written before the API
        // answers, so each try repeats both checks.
        std::string text = readAll(dataDir_ + "/port");
        if (text.empty()) return false;
        port = std::atoi(text.c_str());
        return port > 0 && apiCall(port, "GET", "/api/state").code == 200;
      },
      limit);
  return port;
}

void EngineProcess::kill() {
  proc_->kill();
  (void)proc_->wait();  // killed: its exit says nothing
}

nerio::base::HttpResponse apiCall(int port, const std::string& method, const std::string& path,
                                  const std::string& body, std::chrono::milliseconds limit) {
  nerio::base::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  // `body` is sent with POST only; for other methods it is ignored.
  if (method == "POST") {
    req.body = body;
    req.headers.push_back("Content-Type: application/json");
  }
  req.timeout = limit;
  auto r = nerio::base::httpDo(req);
  return r.ok() ? r.val : nerio::base::HttpResponse{};
}

}  // namespace testutil
