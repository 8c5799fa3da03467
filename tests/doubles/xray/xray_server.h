// Real VLESS servers for tests: the Xray core itself (the build of
// scripts/build-core.sh) serving VLESS on a loopback address of its own,
// over WebSocket, over xhttp, or raw, with no security, with TLS from a
// test CA, or with Reality; and where tests find that core.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "chans/channels.h"
#include "platform/process.h"

namespace nerio::doubles {

// The folder of the real core for this system: the executable beside its
// geoip.dat and geosite.dat.
std::string coreDir();
// The core executable in coreDir().
std::string corePath();

// The host name in the test server certificate, and the name a Reality
// server answers to.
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

enum class Transport { Ws, Xhttp, Raw };
enum class Security { None, Tls, Reality };

struct VlessServerOptions {
  std::string host = "127.0.0.2";
  int port = 0;  // 0: a free port of `host`
  std::string uuid;
  // Raw by default: the core's WebSocket transport (deprecated by its
  // makers) now and then drops a plain-HTTP request made through its HTTP
  // inbound, which tests of that inbound must not take for a fault of ours.
  Transport transport = Transport::Raw;
  std::string path = "/nerio";  // of ws and xhttp
  Security security = Security::None;
  // "xtls-rprx-vision" asks every client for that flow (raw with TLS or
  // Reality only).
  std::string flow = "";
};

class VlessServer {
 public:
  // Writes the server's configuration into a fresh temporary folder,
  // starts the core and returns once the port accepts TCP. With Reality
  // the keys come from "xray x25519", and the site it shows to a stranger
  // is a TLS 1.3 inbound of the same core with the test certificate.
  // Errors: no core, certificates or keys not made, or the core exited or
  // did not open the port within 10 s (the error carries its output).
  static base::Result<std::unique_ptr<VlessServer>> start(const VlessServerOptions& opts);
  // Stops the core and removes the folder.
  ~VlessServer();

  // Kills the core and waits for its exit; the port closes. Idempotent.
  void stop();
  // Freezes the core (SIGSTOP): the system still completes TCP handshakes
  // on its port, but nothing answers any more, as with a server that hangs.
  // resume() lets it go on (SIGCONT).
  void pause();
  void resume();

  const std::string& host() const { return opts_.host; }
  int port() const { return opts_.port; }
  const std::string& uuid() const { return opts_.uuid; }
  // The core's process id (for a demo that lets a person stop it).
  int64_t pid() const { return proc_ ? proc_->pid() : 0; }
  const VlessServerOptions& options() const { return opts_; }
  // The test CA that signed the certificate; "" without TLS or Reality.
  const std::string& caFile() const { return certs_.caFile; }
  // The Reality public key and short id clients need; "" otherwise.
  const std::string& publicKey() const { return publicKey_; }
  const std::string& shortId() const { return shortId_; }
  // The server as the engine's list holds it: every field a client needs
  // to reach it (transport, path, security, name, keys, flow).
  chans::Node node(const std::string& tag) const;
  // The core's access log: a line "… accepted tcp:HOST:PORT …" for every
  // connection the server carried.
  std::string accessLog() const;
  // What the core printed.
  std::string output() const;

  VlessServer(const VlessServer&) = delete;
  VlessServer& operator=(const VlessServer&) = delete;

 private:
  VlessServer() = default;
  VlessServerOptions opts_;
  TestCerts certs_;
  std::string publicKey_, shortId_;
  std::string dir_;
  std::shared_ptr<platform::Process> proc_;
};

}  // namespace nerio::doubles
