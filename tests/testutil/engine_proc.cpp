#include "platform/process.h"
#include "testutil/engine_proc.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/env.h"

namespace testutil {

StubBin::StubBin() {
  add("chromium", "#!/bin/sh\necho \"$*\" >> '" + browserLog() + "'\n");
}

std::string StubBin::pathEnv() const {
  std::string p = nerio::platform::env("PATH");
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
  for (auto& kv : env) procSpec.extraEnv.push_back(std::move(kv));
  auto r = nerio::platform::startProcess(procSpec);
  if (!r.ok()) throw std::runtime_error(r.err.str());
  proc_ = r.val;
}

EngineProcess::~EngineProcess() {
  if (!proc_->exited()) {
    proc_->kill();
    proc_->wait();
  }
}

int EngineProcess::waitPort(std::chrono::milliseconds limit) {
  int port = 0;
  eventually(
      [&] {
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
  proc_->wait();
}

nerio::base::HttpResponse apiCall(int port, const std::string& method, const std::string& path,
                                  const std::string& body, std::chrono::milliseconds timeout) {
  nerio::base::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (method == "POST") {
    req.body = body;
    req.headers.push_back("Content-Type: application/json");
  }
  req.timeout = timeout;
  auto r = nerio::base::httpDo(req);
  return r.ok() ? r.val : nerio::base::HttpResponse{};
}

}  // namespace testutil
