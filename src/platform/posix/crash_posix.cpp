// Stack traces and fatal-fault capture on POSIX systems.
//
// To tell where an exception came from, the stack is recorded when it is
// thrown: this file interposes __cxa_throw (the C++ runtime's throw entry),
// keeps the return addresses in a per-thread buffer and hands over to the
// runtime's own function. Sanitizer builds intercept the same symbol, so
// there the recording is off and the catch site's stack is used instead.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/crash.h"

namespace nerio::platform {

namespace {
constexpr int kMaxFrames = 64;

std::string symbolize(void* const* frames, int n, int skip) {
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = skip; i < n; ++i) {
    out += "  ";
    out += names ? names[i] : "?";
    out += '\n';
  }
  free(names);
  return out;
}

#if NERIO_THROW_TRACE
thread_local void* tThrowFrames[kMaxFrames];
thread_local int tThrowCount = 0;
#endif
}  // namespace

std::string stackTrace() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  return symbolize(frames, n, 1);
}

std::string thrownStack() {
#if NERIO_THROW_TRACE
  if (tThrowCount > 0) return symbolize(tThrowFrames, tThrowCount, 1);
#endif
  return "";
}

namespace {
std::function<void(const std::string&, const std::string&)>* gFaultHandler = nullptr;

void onSignal(int sig) {
  // Restore the default first so that a fault inside the handler ends the
  // process instead of looping.
  signal(sig, SIG_DFL);
  if (gFaultHandler) {
    const char* name = strsignal(sig);
    (*gFaultHandler)(std::string("signal ") + (name ? name : std::to_string(sig)), stackTrace());
  }
  raise(sig);
}
}  // namespace

void onFatalFault(std::function<void(const std::string&, const std::string&)> handler) {
  static std::function<void(const std::string&, const std::string&)> keep;
  keep = std::move(handler);
  gFaultHandler = &keep;
  // The handler runs on a stack of its own, so that a stack overflow can
  // still be written down. It is mapped, not static: a sanitizer runtime
  // unmaps a thread's alternate stack when the thread ends.
  const size_t size = 64 * 1024;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem != MAP_FAILED) {
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    sigaltstack(&ss, nullptr);
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace nerio::platform

#if NERIO_THROW_TRACE
extern "C" {
// The runtime's headers declare the type argument as void*.
using CxaThrow = void (*)(void*, void*, void (*)(void*));
[[noreturn]] void __cxa_throw(void* obj, void* type, void (*dest)(void*)) {
  nerio::platform::tThrowCount = backtrace(nerio::platform::tThrowFrames, nerio::platform::kMaxFrames);
  static CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real(obj, type, dest);
  __builtin_unreachable();
}
}
#endif
