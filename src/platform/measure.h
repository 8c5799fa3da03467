// Connect times of many servers at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nerio::platform {

// One destination of measureConnects: a host name or an IPv4/IPv6 literal
// (brackets around an IPv6 literal are allowed) and a port.
struct ConnectTarget {
  std::string host;
  int64_t port = 0;
};
// Opens a TCP connection to every target at once and closes each as soon as
// it is made. All connections are driven by the calling thread (non-blocking
// connects multiplexed on one wait); host names are resolved by at most a
// few helper threads, each distinct name once. Returns, per target and in
// the same order, the time its connection took (from its first connect, or
// for a host name from the call's start, the lookup included), or -1 ns for
// a target that failed or was not reached within `timeout` of the call's
// start. The call returns within `timeout` (plus scheduling slack) whatever
// the number of targets.
std::vector<std::chrono::nanoseconds> measureConnects(const std::vector<ConnectTarget>& targets,
                                                      std::chrono::milliseconds timeout);

}  // namespace nerio::platform
