// A small internet for whole-computer mode with the real core. The test
// process becomes the "computer": network and mount namespaces of its own,
// its resolver (/etc/resolv.conf) pointed at the adapter's DNS address, and
// a veth pair whose other end lies in an "internet" namespace. There, at
// addresses that are neither private (the core sends those direct) nor,
// but for the Russian ones, Russian: a site abroad (also on IPv6), a
// Russian site, a Telegram address, a real Xray VLESS server, the direct
// resolver at the default "dnsDirect" address and a resolver for all other
// names. The computer's default routes (IPv4 and IPv6) lead into it.
// Linux, as root, with /dev/net/tun.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "doubles/xray/xray_server.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace testutil::world {

inline constexpr const char* kUplink = "nerio-up";  // the computer's end of the veth pair
inline constexpr const char* kComputer = "23.0.0.2";
inline constexpr const char* kGateway = "23.0.0.1";
inline constexpr const char* kComputer6 = "2001:db8:1::2";
inline constexpr const char* kGateway6 = "2001:db8:1::1";
inline constexpr const char* kAbroad = "93.184.216.34";
inline constexpr const char* kAbroadName = "site.abroad.example";
inline constexpr const char* kAbroad6 = "2001:db8:2::80";
inline constexpr const char* kAbroad6Name = "site6.abroad.example";  // both kAbroad and kAbroad6
inline constexpr const char* kRussian = "77.88.55.88";  // inside geoip:ru
inline constexpr const char* kRussianName = "ya.ru";
inline constexpr const char* kTelegram = "149.154.167.99";
inline constexpr const char* kTelegramName = "telegram.example";
inline constexpr const char* kServer = "45.33.32.156";
inline constexpr const char* kServerName = "vless.abroad.example";
inline constexpr const char* kDirectDNS = "77.88.8.8";  // the default "dnsDirect"
inline constexpr const char* kOtherDNS = "9.9.9.9";     // given as "dnsOther"

// Makes this process the computer. Call from main() before any thread
// exists (namespaces are per thread). Empty when done; otherwise why the
// world cannot be made here, and nothing changed.
std::string enterComputer();
// What enterComputer() said; "not entered" before it ran.
const std::string& computerUnavailable();

// The internet, built by the constructor, taken down by the destructor.
class Internet {
 public:
  Internet();
  ~Internet();
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  // Empty when every server of the world answers.
  const std::string& error() const { return error_; }

  // A real VLESS server at kServer inside the internet (raw, no security,
  // unless `opts` say otherwise; its host is always kServer).
  nerio::base::Result<std::unique_ptr<nerio::doubles::VlessServer>> startServer(nerio::doubles::VlessServerOptions opts);
  // Runs `fn` on a thread of its own inside the internet's namespaces and
  // waits for it: sockets and processes it makes belong to the internet.
  void inside(const std::function<void()>& fn) const;
  // Runs a shell command line inside the internet; true on exit code 0.
  bool sh(const std::string& cmd) const;

 private:
  std::string error_;
  TempDir dir_;
  std::shared_ptr<nerio::platform::Process> holder_;
  int netFd_ = -1, mntFd_ = -1;
  std::vector<std::shared_ptr<nerio::platform::Process>> servers_;
};

// Points the engine's settings at the world: probes, internet and
// download checks at the site abroad (by address), the DNS check at its
// domain, the self-test's sites, and "dnsOther" at the world's resolver.
void pointAt(nerio::base::Settings& s);
// The same as a NERIO_SETTINGS file's text.
std::string settingsJson();

// Runs a program of the computer (curl, ip) and gives what it printed;
// `code` gets its exit code.
std::string run(const std::vector<std::string>& argv, int* code = nullptr);

}  // namespace testutil::world
