// The service side on Windows: the control dispatcher, the service's main
// function on the dispatcher's thread, the control handler on the service
// manager's thread, and the status reports between them.
#include "platform/service.h"

#include <atomic>
#include <thread>

#include "base/format.h"
#include "platform/windows/wide.h"

namespace nerio::platform {

namespace {

// What the dispatcher's callbacks need: they take no context of ours.
std::wstring gName;
std::function<void(base::Signal&)> gEngine;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
// Closed once by the first stop or shutdown control; a second one finds it
// closed and changes nothing.
base::Signal* gStop = nullptr;

constexpr DWORD kOwnProcess = 16;
constexpr DWORD kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
constexpr DWORD kAcceptStop = 1, kAcceptShutdown = 4;
constexpr DWORD kControlStop = 1, kControlShutdown = 5;

// Reports `state` to the service manager; the result is of no use to us,
// the manager keeps the last report it could read.
void setStatus(DWORD state, DWORD waitHintMs) {
  SERVICE_STATUS status{};
  status.dwServiceType = kOwnProcess;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == kRunning ? (kAcceptStop | kAcceptShutdown) : 0;
  status.dwWin32ExitCode = 0;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = 0;
  status.dwWaitHint = waitHintMs;
  SetServiceStatus(gStatusHandle, &status);
}

DWORD WINAPI svcHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == kControlStop || control == kControlShutdown) {
    setStatus(kStopPending, 10000);
    if (gStop) gStop->close();
  }
  return NO_ERROR;
}

void WINAPI svcMain(DWORD, LPWSTR*) {
  gStatusHandle = RegisterServiceCtrlHandlerExW(gName.c_str(), svcHandler, nullptr);
  if (!gStatusHandle) return;
  setStatus(kStartPending, 5000);
  // The engine runs in a task of its own; whatever way it ends, the
  // service is reported stopped only after it has returned.
  base::Signal done;
  // Joined below, once it has signalled its end.
  std::thread engine([&done] {
    gEngine(*gStop);
    done.close();
  });
  // Running at once: the engine's readiness is its API's business.
  setStatus(kRunning, 0);
  done.wait();
  engine.join();
  setStatus(kStopped, 0);
}

}  // namespace

base::Error runServiceDispatcher(const std::string& name, std::function<void(base::Signal& stop)> engine) {
  static base::Signal svcStop;
  gName = win::widen(name);
  gEngine = std::move(engine);
  gStop = &svcStop;
  SERVICE_TABLE_ENTRYW table[] = {{gName.data(), svcMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return {};
  DWORD err = GetLastError();
  return base::Error::make(base::format("StartServiceCtrlDispatcher: %s (%d)", win::errorText(err),
                                       static_cast<int>(err)));
}

}  // namespace nerio::platform
