// Child processes on POSIX systems: posix_spawn, and a child collected by
// whoever waits for it. Whether it has ended is asked of the system
// (waitid without collecting), never of a flag that a collector sets
// later: a child that is dead but not yet collected has ended.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace nerio::platform {

namespace {

std::string signalName(int sig) {
  const char* s = strsignal(sig);
  std::string name = s ? s : ("signal " + std::to_string(sig));
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

base::Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::make("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Error::make("signal: " + signalName(WTERMSIG(status)));
  return base::Error::make("exit status unknown");
}

// The environment of a child: ours, with each extra entry replacing an
// earlier one of the same name and placed last.
std::vector<std::string> childEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : extra)
      if (kv.first == name) replaced = true;
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& kv : extra) out.push_back(kv.first + "=" + kv.second);
  return out;
}

// Whether `pid` is on its way out: killed or ended, its sockets already
// closed, but not yet a zombie that waitid would report. A process that
// ends closes its files before it tells its parent; whoever saw a port of
// it close (a failed probe) must not take it for a living one. Linux marks
// such a process "exiting" (PF_EXITING, 0x4, in the flags of
// /proc/PID/stat) before it closes anything.
bool exiting(pid_t pid) {
#ifdef __linux__
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (!f) return false;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // "pid (name) state ppid pgrp session tty tpgid flags …"; the name may
  // hold spaces and parentheses, so the fields are counted from the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  unsigned long flags = 0;
  char state = 0;
  if (std::sscanf(p + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return false;
  return state == 'Z' || state == 'X' || (flags & 0x4) != 0;
#else
  (void)pid;
  return false;
#endif
}

class PosixProcess : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
  // A child nobody waited for is collected in the background, so that it
  // never lingers as a zombie.
  ~PosixProcess() override {
    if (collect(false)) return;
    pid_t pid = pid_;
    // Nobody joins the collector: it ends when the child does, and holds
    // nothing but the pid.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  int64_t pid() const override { return pid_; }
  void kill() override {
    std::lock_guard<std::mutex> l(m_);
    // Once collected the pid may belong to somebody else.
    if (!done_) ::kill(pid_, SIGKILL);
  }
  bool waitFor(std::chrono::milliseconds limit) override {
    if (collect(false)) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A pidfd becomes readable when the child ends; where the system has
    // none, the wait is a poll of a few milliseconds.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
      } else {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      }
      if (collect(false)) break;
    }
    if (fd >= 0) close(fd);
    return collect(false);
  }
  base::Error wait() override {
    collect(true);
    std::lock_guard<std::mutex> l(m_);
    return result_;
  }
  bool exited() override {
    std::lock_guard<std::mutex> l(m_);
    if (done_) return true;
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0)
      return si.si_pid == pid_ || exiting(pid_);
    // No such child: somebody else collected it, so it has ended.
    return errno == ECHILD;
  }

 private:
  // Collects the child's exit once it has ended (waiting for that first
  // when `block`). True once collected. Waiting happens outside the lock,
  // without collecting, so that kill() and exited() never wait behind it.
  bool collect(bool block) {
    if (block) {
      siginfo_t si{};
      while (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard<std::mutex> l(m_);
    if (done_) return true;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return false;
    done_ = true;
    result_ = r == pid_ ? exitError(status) : base::Error::make("exit status unknown");
    return true;
  }

  const pid_t pid_;
  std::mutex m_;
  bool done_ = false;
  base::Error result_;
};

struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  void build() {
    ptrs.clear();
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// What a bound child needs, ready before the fork: after it, the child
// may only make the system calls that are safe between fork and exec.
struct BoundStart {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workDir = nullptr;  // null: ours
  int out = -1;
};

// Forks the children that must end with this process. Linux sends a child
// its parent-death signal when the thread that forked it ends, not the
// process: a core started on a request's thread would die with the
// request. So one thread, which lives as long as the process, forks them
// all.
class BoundSpawner {
 public:
  static BoundSpawner& get() {
    static BoundSpawner* s = new BoundSpawner;  // lives until the process ends
    return *s;
  }
  // The child's pid, or the errno of a failed start.
  std::pair<pid_t, int> spawn(const BoundStart& b) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !job_; });
    Job job{&b};
    job_ = &job;
    cv_.notify_all();
    cv_.wait(l, [&] { return job.done; });
    return {job.pid, job.err};
  }

 private:
  struct Job {
    const BoundStart* start;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
  };

  // The spawner's thread is never joined: the spawner is one object for
  // the program's whole life, and its thread waits for jobs until the end.
  BoundSpawner() {
    std::thread([this] {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        cv_.wait(l, [&] { return job_ && !job_->done; });
        fork(*job_);
        job_->done = true;
        job_ = nullptr;
        cv_.notify_all();
      }
    }).detach();
  }

  static void fork(Job& job) {
    const BoundStart& b = *job.start;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      job.err = errno;
      return;
    }
    const pid_t parent = getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // We may have died before the signal was asked for.
      if (getppid() != parent) _exit(127);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
      if (b.out >= 0) {
        dup2(b.out, 1);
        dup2(b.out, 2);
      }
      if (!b.workDir || chdir(b.workDir) == 0) execve(b.exe, b.argv, b.envp);
      int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    }
    close(report[1]);
    if (pid < 0) {
      job.err = errno;
      close(report[0]);
      return;
    }
    int e = 0;
    ssize_t n;
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    job.pid = pid;
    // The exec failed: the child has ended; it is collected here.
    if (n == static_cast<ssize_t>(sizeof e)) {
      job.err = e;
      job.pid = -1;
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Job* job_ = nullptr;
};

}  // namespace

