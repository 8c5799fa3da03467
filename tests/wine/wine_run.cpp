/*
 * Launches programs through the Linux wine binary, with one prefix inside the build folder shared
 * by every launch. The constructor finds the build, prepare() must then succeed before programs
 * are started, and run() is start() plus a bounded wait. Output travels through a file, so it can
 * still be read after a timeout.
 */
#include "wine/wine_run.h"

#include <chrono>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "testutil/testutil.h"

namespace testutil {

// Only the separators change: /tmp/a becomes Z:\tmp\a, so the path must be absolute.
std::string winPath(const std::string& linux) { return "Z:" + nerio::base::replaceAll(linux, "/", "\\"); }

WineRun::WineRun() {
  std::string build = nerio::platform::env("NERIO_WINDOWS_BUILD");
  if (build.empty() || !nerio::platform::fileExists(build + "/nerio.exe")) return;
  build_ = build;
  prefix_ = build + "/wineprefix";
}

std::string WineRun::prepare() {
  // Set in the test's own process, so that tools started without start(), such as the script
  // below, find the same prefix.
  nerio::platform::setEnv("WINEPREFIX", prefix_);
  nerio::platform::ToolResult made = nerio::platform::runTool(std::string(NERIO_TEST_SRC) + "/windows/wine-prefix.sh", {});
  return made.err ? made.output + made.err.str() : "";
}

std::shared_ptr<nerio::platform::Process> WineRun::start(const std::vector<std::string>& args, const std::string& out,
                                                  std::vector<std::pair<std::string, std::string>> env) const {
  nerio::platform::ProcessSpec run;
  run.exe = "/usr/bin/wine";
  run.args = args;
  run.outputFile = out;
  run.extraEnv = {{"WINEPREFIX", prefix_},
                  // Wine's sc.exe tells its error codes (1056, 1060) only on
                  // its error channel, where Windows' prints them.
                  {"WINEDEBUG", "-all,err+sc"},
                  {"LANG", "C.UTF-8"},
                  {"LC_ALL", "C.UTF-8"},
                  {"WINEDLLOVERRIDES", "winebrowser.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"}};
  for (auto& kv : env) run.extraEnv.push_back(std::move(kv));
  auto p = nerio::platform::startProcess(run);
  return p.ok() ? p.val : nullptr;
}

std::pair<int, std::string> WineRun::run(const std::vector<std::string>& args, int limitSec,
                                         std::vector<std::pair<std::string, std::string>> env) const {
  // Holds the output file, so it must outlive the process and both reads below.
  TempDir tmp;
  auto p = start(args, tmp.file("out"), std::move(env));
  if (!p) return {-1, "wine did not start"};
  if (!p->waitFor(std::chrono::seconds(limitSec))) {
    p->kill();
    p->waitFor(std::chrono::seconds(5));
    return {-1, readAll(tmp.file("out")) + "\n(still running after " + std::to_string(limitSec) + " s)"};
  }
  nerio::base::Error e = p->wait();
  long long code = 0;
  // The code is the text after the last space: "exit status 2" gives 2. Linux keeps only the low
  // byte, so a Windows code of 1061 arrives as 37.
  if (e) nerio::base::parseInt64(e.str().substr(e.str().rfind(' ') + 1), code);
  return {static_cast<int>(code), readAll(tmp.file("out"))};
}

}  // namespace testutil
