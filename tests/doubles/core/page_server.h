// A loopback HTTP server with pages of known content, for tests that fetch
// something through a proxy.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace nerio::doubles {

// The body of "/page".
inline constexpr const char* kPageBody = "nerio test page: the channel carries traffic\n";

// Pages:
//   GET "/page"         kPageBody
//   GET "/bytes/N"      N bytes (at most 64 MiB) of the pattern "abc…z"
//                       repeated, so a cut is visible
//   POST "/echo"        the request body
//   GET "/slow/N/R"     the first N bytes of "/bytes/N" (at most 64 MiB), at
//                       no more than R bytes per second: a throttled
//                       channel's page
class PageServer {
 public:
  // Listens on `host` (an IPv4 or IPv6 literal) and `port` (0: the system
  // chooses) and serves on a thread of its own. Returns an error when the
  // port cannot be bound.
  static base::Result<std::unique_ptr<PageServer>> start(const std::string& host = "127.0.0.1", int port = 0);
  // The same pages over HTTPS with the certificate and key of these PEM
  // files (a test CA's, see makeTestCerts); url() then names https. Also an
  // error when the files do not make a server.
  static base::Result<std::unique_ptr<PageServer>> startTls(const std::string& certFile, const std::string& keyFile,
                                                            const std::string& host = "127.0.0.1", int port = 0);
  // Stops serving and waits for the thread.
  ~PageServer();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://HOST:PORT" + path ("https://" with TLS), IPv6 hosts in
  // brackets.
  std::string url(const std::string& path) const;
  // Requests answered so far.
  int requests() const { return requests_.load(); }

  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

 private:
  PageServer() = default;
  static base::Result<std::unique_ptr<PageServer>> serve(std::unique_ptr<PageServer> ps, int port);
  std::string host_;
  bool tls_ = false;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
};

// The first `n` bytes that "/bytes/N" serves.
std::string patternBytes(size_t n);

}  // namespace nerio::doubles
