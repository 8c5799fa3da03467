// A child program for the tests of process start, output capture, the
// crash filter and the command line. Its first argument says what to do:
//
//   args A B …        prints each argument (as the platform layer reads
//                     them) on a line of its own
//   env NAME          prints the variable's value
//   out TEXT / err TEXT  writes TEXT to standard output / error
//   exit N            ends with exit code N
//   sleep MS          waits, then ends with 0
//   window            prints how it was asked to show its window and
//                     whether it has a console window
//   cwd               prints its current folder
//   crash FILE        arms the fatal-fault handler to write FILE, then
//                     writes through a null pointer
//   abort FILE        the same, then calls abort()
//   stack             prints the stack from a named function
//   mark FILE A B …   writes each further argument on a line of its own to
//                     FILE, for starts whose output nobody collects (the
//                     elevation prompt, the desktop user's token)
//   slowservice MS    runs as a service that takes MS milliseconds to
//                     stop, as one finishing a connection attempt does
//   spawn FILE bound|free PROGRAM ARGS…
//                     starts PROGRAM through the platform layer, bound to
//                     this process (ProcessSpec::endsWithUs) or not, writes
//                     its process id to FILE and waits to be killed: the
//                     engine with its core
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/crash.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

using namespace nerio;

namespace {
void put(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

void armCrashFile(const std::string& file) {
  platform::onFatalFault({file, file + ".journal", "ПАНИКА main: "});
}

// The stand-in service: running until asked to stop, then stopping for
// gStopMs milliseconds (its wait hint says so) before it ends.
DWORD gStopMs = 0;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStopAsked = nullptr;

void report(DWORD state, DWORD waitHint = 0) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  st.dwWaitHint = waitHint;
  SetServiceStatus(gStatusHandle, &st);
}

DWORD WINAPI slowControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, gStopMs + 1000);
    SetEvent(gStopAsked);
  }
  return NO_ERROR;
}

void WINAPI slowServiceMain(DWORD, wchar_t**) {
  gStatusHandle = RegisterServiceCtrlHandlerExW(L"", slowControl, nullptr);
  if (!gStatusHandle) return;
  report(SERVICE_RUNNING);
  WaitForSingleObject(gStopAsked, INFINITE);
  Sleep(gStopMs);
  report(SERVICE_STOPPED);
}

[[gnu::noinline]] std::string stackOfANamedFunction() { return platform::stackTrace(); }
}  // namespace

int main(int argc, char** argv) {
  platform::initProcess();
  std::vector<std::string> args = platform::programArgs(argc, argv);
  if (args.empty()) return 100;
  const std::string& what = args[0];
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (what == "args") {
    for (size_t i = 1; i < args.size(); ++i) put(stdout, args[i] + "\n");
  } else if (what == "env") {
    put(stdout, platform::env(arg(1).c_str()));
  } else if (what == "out") {
    put(stdout, arg(1));
  } else if (what == "err") {
    put(stderr, arg(1));
  } else if (what == "exit") {
    return std::atoi(arg(1).c_str());
  } else if (what == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(1).c_str())));
  } else if (what == "window") {
    STARTUPINFOW si{};
    GetStartupInfoW(&si);
    put(stdout, "show=" + std::to_string(si.wShowWindow) +
                    " useshow=" + std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) ? 1 : 0) +
                    " console=" + std::to_string(GetConsoleWindow() != nullptr ? 1 : 0) + "\n");
  } else if (what == "cwd") {
    wchar_t buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    put(stdout, platform::win::narrow(std::wstring_view(buf, n)));
  } else if (what == "crash") {
    armCrashFile(arg(1));
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (what == "abort") {
    armCrashFile(arg(1));
    std::abort();
  } else if (what == "mark") {
    std::string text;
    for (size_t i = 2; i < args.size(); ++i) text += args[i] + "\n";
    if (platform::writeFile(arg(1), text)) return 102;
  } else if (what == "slowservice") {
    gStopMs = static_cast<DWORD>(std::atoi(arg(1).c_str()));
    gStopAsked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, slowServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return 105;
  } else if (what == "spawn") {
    platform::ProcessSpec spec;
    spec.exe = arg(3);
    spec.args.assign(args.begin() + std::min<size_t>(4, args.size()), args.end());
    spec.endsWithUs = arg(2) == "bound";
    auto started = platform::startProcess(spec);
    if (!started.ok()) return 103;
    if (platform::writeFile(arg(1), std::to_string(started.val->pid()))) return 102;
    Sleep(INFINITE);
  } else if (what == "stack") {
    put(stdout, stackOfANamedFunction());
  } else {
    return 101;
  }
  return 0;
}
