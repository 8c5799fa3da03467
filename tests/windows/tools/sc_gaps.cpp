// Stands in for "sc.exe" where Wine's own falls short of Windows': it lacks
// "config", "failureflag" and "sdset", stores no "failure", and tells the
// error codes of a failed "start", "stop" or "delete" (1056: already
// running, 1060: no such service, 1061: cannot take a control now, 1062:
// not running) only on Wine's debug channel, out of its caller's sight.
// The same holds for "create" (1072: the old service's deletion is still
// pending). "failureflag", "failure" and "sdset" succeed and change
// nothing; "config", "create", "start", "stop" and "delete" go to the
// service manager directly and fail as Windows' sc.exe does ("[SC]
// StartService FAILED 1056:", exit code 1056); every other call runs
// Wine's sc.exe with the same arguments. Put first on the PATH of a
// program under test.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

int failed(const char* call) {
  DWORD code = GetLastError();
  std::printf("[SC] %s FAILED %lu:\r\n\r\n", call, code);
  return static_cast<int>(code);
}

// The value after "name=" among `args`, "" when absent.
std::wstring option(int argc, wchar_t** argv, const wchar_t* name) {
  for (int i = 3; i + 1 < argc; ++i)
    if (_wcsicmp(argv[i], name) == 0) return argv[i + 1];
  return L"";
}

// "create": an automatic service in its own process, as the program asks.
int create(int argc, wchar_t** argv) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) return failed("OpenSCManager");
  std::wstring display = option(argc, argv, L"DisplayName=");
  SC_HANDLE service = CreateServiceW(manager, argv[2], display.empty() ? nullptr : display.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS,
                                     _wcsicmp(option(argc, argv, L"start=").c_str(), L"auto") == 0
                                         ? SERVICE_AUTO_START
                                         : SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, option(argc, argv, L"binPath=").c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  int code = 0;
  if (service) {
    std::printf("[SC] CreateService SUCCESS\r\n");
    CloseServiceHandle(service);
  } else {
    code = failed("CreateService");
  }
  CloseServiceHandle(manager);
  return code;
}

// "config": the program, start type and name a service has, as Windows'
// sc.exe changes them.
int config(int argc, wchar_t** argv) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return failed("OpenSCManager");
  SC_HANDLE service = OpenServiceW(manager, argv[2], SERVICE_CHANGE_CONFIG);
  int code = 0;
  if (!service) {
    code = failed("OpenService");
  } else {
    std::wstring bin = option(argc, argv, L"binPath="), start = option(argc, argv, L"start="),
                 display = option(argc, argv, L"DisplayName=");
    DWORD type = start.empty()                        ? SERVICE_NO_CHANGE
                 : _wcsicmp(start.c_str(), L"auto") == 0 ? SERVICE_AUTO_START
                                                         : SERVICE_DEMAND_START;
    if (ChangeServiceConfigW(service, SERVICE_NO_CHANGE, type, SERVICE_NO_CHANGE, bin.empty() ? nullptr : bin.c_str(),
                             nullptr, nullptr, nullptr, nullptr, nullptr, display.empty() ? nullptr : display.c_str()))
      std::printf("[SC] ChangeServiceConfig SUCCESS\r\n");
    else
      code = failed("ChangeServiceConfig");
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return code;
}

// "start", "stop" or "delete" of `name` through the service manager.
int direct(const std::wstring& verb, const std::wstring& name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return failed("OpenSCManager");
  DWORD access = verb == L"start" ? SERVICE_START : verb == L"stop" ? SERVICE_STOP : DELETE;
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), access);
  int code = 0;
  if (!service) {
    code = failed("OpenService");
  } else if (verb == L"start") {
    if (StartServiceW(service, 0, nullptr)) std::printf("\r\nSERVICE_NAME: %ls\r\n        STATE              : 2  START_PENDING\r\n", name.c_str());
    else code = failed("StartService");
  } else if (verb == L"stop") {
    SERVICE_STATUS st{};
    static const char* const kStates[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                          "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    if (ControlService(service, SERVICE_CONTROL_STOP, &st))
      std::printf("\r\nSERVICE_NAME: %ls\r\n        STATE              : %lu  %s\r\n", name.c_str(),
                  st.dwCurrentState, st.dwCurrentState < 8 ? kStates[st.dwCurrentState] : "");
    else
      code = failed("ControlService");
  } else {
    if (DeleteService(service)) std::printf("[SC] DeleteService SUCCESS\r\n");
    else code = failed("DeleteService");
  }
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return code;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring verb = argc > 1 ? argv[1] : L"";
  if (verb == L"config" && argc > 3) return config(argc, argv);
  if (verb == L"failureflag" || verb == L"failure" || verb == L"sdset") {
    std::printf("[SC] %ls SUCCESS\r\n", verb.c_str());
    return 0;
  }
  if ((verb == L"start" || verb == L"stop" || verb == L"delete") && argc == 3) return direct(verb, argv[2]);
  if (verb == L"create" && argc > 3) return create(argc, argv);
  // The arguments exactly as we were given them, after our own name.
  std::wstring line = GetCommandLineW();
  size_t rest = 0;
  if (!line.empty() && line[0] == L'"') {
    rest = line.find(L'"', 1);
    rest = rest == std::wstring::npos ? line.size() : rest + 1;
  } else {
    rest = line.find(L' ');
    if (rest == std::wstring::npos) rest = line.size();
  }
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  std::wstring exe = std::wstring(system) + L"\\sc.exe";
  std::wstring cmd = L"\"" + exe + L"\"" + line.substr(rest);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("sc stand-in: cannot start %ls: %lu\r\n", exe.c_str(), GetLastError());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