base::Result<std::shared_ptr<Process>> startProcess(const ProcessSpec& procSpec) {
  base::Result<std::shared_ptr<Process>> r;
  Argv argv, envp;
  argv.store.push_back(procSpec.exe);
  for (const auto& a : procSpec.args) argv.store.push_back(a);
  argv.build();
  envp.store = childEnv(procSpec.extraEnv);
  envp.build();

  int out = -1;
  if (!procSpec.outputFile.empty()) {
    out = open(procSpec.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) fchmod(out, 0600);
  }
  if (out < 0) out = open("/dev/null", O_WRONLY | O_CLOEXEC);

  if (procSpec.endsWithUs) {
    BoundStart b{procSpec.exe.c_str(), argv.ptrs.data(), envp.ptrs.data(),
                 procSpec.workDir.empty() ? nullptr : procSpec.workDir.c_str(), out};
    auto [pid, err] = BoundSpawner::get().spawn(b);
    if (out >= 0) close(out);
    if (pid < 0) {
      r.err = base::Error::make("start " + procSpec.exe + ": " + std::strerror(err));
      return r;
    }
    r.val = std::make_shared<PosixProcess>(pid);
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
  }
  if (!procSpec.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, procSpec.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever we changed.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, procSpec.exe.c_str(), &fa, &attr, argv.ptrs.data(), envp.ptrs.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (out >= 0) close(out);
  if (rc != 0) {
    r.err = base::Error::make("start " + procSpec.exe + ": " + std::strerror(rc));
    return r;
  }
  r.val = std::make_shared<PosixProcess>(pid);
  return r;
}

ToolResult runTool(const std::string& exe, const std::vector<std::string>& args) {
  ToolResult tr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    tr.err = base::Error::make(std::string("pipe: ") + std::strerror(errno));
    return tr;
  }
  Argv argv;
  argv.store.push_back(exe);
  for (const auto& a : args) argv.store.push_back(a);
  argv.build();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, exe.c_str(), &fa, nullptr, argv.ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    tr.err = base::Error::make("exec: \"" + exe + "\": " + std::strerror(rc));
    return tr;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tr.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  tr.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  tr.err = exitError(status);
  return tr;
}

}  // namespace nerio::platform
