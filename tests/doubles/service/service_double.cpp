#include "doubles/service/service_double.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"

namespace nerio::doubles {

namespace {

struct Host {
  std::string name;
  bool plain = false;      // plain HTTP: where PlainRedirect sends clients
  bool wrongName = false;  // shows the certificate for another name
  int port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> ended{false};  // its serving loop has returned
};

// Bytes that read as nothing the client expects: not JSON, not base64,
// not a link, not UTF-8.
const std::string& garbage() {
  static const std::string g("\x00\xff\xfe<html><body>502 Bad Gateway</body></html>\n\x1b[0m\xc3\x28{\"key\":\x01", 60);
  return g;
}

bool unbase64(const std::string& text, std::string& out) {
  out.assign(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  out.resize(len);
  return true;
}

std::string envelope(const std::string& payload, const std::string& secretKey) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       reinterpret_cast<const unsigned char*>(secretKey.data()));
  base::Json env = {{"payload", base64(payload)},
                    {"sig", base64(std::string(reinterpret_cast<char*>(sig), sizeof sig))}};
  return base::dumpJson(env);
}

// The envelope with one bit of its signature flipped; what is no envelope
// stays as it is.
std::string badlySigned(const std::string& body) {
  base::Json env = base::parseJson(body);
  std::string sig;
  if (!env.is_object() || !unbase64(base::stringMember(env, "sig"), sig) || sig.empty()) return body;
  sig[0] = static_cast<char>(sig[0] ^ 1);
  env["sig"] = base64(sig);
  return base::dumpJson(env);
}

// The envelope's list one version older, signed again.
std::string olderList(const std::string& body, const std::string& secretKey) {
  base::Json env = base::parseJson(body);
  std::string payload;
  if (!env.is_object() || !unbase64(base::stringMember(env, "payload"), payload)) return body;
  base::Json list = base::parseJson(payload);
  auto v = list.is_object() ? list.find("version") : list.end();
  if (v == list.end() || !v->is_number_integer()) return body;
  *v = v->get<int64_t>() - 1;
  return envelope(base::dumpJson(list), secretKey);
}

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nerio-service-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  return p ? std::string(p) : std::string();
}

std::string run(const std::vector<std::string>& args) {
  auto r = platform::runTool("openssl", args);
  return r.err ? "openssl " + (args.empty() ? "" : args[0]) + ": " + r.err.str() + ": " + r.output : "";
}

// Whether the certificate's ECDSA signature has r and s of the curve's
// full width (32 bytes on P-256). Wine's certificate chain check hands r
// and s to the system's verifier without padding them to that width, so a
// signature with a short one, about one in 128, reads there as forged and a
// test under Wine would fail by chance; Windows itself pads them. The
// double makes such certificates again.
bool fullWidthSignature(const std::string& pemFile) {
  BIO* bio = BIO_new_file(pemFile.c_str(), "r");
  if (!bio) return false;
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  bool full = false;
  if (sig) {
    const unsigned char* p = sig->data;
    if (ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, sig->length)) {
      const BIGNUM* r = nullptr;
      const BIGNUM* s = nullptr;
      ECDSA_SIG_get0(es, &r, &s);
      full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
      ECDSA_SIG_free(es);
    }
  }
  X509_free(x);
  return full;
}

}  // namespace

struct ServiceDouble::State {
  std::string dir;
  std::string cert, key;
  std::string otherCert, otherKey;  // of the same CA, for another name
  std::string secretKey;
  std::vector<std::unique_ptr<Host>> hosts;
  Host plain;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Answer> script;
  std::map<std::pair<std::string, std::string>, Responder> responders;
  std::map<std::pair<std::string, std::string>, Hostile> modes;
  // Counts the switches of hostile settings: an answer that never ends by
  // itself ends when it changes.
  uint64_t epoch = 0;
  std::vector<Recorded> log;

  // Starts a server for `h` on `port` (any free one when 0 or taken);
  // "" or what went wrong.
  std::string start(Host& h, int port);
  static void stop(Host& h);
  // Restarts `h` on its port; "" or what went wrong.
  std::string restart(Host& h);
  // Bumps the epoch: the answers that wait for it end.
  void nextEpoch();
  Hostile modeLocked(const std::string& host, const std::string& path) const;
  void handle(const Host& h, const httplib::Request& req, httplib::Response& res);
};

