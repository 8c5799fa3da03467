// The fatal-fault capture: a fault in a child process of the test leaves
// the crash file and the journal's line, and the handler allocates
// nothing on its way (the fault may have happened inside the allocator).
#include "platform/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>

#include "base/strings.h"
#include "testutil/testutil.h"

using namespace nerio;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NERIO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NERIO_SANITIZED 1
#endif
#endif

namespace {

// Set in the child just before it faults: from then on every allocation
// is the handler's, and ends the child with this code.
std::atomic<bool> gNoMoreAllocations{false};
constexpr int kAllocatedInHandler = 99;

void allocationInHandler() {
  static const char msg[] = "the fault handler allocated\n";
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(kAllocatedInHandler);
}

}  // namespace

#ifndef NERIO_SANITIZED
// The allocator's entry points, watched in this test program only (a
// sanitizer runtime brings its own, so there the watch is left out).
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
  if (gNoMoreAllocations.load(std::memory_order_relaxed)) allocationInHandler();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  if (gNoMoreAllocations.load(std::memory_order_relaxed)) allocationInHandler();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  if (gNoMoreAllocations.load(std::memory_order_relaxed)) allocationInHandler();
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  if (gNoMoreAllocations.load(std::memory_order_relaxed)) allocationInHandler();
  return __libc_memalign(align, n);
}
}
#endif

namespace {

struct Death {
  bool bySignal = false;
  int code = 0;  // the signal, or the exit code
};

// Runs `fault` in a child armed to write into `dir`, and tells how it died.
template <class F>
Death faultInChild(const testutil::TempDir& dir, F fault) {
  pid_t pid = fork();
  if (pid == 0) {
    platform::onFatalFault({dir.file("crash.txt"), dir.file("journal.txt"), "ПАНИКА main: "});
    gNoMoreAllocations = true;
    fault();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

}  // namespace

TEST(FatalFault, IsWrittenDownWithoutAnAllocation) {
#ifdef NERIO_SANITIZED
  GTEST_SKIP() << "a sanitizer runtime owns the allocator's entry points; the allocation watch needs them";
#endif
  struct Case {
    const char* what;
    void (*fault)();
    int signal;
    const char* description;
  } cases[] = {
      {"null write",
       [] {
         volatile int* volatile p = nullptr;
         *p = 1;
       },
       SIGSEGV, "signal Segmentation fault"},
      {"abort", [] { std::abort(); }, SIGABRT, "signal Aborted"},
      {"a fault raised from outside", [] { raise(SIGBUS); }, SIGBUS, "signal Bus error"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    Death d = faultInChild(dir, c.fault);
    EXPECT_TRUE(d.bySignal) << c.what << ": exit " << d.code
                            << (d.code == kAllocatedInHandler ? " (the handler allocated)" : "");
    EXPECT_EQ(d.code, c.signal) << c.what;
    std::string crash = testutil::readAll(dir.file("crash.txt"));
    EXPECT_TRUE(base::startsWith(crash, std::string(c.description) + "\n")) << c.what << ": " << crash;
    EXPECT_GE(base::split(base::trim(crash), "\n").size(), 3u) << c.what << ": a stack follows\n" << crash;
    std::string journal = testutil::readAll(dir.file("journal.txt"));
    EXPECT_TRUE(std::regex_match(
        journal, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d ПАНИКА main: )" + std::string(c.description) + "\n")))
        << c.what << ": " << journal;
  }
}

// The journal's time is local time as the journal writes it.
TEST(FatalFault, TheJournalLineCarriesLocalTime) {
  testutil::TempDir dir;
  time_t before = time(nullptr);
  Death d = faultInChild(dir, [] { raise(SIGSEGV); });
  ASSERT_TRUE(d.bySignal);
  std::string journal = testutil::readAll(dir.file("journal.txt"));
  bool matched = false;
  for (time_t t = before; t <= time(nullptr) && !matched; ++t) {
    struct tm tm{};
    localtime_r(&t, &tm);
    char want[32];
    strftime(want, sizeof want, "%m-%d %H:%M:%S ", &tm);
    matched = base::startsWith(journal, want);
  }
  EXPECT_TRUE(matched) << journal;
}
