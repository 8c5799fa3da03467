// Stack traces and fatal-fault capture on POSIX systems.
//
// The signal handler may only use calls that are safe in a signal handler:
// open, write, close, raise, and backtrace_symbols_fd for the stack. The
// paths, the signals' names and the local time's offset are prepared when
// the capture is armed; backtrace() is called once then, so that its
// library is loaded before a fault could need it.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/crash.h"
#include "platform/localtime.h"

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
}  // namespace

std::string stackTrace() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  return symbolize(frames, n, 1);
}

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kPathMax = 4096;
constexpr size_t kTextMax = 256;

// The record in fixed storage, filled before the handler is installed.
// Re-arming while a fault is written down could tear a path; the engine
// arms once.
struct Prepared {
  char crashPath[kPathMax];
  char journalPath[kPathMax];
  char prefix[kTextMax];
  char names[std::size(kSignals)][kTextMax];  // "signal Segmentation fault"
  long utcOffset;                             // of local time, in seconds
};
Prepared gRec;
std::atomic<bool> gArmed{false};
std::atomic<bool> gFaulted{false};

void copyText(char* to, size_t cap, const std::string& from) {
  size_t n = std::min(from.size(), cap - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void writeText(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

// Two digits of `v` at `p`.
void twoDigits(char* p, long v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "MM-DD hh:mm:ss" of local time, from the clock and the offset prepared
// at arming (localtime() is not safe here).
void stamp(char out[15]) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = static_cast<long long>(ts.tv_sec) + gRec.utcOffset;
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long secs = static_cast<long>(t - days * 86400);
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
  long month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
  std::memcpy(out, "MM-DD hh:mm:ss", 15);
  twoDigits(out, month);
  twoDigits(out + 3, day);
  twoDigits(out + 6, secs / 3600);
  twoDigits(out + 9, secs / 60 % 60);
  twoDigits(out + 12, secs % 60);
}

const char* nameOf(int sig) {
  for (size_t i = 0; i < std::size(kSignals); ++i)
    if (kSignals[i] == sig) return gRec.names[i];
  return "signal";
}

void onSignal(int sig) {
  // The default comes back first, so that a fault inside the handler ends
  // the process instead of looping; only the first fault is written down.
  signal(sig, SIG_DFL);
  if (gArmed.load() && !gFaulted.exchange(true)) {
    const char* what = nameOf(sig);
    int j = open(gRec.journalPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (j >= 0) {
      char when[15];
      stamp(when);
      writeText(j, when);
      writeText(j, " ");
      writeText(j, gRec.prefix);
      writeText(j, what);
      writeText(j, "\n");
      close(j);
    }
    int c = open(gRec.crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (c >= 0) {
      writeText(c, what);
      writeText(c, "\n");
      void* frames[kMaxFrames];
      int n = backtrace(frames, kMaxFrames);
      // The handler's own frame is left out.
      if (n > 1) backtrace_symbols_fd(frames + 1, n - 1, c);
      close(c);
    }
  }
  raise(sig);
}

}  // namespace

void onFatalFault(const FaultRecord& record) {
  gArmed = false;
  copyText(gRec.crashPath, kPathMax, record.crashFile);
  copyText(gRec.journalPath, kPathMax, record.journalFile);
  copyText(gRec.prefix, kTextMax, record.journalPrefix);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    const char* name = strsignal(kSignals[i]);
    copyText(gRec.names[i], kTextMax, std::string("signal ") + (name ? name : std::to_string(kSignals[i])));
  }
  gRec.utcOffset = localTime(static_cast<int64_t>(::time(nullptr))).utcOffset;
  // A request for no frames still loads the unwinder's library (glibc
  // opens it before it looks at the size) but unwinds nothing, so the
  // program's unwind tables stay unread until a fault needs them.
  void* warm[1];
  backtrace(warm, 0);
  gArmed = true;

  static bool installed = false;
  if (installed) return;
  installed = true;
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
  for (int sig : kSignals) {
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace nerio::platform