std::string ServiceDouble::State::start(Host& h, int port) {
  if (h.plain) {
    h.server = std::make_unique<httplib::Server>();
  } else {
    const std::string& c = h.wrongName ? otherCert : cert;
    const std::string& k = h.wrongName ? otherKey : key;
    h.server = std::make_unique<httplib::SSLServer>(c.c_str(), k.c_str());
    if (!h.server->is_valid()) return "the HTTPS server does not take the certificate";
  }
  Host* hp = &h;
  auto handler = [this, hp](const httplib::Request& req, httplib::Response& res) { handle(*hp, req, res); };
  // Idle connections end soon, so that stopping a server is quick.
  h.server->set_keep_alive_timeout(1);
  // A real service answers at once: without this the body waits on the
  // client's delayed acknowledgement of the headers (some 40 ms).
  h.server->set_tcp_nodelay(true);
  // Slow clients (sanitizer builds on a busy machine) are waited for.
  h.server->set_read_timeout(30);
  h.server->set_write_timeout(30);
  h.server->Get(".*", handler);
  h.server->Post(".*", handler);
  h.server->Put(".*", handler);
  h.server->Delete(".*", handler);
  h.port = port > 0 && h.server->bind_to_port("127.0.0.1", port) ? port : h.server->bind_to_any_port("127.0.0.1");
  if (h.port <= 0) return "cannot bind a loopback port";
  h.ended = false;
  h.thread = std::thread([hp] {
    hp->server->listen_after_bind();
    hp->ended = true;
  });
  // A stop() before the loop runs would be lost and leave the thread
  // serving, so a server counts as started only once it listens.
  while (!h.server->is_running() && !h.ended)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return "";
}

void ServiceDouble::State::stop(Host& h) {
  if (h.server) h.server->stop();
  if (h.thread.joinable()) h.thread.join();
}

std::string ServiceDouble::State::restart(Host& h) {
  const int was = h.port;
  stop(h);
  std::string e = start(h, was);
  if (e.empty() && h.port != was)
    e = h.name + " could not have its port " + std::to_string(was) + " again (now " + std::to_string(h.port) + ")";
  return e;
}

void ServiceDouble::State::nextEpoch() {
  {
    std::lock_guard<std::mutex> l(mu);
    ++epoch;
  }
  cv.notify_all();
}

Hostile ServiceDouble::State::modeLocked(const std::string& host, const std::string& path) const {
  for (const auto& k : {std::pair{host, path}, std::pair{std::string(), path}, std::pair{host, std::string()},
                        std::pair{std::string(), std::string()}}) {
    auto it = modes.find(k);
    if (it != modes.end()) return it->second;
  }
  return Hostile::None;
}

