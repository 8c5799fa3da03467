// Real VLESS servers for tests: Debian's v2ray 4.34 serving VLESS over
// WebSocket on a loopback address, with or without TLS, and the shim that
// lets the same v2ray run as the engine's core.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace nerio::doubles {

// Full path of the shim "xray" that turns "run -c FILE" into
// "v2ray -config FILE".
std::string xrayShimPath();

// The host name in the test server certificate.
inline constexpr const char* kTestServerName = "vless.nerio.test";

struct TestCerts {
  std::string caFile;    // the test CA's certificate (PEM)
  std::string certFile;  // the server certificate, signed by the CA
  std::string keyFile;   // the server's private key
};

// Makes a fresh test CA and a server certificate for `dnsName` and the
// address `ip` in `dir`, with the openssl command-line tool. Keys live only
// in `dir`. Returns the files, or an error carrying openssl's output.
base::Result<TestCerts> makeTestCerts(const std::string& dir, const std::string& dnsName, const std::string& ip);

struct VlessServerOptions {
  std::string host = "127.0.0.2";
  int port = 0;  // 0: a free port of `host`
  std::string uuid;
  std::string wsPath = "/ws";
  bool tls = false;  // with a certificate for kTestServerName and `host`
};

class VlessServer {
 public:
  // Writes the server's configuration into a fresh temporary folder,
  // starts v2ray and returns once the port accepts TCP. Errors: v2ray not
  // on the search path, certificates not made, or v2ray exited or did not
  // open the port within 10 s (the error carries its output).
  static base::Result<std::unique_ptr<VlessServer>> start(const VlessServerOptions& opts);
  // Stops v2ray and removes the folder.
  ~VlessServer();

  // Kills v2ray and waits for its exit; the port closes. Idempotent.
  void stop();
  // Freezes v2ray (SIGSTOP): the system still completes TCP handshakes on
  // its port, but nothing answers any more, as with a server that hangs.
  // resume() lets it go on (SIGCONT).
  void pause();
  void resume();

  const std::string& host() const { return opts_.host; }
  int port() const { return opts_.port; }
  const std::string& uuid() const { return opts_.uuid; }
  const std::string& wsPath() const { return opts_.wsPath; }
  // The test CA that signed the server certificate; "" without TLS.
  const std::string& caFile() const { return certs_.caFile; }
  // v2ray's access log: a line "… accepted tcp:HOST:PORT" for every
  // connection the server carried.
  std::string accessLog() const;
  // What v2ray printed.
  std::string output() const;

  VlessServer(const VlessServer&) = delete;
  VlessServer& operator=(const VlessServer&) = delete;

 private:
  VlessServer() = default;
  VlessServerOptions opts_;
  TestCerts certs_;
  std::string dir_;
  std::shared_ptr<platform::Process> proc_;
};

}  // namespace nerio::doubles
