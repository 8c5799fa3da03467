// A stand-in for the service's server: one HTTPS server on a loopback port
// per host it plays (four API hosts and the site), with a certificate from
// a test CA made at start with the openssl tool, every answer scripted by
// the test, every request recorded, and channel lists signed with an
// Ed25519 key made at start.
//
// Two builds share these declarations: the double in the test's own process
// (service_double.cpp), and a client of the same double running as a
// separate process, service_double_server (remote_double.cpp), for tests
// built where the double itself cannot be (Windows under Wine). The remote
// build defines NERIO_SERVICE_DOUBLE_REMOTE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/settings.h"

namespace nerio::doubles {

// One scripted answer, e.g. Answer(302).header("Location", url).
struct Answer {
  explicit Answer(int status_ = 200, std::string body_ = "") : status(status_), body(std::move(body_)) {}
  Answer& header(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
    return *this;
  }
  Answer& type(const std::string& contentType_) {
    contentType = contentType_;
    return *this;
  }
  Answer& after(std::chrono::milliseconds delay_) {
    delay = delay_;
    return *this;
  }
  Answer& cut(size_t bytes) {
    cutAfter = bytes;
    return *this;
  }
  // Sends the body in `pieces` equal parts spread over `over`, as a slow
  // line would.
  Answer& drip(int pieces, std::chrono::milliseconds over) {
    dripPieces = pieces;
    dripOver = over;
    return *this;
  }

  int status;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer starts
  // Sends only this many bytes of the body (the header still announces
  // the whole length) and then drops the connection.
  std::optional<size_t> cutAfter;
  int dripPieces = 0;  // 0: the body at once
  std::chrono::milliseconds dripOver{0};
};

// The ways of a hostile server, switched on per route or for every route
// while the double runs (ServiceDouble::hostile). Each keeps the scripted
// answer's status and headers and spoils the rest, so a test scripts what
// would tempt the client (a new key, a newer list) and checks that none of
// it lands.
enum class Hostile {
  None,
  Garbage,        // the body replaced by bytes that are neither JSON nor links
  Huge,           // a 2 MiB body: padding, with the scripted body only at its end
  Endless,        // a body without a length that never ends: garbage for as long as it is read
  Held,           // the headers (announcing the scripted body's length), then silence, the
                  // connection held open
  Drip,           // the scripted body at one byte a second
  PlainRedirect,  // 302 to the same address over plain HTTP, where the double answers as scripted
  BadSignature,   // the scripted signed channel list with a bit of its signature flipped
  OlderList,      // the scripted signed channel list, its "version" lowered by one and signed again
};
// "none", "garbage", "huge", "endless", "held", "drip", "plainRedirect",
// "badSignature", "olderList": the names the control API takes.
std::string hostileName(Hostile mode);
// False for a name that is none of these.
bool hostileFrom(const std::string& name, Hostile& mode);

// The size of a Huge body.
constexpr size_t kHugeBody = size_t{2} << 20;

// One request as the double received it.
struct Recorded {
  std::string host;  // the host name of the server that got it ("api2.test")
  bool plain = false;  // it came over plain HTTP (after a PlainRedirect)
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::multimap<std::string, std::string> params;  // decoded query items
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header, by name in any letter case; "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  std::string param(const std::string& name) const;
};

class ServiceDouble {
 public:
  // The host names it plays, in the order of the apiHosts setting, and the
  // site host.
  static std::vector<std::string> apiHostNames();
  static std::string siteHostName();

  // Makes the CA, the certificate and the signing key, and starts a server
  // for every host. ok() tells whether that worked. The remote build
  // instead resets the double of the server named by NERIO_DOUBLE
  // ("127.0.0.1:PORT") and learns its hosts, key and CA.
  ServiceDouble();
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  // Whether the double came up, and why not. Remotely, a control call that
  // fails later (the server went away) throws std::runtime_error with the
  // reason instead, as the methods below have no other way to say it: the
  // test fails with it.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  int port(const std::string& host) const;
  // "host:port", as the apiHosts setting takes it.
  std::string addr(const std::string& host) const;
  // `base` pointed at this double: apiHosts, siteHost, the four
  // channelListURLs (site "/channels.json", api1–api3 "/app/channels.json"),
  // channelListKey and caFile. dnsResolver is left as it is.
  base::Settings settings(base::Settings base) const;

  // The answer for `path` on `host` ("" for every host without its own).
  // Unscripted requests get 404.
  void on(const std::string& host, const std::string& path, Answer a);
#ifndef NERIO_SERVICE_DOUBLE_REMOTE
  // An answer computed per request for `path` on `host` ("" for every
  // host), for servers that answer by what was asked (a demo with a
  // right and a wrong code). It is called without the double's lock and
  // wins over an answer scripted with on(). A function cannot cross to
  // another process, so the remote build has none: a test that needs one
  // does not compile there.
  using Responder = std::function<Answer(const Recorded&)>;
  void onRequest(const std::string& host, const std::string& path, Responder r);
#endif
  // Stops the server of a host: it no longer accepts connections.
  void down(const std::string& host);
  // Switches a hostile way on for `path` on `host`; "" for either means
  // every path or every host, and the most specific setting wins (host and
  // path, then path, then host, then both ""). Hostile::None takes that
  // one setting away. Answers that never end by themselves (Endless, Held,
  // Drip) end at the next switch of any hostile setting.
  void hostile(const std::string& host, const std::string& path, Hostile mode);
  // The server of `host` ("" for every host) shows a certificate of the
  // same CA for another name from now on (or its own again): the server is
  // restarted on its port, so pooled connections end too.
  void wrongName(const std::string& host, bool on);
  // Every hostile setting and wrong name taken away; scripts and the log
  // stay.
  void calm();
  // The plain-HTTP port that PlainRedirect sends clients to.
  int plainPort() const;
  // Back to the state right after construction: nothing scripted, nothing
  // recorded, every host serving again (a host keeps its port while it is
  // free). The CA, the certificate and the signing key stay, so this takes
  // milliseconds where a new double takes the openssl tool's time.
  void reset();

  // Every request so far, in order of arrival; or only those for `path`.
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& path) const;
  void clearRequests();

  // A signed envelope {"payload","sig"} of `payload` under the test key.
  std::string sign(const std::string& payload) const;
  // The test key's public half, standard base64 with padding.
  const std::string& publicKey() const { return publicKey_; }
  // The test CA's certificate file, as this process reaches it (remotely
  // under NERIO_HOST_PATH_PREFIX when that is set, e.g. "Z:" under Wine).
  const std::string& caFile() const { return caFile_; }

 private:
  // What one build needs besides the facts below: the servers, script and
  // log here, the control server's address remotely.
  struct State;
  std::unique_ptr<State> st_;

  std::string error_;
  std::string caFile_;
  std::string publicKey_;
};

// A base64 text (standard, with padding) of bytes.
std::string base64(const std::string& bytes);

}  // namespace nerio::doubles