ServiceDouble::ServiceDouble() : st_(std::make_unique<State>()) {
  if (sodium_init() < 0) {
    error_ = "libsodium does not start";
    return;
  }
  st_->dir = makeTempDir();
  if (st_->dir.empty()) {
    error_ = "no temporary folder";
    return;
  }
  const std::string& dir = st_->dir;
  std::vector<std::string> names = apiHostNames();
  names.push_back(siteHostName());

  // A CA and a server certificate for every host name, made afresh.
  caFile_ = dir + "/ca.pem";
  std::string caKey = dir + "/ca.key";
  st_->key = dir + "/server.key";
  st_->cert = dir + "/server.pem";
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
  san += ",IP:127.0.0.1";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> makeCa = {"req", "-x509"};
  makeCa.insert(makeCa.end(), ec.begin(), ec.end());
  makeCa.insert(makeCa.end(), {"-keyout", caKey, "-out", caFile_, "-days", "2", "-subj", "/CN=Nerio Test CA",
                               "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                               "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> makeCert = {"req", "-x509"};
  makeCert.insert(makeCert.end(), ec.begin(), ec.end());
  makeCert.insert(makeCert.end(), {"-CA", caFile_, "-CAkey", caKey, "-keyout", st_->key, "-out", st_->cert, "-days",
                                   "2", "-subj", "/CN=" + names[0], "-addext", san, "-addext",
                                   "basicConstraints=CA:FALSE", "-addext", "extendedKeyUsage=serverAuth"});
  // The same CA's certificate for a name the client never asks for.
  st_->otherKey = dir + "/other.key";
  st_->otherCert = dir + "/other.pem";
  std::vector<std::string> makeOther = {"req", "-x509"};
  makeOther.insert(makeOther.end(), ec.begin(), ec.end());
  makeOther.insert(makeOther.end(), {"-CA", caFile_, "-CAkey", caKey, "-keyout", st_->otherKey, "-out", st_->otherCert,
                                     "-days", "2", "-subj", "/CN=elsewhere.test", "-addext",
                                     "subjectAltName=DNS:elsewhere.test", "-addext", "basicConstraints=CA:FALSE",
                                     "-addext", "extendedKeyUsage=serverAuth"});
  for (int attempt = 0;; ++attempt) {
    for (const auto& args : {makeCa, makeCert, makeOther}) {
      if (std::string e = run(args); !e.empty()) {
        error_ = e;
        return;
      }
    }
    if (fullWidthSignature(caFile_) && fullWidthSignature(st_->cert) && fullWidthSignature(st_->otherCert)) break;
    if (attempt == 20) {
      error_ = "openssl kept making ECDSA signatures with a short r or s";
      return;
    }
  }

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  publicKey_ = base64(std::string(reinterpret_cast<char*>(pk), sizeof pk));
  st_->secretKey.assign(reinterpret_cast<char*>(sk), sizeof sk);

  for (const auto& name : names) {
    auto h = std::make_unique<Host>();
    h->name = name;
    std::string e = st_->start(*h, 0);
    st_->hosts.push_back(std::move(h));
    if (!e.empty()) {
      error_ = e;
      return;
    }
  }
  st_->plain.name = "plain";
  st_->plain.plain = true;
  if (std::string e = st_->start(st_->plain, 0); !e.empty()) error_ = "plain HTTP: " + e;
}

ServiceDouble::~ServiceDouble() {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->stopping = true;
  }
  st_->cv.notify_all();
  for (auto& h : st_->hosts) State::stop(*h);
  State::stop(st_->plain);
  if (!st_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(st_->dir, ec);
  }
}

int ServiceDouble::port(const std::string& host) const {
  for (const auto& h : st_->hosts)
    if (h->name == host) return h->port;
  return 0;
}

void ServiceDouble::on(const std::string& host, const std::string& path, Answer a) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->script[{host, path}] = std::move(a);
}

void ServiceDouble::onRequest(const std::string& host, const std::string& path, Responder r) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->responders[{host, path}] = std::move(r);
}

void ServiceDouble::down(const std::string& host) {
  for (auto& h : st_->hosts)
    if (h->name == host) State::stop(*h);
}

void ServiceDouble::hostile(const std::string& host, const std::string& path, Hostile mode) {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (mode == Hostile::None) st_->modes.erase({host, path});
    else st_->modes[{host, path}] = mode;
  }
  st_->nextEpoch();
}

void ServiceDouble::wrongName(const std::string& host, bool on) {
  // Answers held open would keep a server from stopping.
  st_->nextEpoch();
  for (auto& h : st_->hosts) {
    if (!host.empty() && h->name != host) continue;
    h->wrongName = on;
    if (std::string e = st_->restart(*h); !e.empty() && error_.empty()) error_ = e;
  }
}

void ServiceDouble::calm() {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->modes.clear();
  }
  st_->nextEpoch();
  for (auto& h : st_->hosts) {
    if (!h->wrongName) continue;
    h->wrongName = false;
    if (std::string e = st_->restart(*h); !e.empty() && error_.empty()) error_ = e;
  }
}

int ServiceDouble::plainPort() const { return st_->plain.port; }

void ServiceDouble::reset() {
  if (st_->hosts.empty()) return;  // never started: nothing to go back to
  // Every server stops, as with a new double: answers still waiting end
  // now, and no request of the time before can land in the new log.
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->stopping = true;
  }
  st_->cv.notify_all();
  for (auto& h : st_->hosts) State::stop(*h);
  State::stop(st_->plain);
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->stopping = false;
    st_->script.clear();
    st_->responders.clear();
    st_->modes.clear();
    ++st_->epoch;
    st_->log.clear();
  }
  for (auto& h : st_->hosts) {
    h->wrongName = false;
    if (std::string e = st_->start(*h, h->port); !e.empty() && error_.empty()) error_ = e;
  }
  if (std::string e = st_->start(st_->plain, st_->plain.port); !e.empty() && error_.empty()) error_ = "plain HTTP: " + e;
}

std::vector<Recorded> ServiceDouble::requests() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->log;
}

