// Pieces of the fakecore executable: the document it understands, routing,
// and the proxy servers. Behaviour is described in fakecore.h.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace nerio::fakecore {

struct Inbound {
  std::string tag;
  std::string protocol;  // "socks" or "http"; others are dropped when read
  std::string listen = "127.0.0.1";
  int port = 0;
};

struct Outbound {
  std::string tag;
  std::string protocol;
  // The server of a "vnext" outbound; empty for outbounds without one.
  std::string serverHost;
  int serverPort = 0;
  bool hasVnext = false;
};

struct Rule {
  std::vector<std::string> inboundTags, ips, domains;
  std::vector<std::pair<int, int>> ports;  // inclusive ranges
  bool hasPort = false;
  bool network = true;  // false when "network" leaves out "tcp"
  bool unsupported = false;
  std::string outboundTag, balancerTag;
};

struct Balancer {
  std::string tag;
  std::vector<std::string> selector;  // tag prefixes
  std::string fallbackTag;
};

struct Config {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;
  std::vector<Balancer> balancers;
  std::string metricsHost;
  int metricsPort = 0;
  std::string errorLog;
  // The adapter a "tun" inbound asks for ("name", "xray0" by default as
  // in Xray); empty without one.
  std::string tunName;
};

// Reads the core's document. Errors name what is wrong; unknown sections
// and keys are ignored.
base::Result<Config> parseConfig(const std::string& text);

// The outbound for a new connection from inbound `inboundTag` to
// `host`:`port`, or null when the routing names none. Balancer choices
// probe the servers of the candidates.
const Outbound* route(const Config& cfg, const std::string& inboundTag, const std::string& host, int port);

// Opens and closes a TCP connection to the server of `ob`: nil when it
// accepts now, else why not.
base::Error dialServer(const Outbound& ob);

// Whether `ip` (a literal) lies in `net` (a literal or CIDR network).
bool ipMatches(const std::string& ip, const std::string& net);
// Whether the name `host` matches one "domain" entry.
bool domainMatches(const std::string& host, const std::string& entry);

struct Faults {
  long long freezeAfter = -1;  // -1: never
  long long throttle = 0;      // bytes per second; 0: no limit
};

struct Counter {
  std::atomic<long long> up{0}, down{0};
};

// The process-wide state, fixed once the servers run (counters excepted).
struct Core {
  Config cfg;
  Faults faults;
  std::map<std::string, Counter> counters;  // by outbound tag
};

// Appends one line to the error log, Xray's way: "2006/01/02 15:04:05
// [Warning] text". Nothing happens when no log is named.
void logLine(const Core& core, const std::string& text);

// Serves one listener forever on the calling thread; each connection gets
// its own thread.
void serveSocks(Core& core, int listenFd, std::string inboundTag);
void serveHttp(Core& core, int listenFd, std::string inboundTag);
void serveMetrics(Core& core, int listenFd);

}  // namespace nerio::fakecore
