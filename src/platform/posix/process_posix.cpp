// Child processes on POSIX systems: posix_spawn, one reaper thread per
// child so that any number of threads can wait for its exit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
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
    return base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Error::New("signal: " + signalName(WTERMSIG(status)));
  return base::Error::New("exit status unknown");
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

struct ExitState {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  base::Error result;
};

class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, std::shared_ptr<ExitState> st) : pid_(pid), st_(std::move(st)) {}
  int64_t pid() const override { return pid_; }
  void kill() override {
    std::lock_guard<std::mutex> l(st_->m);
    // Once reaped the pid may belong to somebody else.
    if (!st_->done) ::kill(pid_, SIGKILL);
  }
  bool waitFor(std::chrono::milliseconds limit) override {
    std::unique_lock<std::mutex> l(st_->m);
    return st_->cv.wait_for(l, limit, [&] { return st_->done; });
  }
  base::Error wait() override {
    std::unique_lock<std::mutex> l(st_->m);
    st_->cv.wait(l, [&] { return st_->done; });
    return st_->result;
  }
  bool exited() override {
    std::lock_guard<std::mutex> l(st_->m);
    return st_->done;
  }

 private:
  pid_t pid_;
  std::shared_ptr<ExitState> st_;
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
    r.err = base::Error::New("start " + procSpec.exe + ": " + std::strerror(rc));
    return r;
  }
  auto st = std::make_shared<ExitState>();
  std::thread([pid, st] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> l(st->m);
    st->result = exitError(status);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  r.val = std::make_shared<PosixProcess>(pid, st);
  return r;
}

ToolResult runTool(const std::string& exe, const std::vector<std::string>& args) {
  ToolResult tr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    tr.err = base::Error::New(std::string("pipe: ") + std::strerror(errno));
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
    tr.err = base::Error::New("exec: \"" + exe + "\": " + std::strerror(rc));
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
