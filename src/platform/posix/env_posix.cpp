// Environment, folders and rights on POSIX systems.
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/platform.h"

namespace nerio::platform {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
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

char pathSep() { return '/'; }

bool isAdmin() { return geteuid() == 0; }

bool tunDriverPresent(const std::string&) { return access("/dev/net/tun", R_OK | W_OK) == 0; }

}  // namespace nerio::platform

#include <ctime>

namespace nerio::platform {
LocalTime localTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
}
}  // namespace nerio::platform
