// Runs a program with environment variables set, where Wine would replace
// them from its registry (LOCALAPPDATA, ProgramData …) if they came from the
// Linux side:
//
//   envrun [--free] NAME=VALUE … -- PROGRAM ARGS…
//
// The program inherits the standard handles; envrun ends with its exit
// code, and the program ends with envrun (a job object), so a test that
// kills envrun leaves nothing behind. With --free the program is in no job
// of envrun's: for tests of what the program's own children do when the
// program is killed, which envrun's job would otherwise decide.
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

using namespace nerio;

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::programArgs(argc, argv);
  size_t i = 0;
  const bool free = !args.empty() && args[0] == "--free";
  if (free) i = 1;
  for (; i < args.size() && args[i] != "--"; ++i) {
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return 120;
    SetEnvironmentVariableW(platform::win::widen(args[i].substr(0, eq)).c_str(),
                            platform::win::widen(args[i].substr(eq + 1)).c_str());
  }
  if (i + 1 >= args.size()) return 121;
  std::string line;
  for (size_t k = i + 1; k < args.size(); ++k) line += (line.empty() ? "" : " ") + platform::quoteWindowsArg(args[k]);
  std::wstring cmd = platform::win::widen(line);

  HANDLE job = free ? nullptr : CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
  lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &lim, sizeof lim);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
    return 122;
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
