// fakecore: the stand-in proxy core. What it does is described in
// fakecore.h.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/fakecore_internal.h"
#include "doubles/core/loopback.h"

namespace {

using nerio::fakecore::Core;

void say(int fd, const std::string& text) {
  std::string line = text + "\n";
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
}

[[noreturn]] void fail(int status, const std::string& text) {
  say(2, "Failed to start: " + text);
  _exit(status);
}

// A non-negative integer from the environment; -1 when unset.
long long envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return -1;
  long long n = 0;
  if (!nerio::base::parseInt64(v, n) || n < 0) fail(1, std::string("fakecore: ") + name + " is not a number: " + v);
  return n;
}

bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

// Makes the TUN interface `name` and brings it up; it goes when the
// process ends and the kernel closes the descriptor. Quietly nothing where
// the system does not allow it.
void makeAdapter(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR);
  if (fd < 0) return;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  if (s >= 0) close(s);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nerio;
  if (envFlag(doubles::kFakecoreSilentExit)) _exit(1);
  if (argc != 4 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-c") != 0) {
    say(2, "usage: fakecore run -c FILE");
    return 2;
  }
  say(1, "Fakecore 1.0 (stand-in for the Xray core) pid " + std::to_string(getpid()));
  if (const char* msg = std::getenv(doubles::kFakecoreExit); msg && *msg) {
    say(2, msg);
    _exit(1);
  }

  static Core core;
  core.faults.freezeAfter = envNumber(doubles::kFakecoreFreezeAfter);
  long long throttle = envNumber(doubles::kFakecoreThrottle);
  if (throttle == 0) fail(1, "fakecore: FAKECORE_THROTTLE must be positive");
  core.faults.throttle = throttle < 0 ? 0 : throttle;

  std::ifstream f(argv[3], std::ios::binary);
  if (!f) fail(23, std::string("main: failed to load config files: [") + argv[3] + "] > open " + argv[3] + ": " +
                       doubles::errnoText(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  auto parsed = fakecore::parseConfig(ss.str());
  if (!parsed.ok()) fail(23, std::string("main: failed to load config files: [") + argv[3] + "] > " + parsed.err.str());
  core.cfg = std::move(parsed.val);
  for (const auto& ob : core.cfg.outbounds) core.counters[ob.tag];

  // Signals are taken by the main thread only; a peer that goes away must
  // not kill the process.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGTERM);
  sigaddset(&stopSet, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Xray makes its adapter while it reads the document, before any port.
  if (!core.cfg.tunName.empty()) makeAdapter(core.cfg.tunName);

  if (!envFlag(doubles::kFakecoreNoPort)) {
    // Every port is bound before any is served, so a taken port ends the
    // start the way it ends Xray's.
    struct Bound {
      int fd;
      const fakecore::Inbound* in;
    };
    std::vector<Bound> bound;
    for (const auto& in : core.cfg.inbounds) {
      auto l = doubles::listenTcp(in.listen, in.port);
      if (!l.ok()) fail(1, "main: failed to create server > app/proxyman/inbound: failed to listen TCP on " +
                               std::to_string(in.port) + " > " + l.err.str());
      bound.push_back({l.val, &in});
    }
    int metricsFd = -1;
    if (core.cfg.metricsPort != 0) {
      auto l = doubles::listenTcp(core.cfg.metricsHost, core.cfg.metricsPort);
      if (!l.ok()) fail(1, "main: failed to create server > app/metrics: " + l.err.str());
      metricsFd = l.val;
    }
    for (const auto& b : bound) {
      if (b.in->protocol == "socks") std::thread(fakecore::serveSocks, std::ref(core), b.fd, b.in->tag).detach();
      else std::thread(fakecore::serveHttp, std::ref(core), b.fd, b.in->tag).detach();
    }
    if (metricsFd >= 0) std::thread(fakecore::serveMetrics, std::ref(core), metricsFd).detach();
  }
  fakecore::logLine(core, "[Warning] core: Fakecore 1.0 started");

  int sig = 0;
  while (sigwait(&stopSet, &sig) != 0) {
  }
  fakecore::logLine(core, "[Warning] core: stopping on signal " + std::to_string(sig));
  // Connection threads are detached and may be mid-transfer; the process
  // ends without unwinding them, as a killed core would.
  _exit(0);
}
