// Environment and folders on POSIX systems.
#include <malloc.h>
#include <sys/resource.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>

#include "platform/env.h"

namespace nerio::platform {

void useConsoleForOutput() {}

void outliveConsole() { signal(SIGHUP, SIG_IGN); }

void initProcess() {
  // Every connection to the page's port is a descriptor: a burst of them
  // (a page or a local program flooding it) must not use up the default
  // soft limit of 1,024 and leave the engine unable to open its files.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
#ifdef M_ARENA_MAX
  // glibc gives every thread that allocates its own arena of up to 64 MB
  // address space, each keeping its own free memory. The engine's threads
  // mostly wait on sockets: two arenas are enough and keep far less idle.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::vector<std::string> programArgs(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void setEnv(const std::string& name, const std::string& value) {
  if (value.empty()) unsetenv(name.c_str());
  else setenv(name.c_str(), value.c_str(), 1);
}

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string selfExePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

static std::string homeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

std::string userDataBase() {
  std::string v = env("LOCALAPPDATA");
  if (!v.empty()) return v;
  v = env("XDG_DATA_HOME");
  if (!v.empty()) return v;
  std::string h = homeDir();
  // Without any home folder the only remaining place is the current one;
  // a shared temporary folder would let other users plant files.
  return h.empty() ? std::string(".") : h + "/.local/share";
}

std::string serviceDataBase() { return env("ProgramData"); }

const char* coreFileName() { return "xray"; }

}  // namespace nerio::platform
