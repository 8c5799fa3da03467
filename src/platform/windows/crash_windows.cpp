// Stack traces and fatal-fault capture on Windows.
//
// A fault (access violation, stack overflow, an illegal instruction …) that
// nobody handles reaches the process's unhandled-exception filter, which
// writes it down with the faulting address and the stack walked from the
// fault's own register context, and lets the process die. abort() (an
// exception that escaped, a failed check) is caught through SIGABRT.
//
// To tell where a C++ exception came from, the stack is recorded when it is
// thrown: the linker sends every call of __cxa_throw through the wrapper at
// the end of this file (-Wl,--wrap=__cxa_throw).
//
// Frames are printed as module+offset, with the function's name when the
// debug-help library can find one; offsets resolve against the unstripped
// executable with addr2line.
#include "platform/crash.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "platform/windows/wide.h"
// After windows.h.
#include <dbghelp.h>

namespace nerio::platform {

namespace {
constexpr int kMaxFrames = 62;  // CaptureStackBackTrace's limit

thread_local void* tThrowFrames[kMaxFrames];
thread_local int tThrowCount = 0;

std::mutex gSymMu;  // the debug-help library is single-threaded

std::string frameText(void* addr) {
  char line[512];
  HMODULE mod = nullptr;
  std::string modName = "?";
  uintptr_t base = 0;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(addr), &mod)) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(mod, path, MAX_PATH);
    std::string full = win::narrow(std::wstring_view(path, n));
    modName = full.substr(full.find_last_of("\\/") + 1);
    base = reinterpret_cast<uintptr_t>(mod);
  }
  auto a = reinterpret_cast<uintptr_t>(addr);
  std::snprintf(line, sizeof line, "  %s+0x%llx", modName.c_str(), static_cast<unsigned long long>(a - base));
  std::string out = line;
  {
    std::lock_guard<std::mutex> l(gSymMu);
    static bool ready = [] {
      SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
      return SymInitializeW(GetCurrentProcess(), nullptr, TRUE) != FALSE;
    }();
    alignas(SYMBOL_INFO) char symBuf[sizeof(SYMBOL_INFO) + 256];
    auto* sym = reinterpret_cast<SYMBOL_INFO*>(symBuf);
    sym->SizeOfStruct = sizeof(SYMBOL_INFO);
    sym->MaxNameLen = 255;
    DWORD64 disp = 0;
    if (ready && SymFromAddr(GetCurrentProcess(), a, &disp, sym)) {
      std::snprintf(line, sizeof line, " %s+0x%llx", sym->Name, static_cast<unsigned long long>(disp));
      out += line;
    }
  }
  std::snprintf(line, sizeof line, " [0x%llx]\n", static_cast<unsigned long long>(a));
  return out + line;
}

std::string symbolize(void* const* frames, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += frameText(frames[i]);
  return out;
}

// The stack of a faulted thread, unwound from the fault's context.
std::string stackFrom(const CONTEXT* ctx) {
  CONTEXT c = *ctx;
  void* frames[kMaxFrames];
  int n = 0;
  while (n < kMaxFrames && c.Rip) {
    frames[n++] = reinterpret_cast<void*>(c.Rip);
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(c.Rip, &imageBase, nullptr);
    if (!fn) {
      // A leaf function: the return address is on top of the stack.
      c.Rip = *reinterpret_cast<DWORD64*>(c.Rsp);
      c.Rsp += 8;
      continue;
    }
    void* handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, c.Rip, fn, &c, &handlerData, &establisher, nullptr);
  }
  return symbolize(frames, n);
}

const char* exceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer divide by zero";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case 0xC0000409: return "stack buffer overrun";
    default: return "unhandled exception";
  }
}

std::function<void(const std::string&, const std::string&)>* gFaultHandler = nullptr;
std::atomic<bool> gFaulted{false};

LONG WINAPI onException(EXCEPTION_POINTERS* ep) {
  // Only the first fault is written down; a fault inside the handler, or
  // on a second thread meanwhile, lets the process die.
  if (gFaulted.exchange(true) || !gFaultHandler) return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD* er = ep->ExceptionRecord;
  char what[256];
  int n = std::snprintf(what, sizeof what, "exception 0x%08lx (%s) at 0x%llx", er->ExceptionCode,
                        exceptionName(er->ExceptionCode),
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(er->ExceptionAddress)));
  if (er->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && er->NumberParameters >= 2 && n > 0)
    std::snprintf(what + n, sizeof what - n, ", %s 0x%llx",
                  er->ExceptionInformation[0] == 0 ? "reading" : er->ExceptionInformation[0] == 8 ? "executing"
                                                                                                   : "writing",
                  static_cast<unsigned long long>(er->ExceptionInformation[1]));
  (*gFaultHandler)(what, stackFrom(ep->ContextRecord));
  return EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int) {
  if (!gFaulted.exchange(true) && gFaultHandler) (*gFaultHandler)("abort", stackTrace());
  // The C runtime ends the process with code 3 once this returns.
}
}  // namespace

std::string stackTrace() {
  void* frames[kMaxFrames];
  int n = CaptureStackBackTrace(1, kMaxFrames, frames, nullptr);
  return symbolize(frames, n);
}

std::string thrownStack() {
  if (tThrowCount > 0) return symbolize(tThrowFrames, tThrowCount);
  return "";
}

void onFatalFault(std::function<void(const std::string&, const std::string&)> handler) {
  static std::function<void(const std::string&, const std::string&)> keep;
  keep = std::move(handler);
  gFaultHandler = &keep;
  // Room for the filter to run after this thread's stack overflowed.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(onException);
  std::signal(SIGABRT, onAbort);
}

}  // namespace nerio::platform

extern "C" {
[[noreturn]] void __real___cxa_throw(void* obj, void* type, void (*dest)(void*));
[[noreturn]] void __wrap___cxa_throw(void* obj, void* type, void (*dest)(void*)) {
  nerio::platform::tThrowCount =
      CaptureStackBackTrace(1, nerio::platform::kMaxFrames, nerio::platform::tThrowFrames, nullptr);
  __real___cxa_throw(obj, type, dest);
}
}
