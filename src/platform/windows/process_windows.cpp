// Child processes on Windows: CreateProcessW with the window hidden and
// CREATE_NO_WINDOW, output through an inherited file handle.
//
// Only the handles meant for a child may reach it. Inheritable handles are
// therefore made under one lock, handed to CreateProcessW through an
// explicit handle list, and closed on our side before the lock is released:
// otherwise the write end of a tool's output pipe could leak into a core
// started at the same moment, and the tool's output would never end.
#include "platform/process.h"

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/windows/wide.h"

namespace nerio::platform {

namespace {

std::mutex gStartMu;

class WinProcess : public Process {
 public:
  WinProcess(HANDLE h, DWORD pid) : h_(h), pid_(pid) {}
  ~WinProcess() override { CloseHandle(h_); }
  int64_t pid() const override { return pid_; }
  void kill() override { TerminateProcess(h_, 1); }
  bool waitFor(std::chrono::milliseconds limit) override {
    auto ms = std::max<int64_t>(0, limit.count());
    return WaitForSingleObject(h_, ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  }
  base::Error wait() override {
    WaitForSingleObject(h_, INFINITE);
    return exitResult(h_);
  }
  bool exited() override { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }

  static base::Error exitResult(HANDLE h) {
    DWORD code = 0;
    if (!GetExitCodeProcess(h, &code)) return win::lastError("wait");
    if (code == 0) return {};
    return base::Error::make("exit status " + std::to_string(code));
  }

 private:
  HANDLE h_;
  DWORD pid_;
};

bool hasSeparator(const std::string& s) { return s.find_first_of("\\/:") != std::string::npos; }

// The program a bare name stands for, found on PATH with the extensions of
// PATHEXT the way the shell finds it; "" when there is none.
std::string lookPath(const std::string& name) {
  std::vector<std::string> exts = {""};
  std::string dot = name.substr(name.find_last_of("\\/") == std::string::npos ? 0 : name.find_last_of("\\/") + 1);
  if (dot.find('.') == std::string::npos) {
    std::string pathext = env("PATHEXT");
    exts = base::split(pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext, ";");
  }
  if (hasSeparator(name)) {
    for (const auto& e : exts)
      if (fileExists(name + e)) return name + e;
    return "";
  }
  for (const auto& dir : base::split(env("PATH"), ";")) {
    if (base::trim(dir).empty()) continue;
    for (const auto& e : exts) {
      std::string p = joinPath(base::trim(dir), name + e);
      if (fileExists(p)) return p;
    }
  }
  return "";
}

std::wstring commandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArg(exe);
  for (const auto& a : args) line += " " + quoteWindowsArg(a);
  return win::widen(line);
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return towupper(x) == towupper(y); });
}

// Our environment with each extra entry replacing an earlier one of the
// same name (Windows names ignore case) and placed last.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> extraNames;
  for (const auto& kv : extra) extraNames.push_back(win::widen(kv.first));
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      std::wstring_view entry(e);
      // Entries such as "=C:=C:\dir" start with '='; the name ends at the
      // next one.
      size_t eq = entry.find(L'=', 1);
      std::wstring_view name = entry.substr(0, eq);
      bool replaced = false;
      for (const auto& n : extraNames) replaced |= sameName(n, name);
      if (replaced) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& kv : extra) {
    block += win::widen(kv.first + "=" + kv.second);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

HANDLE inheritable(HANDLE h) {
  if (h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

HANDLE openNul(DWORD access) {
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

struct Started {
  PROCESS_INFORMATION pi{};
  DWORD error = 0;  // GetLastError() of a failed start
};

// Starts `app` (null: the command line's first word is searched for) with
// the three standard handles and nothing else inherited. Called with
// gStartMu held.
// The job whose processes the system ends when its last handle closes,
// that is when this process ends, however it ends. Made once.
HANDLE killOnCloseJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      CloseHandle(j);
      return HANDLE(nullptr);
    }
    return j;
  }();
  return job;
}

Started create(const std::wstring* app, std::wstring cmd, const std::wstring* envBlock, const std::wstring* dir,
               HANDLE in, HANDLE out, HANDLE errOut, bool visible = false, bool endsWithUs = false) {
  Started s;
  HANDLE list[3] = {in, out, errOut};
  size_t count = errOut == out ? 2 : 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE),
                                            nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (visible ? 0 : STARTF_USESHOWWINDOW);
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = errOut;
  if (haveList) si.lpAttributeList = attrs;
  // A child bound to us starts suspended and runs only once it is in the
  // job, so that no moment exists in which our death would leave it.
  HANDLE job = endsWithUs ? killOnCloseJob() : nullptr;
  DWORD flags = (visible ? 0 : CREATE_NO_WINDOW) | CREATE_UNICODE_ENVIRONMENT |
                (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0) | (job ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(app ? app->c_str() : nullptr, cmd.data(), nullptr, nullptr, TRUE, flags,
                      envBlock ? const_cast<wchar_t*>(envBlock->c_str()) : nullptr,
                      dir && !dir->empty() ? dir->c_str() : nullptr, &si.StartupInfo, &s.pi)) {
    s.error = GetLastError();
  } else if (job) {
    // Where the system refuses the job (a job of ours that allows no
    // nesting, say), the child still runs: a core that could outlive us
    // is better than no core at all.
    AssignProcessToJobObject(job, s.pi.hProcess);
    ResumeThread(s.pi.hThread);
  }
  if (haveList) DeleteProcThreadAttributeList(attrs);
  return s;
}

}  // namespace

