// A real DNS server for the tests: dnsmasq on a loopback port, answering
// the names it is given with 127.0.0.1 and nothing else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace nerio::doubles {

class DnsPeer {
 public:
  explicit DnsPeer(const std::vector<std::string>& names);
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // "127.0.0.1:PORT", as the dnsResolver setting takes it.
  std::string resolver() const;
  int port() const { return port_; }

 private:
  std::string error_;
  std::string dir_;
  int port_ = 0;
  std::shared_ptr<platform::Process> proc_;
};

}  // namespace nerio::doubles
