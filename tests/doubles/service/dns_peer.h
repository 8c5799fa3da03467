// A real DNS server for the tests: dnsmasq on a loopback port, answering
// the names it is given (and the names under them) with 127.0.0.1, the
// names it is told are missing with "no such name" (NXDOMAIN), and
// refusing every other question (REFUSED). The remote build
// (see service_double.h) has service_double_server run it: the server's
// own peer when the names are those of the double's hosts, else one
// started for this object and stopped with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nerio::doubles {

class DnsPeer {
 public:
  explicit DnsPeer(const std::vector<std::string>& names, const std::vector<std::string>& missing = {});
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // "127.0.0.1:PORT", as the dnsResolver setting takes it.
  std::string resolver() const;
  int port() const { return port_; }

 private:
  // The dnsmasq process here, the control server's handle remotely.
  struct State;
  std::unique_ptr<State> st_;

  std::string error_;
  int port_ = 0;
};

}  // namespace nerio::doubles