base::Result<std::shared_ptr<Process>> startProcess(const ProcessSpec& procSpec) {
  base::Result<std::shared_ptr<Process>> r;
  std::string exe = procSpec.exe;
  if (!hasSeparator(exe)) {
    exe = lookPath(exe);
    if (exe.empty()) {
      r.err = base::Error::make("exec: \"" + procSpec.exe + "\": executable file not found in %PATH%");
      return r;
    }
  }
  std::wstring app = win::widen(exe);
  std::wstring env = environmentBlock(procSpec.extraEnv);
  std::wstring dir = win::widen(procSpec.workDir);
  Started s;
  {
    std::lock_guard<std::mutex> l(gStartMu);
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!procSpec.outputFile.empty())
      out = CreateFileW(win::widen(procSpec.outputFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) out = openNul(GENERIC_WRITE);
    HANDLE in = openNul(GENERIC_READ);
    s = create(&app, commandLine(procSpec.exe, procSpec.args), &env, &dir, inheritable(in), inheritable(out),
               inheritable(out), procSpec.visible, procSpec.endsWithUs);
    CloseHandle(in);
    CloseHandle(out);
  }
  if (s.error) {
    r.err = win::codeError("start " + procSpec.exe, s.error);
    return r;
  }
  CloseHandle(s.pi.hThread);
  r.val = std::make_shared<WinProcess>(s.pi.hProcess, s.pi.dwProcessId);
  return r;
}

ToolResult runTool(const std::string& exe, const std::vector<std::string>& args) {
  ToolResult tr;
  std::string path = lookPath(exe);
  if (path.empty()) {
    tr.err = base::Error::make("exec: \"" + exe + "\": executable file not found in %PATH%");
    return tr;
  }
  std::wstring app = win::widen(path);
  HANDLE readEnd = INVALID_HANDLE_VALUE, writeEnd = INVALID_HANDLE_VALUE;
  Started s;
  {
    std::lock_guard<std::mutex> l(gStartMu);
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
      tr.err = win::lastError("pipe");
      return tr;
    }
    HANDLE in = openNul(GENERIC_READ);
    s = create(&app, commandLine(exe, args), nullptr, nullptr, inheritable(in), inheritable(writeEnd),
               writeEnd);
    CloseHandle(in);
    CloseHandle(writeEnd);
  }
  if (s.error) {
    CloseHandle(readEnd);
    tr.err = win::codeError("exec: \"" + exe + "\"", s.error);
    return tr;
  }
  CloseHandle(s.pi.hThread);
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) tr.output.append(buf, n);
  CloseHandle(readEnd);
  WaitForSingleObject(s.pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(s.pi.hProcess, &code);
  tr.exitCode = static_cast<int>(code);
  tr.err = WinProcess::exitResult(s.pi.hProcess);
  CloseHandle(s.pi.hProcess);
  return tr;
}

}  // namespace nerio::platform
