// Stack traces and fatal-fault capture on Windows.
//
// A fault (access violation, stack overflow, an illegal instruction …) that
// nobody handles reaches the process's unhandled-exception filter, which
// writes it down with the faulting address and the stack walked from the
// fault's own register context, and lets the process die. abort() (an
// exception that escaped, a failed check) is caught through SIGABRT.
//
// The fault may have happened inside the heap, holding its lock: the fault
// path formats into buffers on the stack and writes with the system's own
// calls, and names frames by module and offset only (the debug-help
// library allocates). Offsets resolve against the unstripped executable
// with addr2line.
#include "platform/crash.h"

#include <atomic>
#include <csignal>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/windows/wide.h"
// After windows.h.
#include <dbghelp.h>

namespace nerio::platform {

namespace {
constexpr int kMaxFrames = 62;  // CaptureStackBackTrace's limit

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

// The prepared record: the paths in UTF-16, the journal's prefix.
constexpr size_t kPathMax = 32768;
struct Prepared {
  wchar_t crashPath[kPathMax];
  wchar_t journalPath[kPathMax];
  char prefix[256];
};
Prepared gRec;
std::atomic<bool> gArmed{false};
std::atomic<bool> gFaulted{false};

void writeAll(HANDLE f, const char* p, size_t n) {
  while (n > 0) {
    DWORD w = 0;
    if (!WriteFile(f, p, static_cast<DWORD>(std::min<size_t>(n, 1 << 20)), &w, nullptr) || w == 0) return;
    p += w;
    n -= w;
  }
}

void writeText(HANDLE f, const char* s) { writeAll(f, s, std::strlen(s)); }

// "  module+0xOFFSET [0xADDRESS]" into `out`, without the heap.
void frameLine(void* addr, char* out, size_t cap) {
  char name[MAX_PATH * 3] = "?";
  uintptr_t base = 0;
  HMODULE mod = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(addr), &mod)) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(mod, path, MAX_PATH);
    DWORD from = n;
    while (from > 0 && path[from - 1] != L'\\' && path[from - 1] != L'/') --from;
    int got = WideCharToMultiByte(CP_UTF8, 0, path + from, static_cast<int>(n - from), name, sizeof name - 1, nullptr,
                                  nullptr);
    name[got > 0 ? got : 0] = '\0';
    if (got <= 0) std::strcpy(name, "?");
    base = reinterpret_cast<uintptr_t>(mod);
  }
  auto a = reinterpret_cast<uintptr_t>(addr);
  std::snprintf(out, cap, "  %s+0x%llx [0x%llx]\n", name, static_cast<unsigned long long>(a - base),
                static_cast<unsigned long long>(a));
}

void writeFrames(HANDLE f, void* const* frames, int n) {
  char line[MAX_PATH * 3 + 64];
  for (int i = 0; i < n; ++i) {
    frameLine(frames[i], line, sizeof line);
    writeText(f, line);
  }
}

// The frames of a faulted thread, unwound from the fault's context.
int framesFrom(const CONTEXT* ctx, void** frames) {
  CONTEXT c = *ctx;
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
  return n;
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

// The journal's line and the crash file for the fault `what`.
void writeDown(const char* what, void* const* frames, int n) {
  HANDLE j = CreateFileW(gRec.journalPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (j != INVALID_HANDLE_VALUE) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char when[32];
    std::snprintf(when, sizeof when, "%02u-%02u %02u:%02u:%02u ", t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    writeText(j, when);
    writeText(j, gRec.prefix);
    writeText(j, what);
    writeText(j, "\n");
    CloseHandle(j);
  }
  HANDLE c = CreateFileW(gRec.crashPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (c != INVALID_HANDLE_VALUE) {
    writeText(c, what);
    writeText(c, "\n");
    writeFrames(c, frames, n);
    CloseHandle(c);
  }
}

LONG WINAPI onException(EXCEPTION_POINTERS* ep) {
  // Only the first fault is written down; a fault inside the handler, or
  // on a second thread meanwhile, lets the process die.
  if (!gArmed.load() || gFaulted.exchange(true)) return EXCEPTION_CONTINUE_SEARCH;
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
  void* frames[kMaxFrames];
  int count = framesFrom(ep->ContextRecord, frames);
  writeDown(what, frames, count);
  return EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int) {
  if (gArmed.load() && !gFaulted.exchange(true)) {
    void* frames[kMaxFrames];
    int n = CaptureStackBackTrace(1, kMaxFrames, frames, nullptr);
    writeDown("abort", frames, n);
  }
  // The C runtime ends the process with code 3 once this returns.
}

void copyWide(wchar_t* to, size_t cap, const std::string& from) {
  std::wstring w = win::widen(from);
  size_t n = std::min(w.size(), cap - 1);
  std::wmemcpy(to, w.data(), n);
  to[n] = L'\0';
}
}  // namespace

std::string stackTrace() {
  void* frames[kMaxFrames];
  int n = CaptureStackBackTrace(1, kMaxFrames, frames, nullptr);
  return symbolize(frames, n);
}

void onFatalFault(const FaultRecord& record) {
  gArmed = false;
  copyWide(gRec.crashPath, kPathMax, record.crashFile);
  copyWide(gRec.journalPath, kPathMax, record.journalFile);
  size_t n = std::min(record.journalPrefix.size(), sizeof gRec.prefix - 1);
  std::memcpy(gRec.prefix, record.journalPrefix.data(), n);
  gRec.prefix[n] = '\0';
  gArmed = true;
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Room for the filter to run after this thread's stack overflowed.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(onException);
  std::signal(SIGABRT, onAbort);
}

}  // namespace nerio::platform