std::vector<Recorded> ServiceDouble::requests(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void ServiceDouble::clearRequests() {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->log.clear();
}

std::string ServiceDouble::sign(const std::string& payload) const { return envelope(payload, st_->secretKey); }

void ServiceDouble::State::handle(const Host& h, const httplib::Request& req, httplib::Response& res) {
  Recorded rec;
  // The plain server plays every host: the request names the one it meant.
  rec.host = h.plain ? req.get_header_value("Host").substr(0, req.get_header_value("Host").rfind(':')) : h.name;
  rec.plain = h.plain;
  rec.method = req.method;
  rec.path = req.path;
  size_t q = req.target.find('?');
  rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
  rec.body = req.body;
  const std::string host = rec.host;

  Answer a(404, R"({"error":"not scripted"})");
  Responder responder;
  {
    std::lock_guard<std::mutex> l(mu);
    auto r = responders.find({host, req.path});
    if (r == responders.end()) r = responders.find({"", req.path});
    if (r != responders.end()) responder = r->second;
  }
  if (responder) a = responder(rec);
  Hostile mode = Hostile::None;
  uint64_t since = 0;
  {
    std::unique_lock<std::mutex> l(mu);
    log.push_back(std::move(rec));
    if (!responder) {
      auto it = script.find({host, req.path});
      if (it == script.end()) it = script.find({"", req.path});
      if (it != script.end()) a = it->second;
    }
    // The plain server is where a redirect lands: it answers as scripted.
    if (!h.plain) mode = modeLocked(host, req.path);
    since = epoch;
    if (a.delay.count() > 0) cv.wait_for(l, a.delay, [this] { return stopping; });
  }
  switch (mode) {
    case Hostile::Garbage:
      a.body = garbage();
      a.contentType = "text/html";
      break;
    case Hostile::Huge:
      if (a.body.size() < kHugeBody) a.body.insert(0, kHugeBody - a.body.size(), ' ');
      break;
    case Hostile::Drip:
      a.cutAfter.reset();
      a.dripPieces = static_cast<int>(std::max<size_t>(1, a.body.size()));
      a.dripOver = std::chrono::seconds(a.dripPieces);
      break;
    case Hostile::PlainRedirect:
      a.status = 302;
      a.headers.emplace_back("Location", "http://" + host + ":" + std::to_string(plain.port) + req.target);
      a.body.clear();
      a.cutAfter.reset();
      a.dripPieces = 0;
      break;
    case Hostile::BadSignature:
      a.body = badlySigned(a.body);
      break;
    case Hostile::OlderList:
      a.body = olderList(a.body, secretKey);
      break;
    default:
      break;
  }
  // Whether a hostile answer that never ends by itself has been switched
  // off (or the double stops).
  auto over = [this, since] { return stopping || epoch != since; };
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  if (mode == Hostile::Held) {
    res.set_content_provider(std::max<size_t>(1, a.body.size()), a.contentType,
                             [this, over](size_t, size_t, httplib::DataSink&) {
                               std::unique_lock<std::mutex> l(mu);
                               cv.wait(l, over);
                               return false;  // drops the connection
                             });
    return;
  }
  if (mode == Hostile::Endless) {
    auto chunk = std::make_shared<std::string>();
    while (chunk->size() < 16384) *chunk += garbage();
    res.set_chunked_content_provider(a.contentType, [this, over, chunk](size_t, httplib::DataSink& sink) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (over()) return false;
      }
      return sink.write(chunk->data(), chunk->size());
    });
    return;
  }
  if (a.dripPieces > 0 && !a.cutAfter) {
    auto body = std::make_shared<std::string>(std::move(a.body));
    const size_t piece = std::max<size_t>(1, (body->size() + static_cast<size_t>(a.dripPieces) - 1) /
                                                 static_cast<size_t>(a.dripPieces));
    const auto pause = a.dripOver / a.dripPieces;
    const bool switchable = mode == Hostile::Drip;
    res.set_content_provider(
        body->size(), a.contentType,
        [this, body, piece, pause, over, switchable](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) {
            std::unique_lock<std::mutex> l(mu);
            if (cv.wait_for(l, pause, [&] { return switchable ? over() : stopping; })) return false;
          }
          size_t n = std::min(piece, body->size() - offset);
          return sink.write(body->data() + offset, n);
        });
    return;
  }
  if (!a.cutAfter) {
    res.set_content(a.body, a.contentType);
    return;
  }
  size_t cut = std::min(*a.cutAfter, a.body.size());
  auto body = std::make_shared<std::string>(std::move(a.body));
  res.set_content_provider(body->size(), a.contentType,
                           [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset < cut) sink.write(body->data() + offset, cut - offset);
                             return false;  // drops the connection
                           });
}

}  // namespace nerio::doubles
