/*
 * Opens many loopback connections to one port and reads the figures of a process from /proc. The
 * connections stay open because their descriptors are kept in one list until close() or the
 * destructor. The figures can be read for any process id whose /proc entries this user may read,
 * independently of a flood.
 */
#include "testutil/flood.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace testutil {

namespace {

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Finds the line that starts with `field` and reads the number after it: "VmRSS:  5120 kB" gives
// 5120, since atol skips the blanks and stops at the unit. Without the process or the line the
// result is -1.
long statusKb(long pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

}  // namespace

Flood::Flood(int port, int idle, int unfinished) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The text ends inside a header, without the blank line that would complete the request.
  const std::string part =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUser-Agent: flood\r\nX-Wait: ";
  for (int i = 0; i < idle + unfinished; ++i) {
    int fd = dialLoopback(port);
    // A refused connection is skipped, not retried, so opened() may be less than asked for.
    if (fd < 0) continue;
    // The first `idle` connections stay silent: with idle 2 and unfinished 3, numbers 2, 3 and 4
    // send.
    if (i >= idle) (void)!send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    fds_.push_back(fd);
  }
}

Flood::~Flood() { close(); }

void Flood::close() {
  for (int fd : fds_) ::close(fd);
  // Emptying the list makes a second close() harmless; otherwise it could close descriptors reused
  // meanwhile.
  fds_.clear();
}

int threadCount(long pid) { return static_cast<int>(statusKb(pid, "Threads:")); }

long residentKb(long pid) { return statusKb(pid, "VmRSS:"); }

// Adds the two private figures, so 100 and 300 kB give 400. An unreadable file gives 0, not -1.
long privateKb(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long kb = 0;
  while (std::getline(f, line))
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      kb += std::atol(line.c_str() + line.find(':') + 1);
  return kb;
}

int descriptorCount(long pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

}  // namespace testutil
