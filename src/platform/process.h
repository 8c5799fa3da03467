// Child processes and system tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nerio::platform {

struct ProcessSpec {
  std::string exe;
  std::vector<std::string> args;  // without the program name
  std::string workDir;            // "" = the current folder
  // Standard output and standard error both go to this file, created or
  // truncated owner-only; "" sends them nowhere.
  std::string outputFile;
  // Appended to the process's own environment as the last entries, so they
  // win over an earlier entry of the same name.
  std::vector<std::pair<std::string, std::string>> extraEnv;
  // A program whose windows the user is meant to see (the browser). Others
  // start with their window hidden and, on Windows, the flag
  // CREATE_NO_WINDOW, so a console program never flashes a console.
  bool visible = false;
  // The child is ended by the system when this process ends, however it
  // ends (killed, crashed): a job object that kills on close on Windows, a
  // parent-death signal on Linux. For the core, which must never hold its
  // ports without an engine.
  bool endsWithUs = false;
};

// A started child.
class Process {
 public:
  virtual ~Process() = default;
  virtual int64_t pid() const = 0;
  // Ends the process at once (TerminateProcess; SIGKILL). Result ignored.
  virtual void kill() = 0;
  // Waits at most `limit` for the exit; true once it has been collected.
  virtual bool waitFor(std::chrono::milliseconds limit) = 0;
  // Blocks until the process has exited; returns its exit result: nil for a
  // clean exit (code 0), else an error such as "exit status 1" or
  // "signal: killed".
  virtual base::Error wait() = 0;
  virtual bool exited() = 0;
};

base::Result<std::shared_ptr<Process>> startProcess(const ProcessSpec& procSpec);

struct ToolResult {
  std::string output;  // standard output and standard error together
  int exitCode = -1;
  base::Error err;  // failed to run, or a non-zero exit code
};
// Runs a system tool ("reg", "sc.exe") found on the search path, with its
// window hidden, waits for it and collects its output.
ToolResult runTool(const std::string& exe, const std::vector<std::string>& args);

// Quotes one argument by the standard Windows command-line rules.
std::string quoteWindowsArg(const std::string& arg);

}  // namespace nerio::platform
