#include "doubles/service/service_double.h"

#include <httplib.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace nerio::doubles {

struct ServiceDouble::Host {
  std::string name;
  int port = 0;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
};

namespace {

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nerio-service-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  return p ? std::string(p) : std::string();
}

std::string run(const std::vector<std::string>& args) {
  auto r = platform::runTool("openssl", args);
  return r.err ? "openssl " + (args.empty() ? "" : args[0]) + ": " + r.err.str() + ": " + r.output : "";
}

}  // namespace

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string Recorded::header(const std::string& name) const {
  std::string want = base::toLowerAscii(name);
  for (const auto& [k, v] : headers)
    if (base::toLowerAscii(k) == want) return v;
  return "";
}

bool Recorded::hasHeader(const std::string& name) const {
  std::string want = base::toLowerAscii(name);
  for (const auto& h : headers)
    if (base::toLowerAscii(h.first) == want) return true;
  return false;
}

std::string Recorded::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::vector<std::string> ServiceDouble::apiHostNames() { return {"api1.test", "api2.test", "api3.test", "api4.test"}; }
std::string ServiceDouble::siteHostName() { return "site.test"; }

ServiceDouble::ServiceDouble() {
  if (sodium_init() < 0) {
    error_ = "libsodium does not start";
    return;
  }
  dir_ = makeTempDir();
  if (dir_.empty()) {
    error_ = "no temporary folder";
    return;
  }
  std::vector<std::string> names = apiHostNames();
  names.push_back(siteHostName());

  // A CA and a server certificate for every host name, made afresh.
  caFile_ = dir_ + "/ca.pem";
  std::string caKey = dir_ + "/ca.key", key = dir_ + "/server.key", cert = dir_ + "/server.pem";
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
  makeCert.insert(makeCert.end(), {"-CA", caFile_, "-CAkey", caKey, "-keyout", key, "-out", cert, "-days", "2",
                                   "-subj", "/CN=" + names[0], "-addext", san, "-addext", "basicConstraints=CA:FALSE",
                                   "-addext", "extendedKeyUsage=serverAuth"});
  for (const auto& args : {makeCa, makeCert}) {
    if (std::string e = run(args); !e.empty()) {
      error_ = e;
      return;
    }
  }

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  publicKey_ = base64(std::string(reinterpret_cast<char*>(pk), sizeof pk));
  secretKey_.assign(reinterpret_cast<char*>(sk), sizeof sk);

  for (const auto& name : names) {
    auto h = std::make_unique<Host>();
    h->name = name;
    h->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!h->server->is_valid()) {
      error_ = "the HTTPS server does not take the certificate";
      return;
    }
    Host* hp = h.get();
    auto handler = [this, hp](const httplib::Request& req, httplib::Response& res) { handle(*hp, req, res); };
    // Idle connections end soon, so that stopping a server is quick.
    h->server->set_keep_alive_timeout(1);
    // A real service answers at once: without this the body waits on the
    // client's delayed acknowledgement of the headers (some 40 ms).
    h->server->set_tcp_nodelay(true);
    // Slow clients (sanitizer builds on a busy machine) are waited for.
    h->server->set_read_timeout(30);
    h->server->set_write_timeout(30);
    h->server->Get(".*", handler);
    h->server->Post(".*", handler);
    h->server->Put(".*", handler);
    h->server->Delete(".*", handler);
    h->port = h->server->bind_to_any_port("127.0.0.1");
    if (h->port <= 0) {
      error_ = "cannot bind a loopback port";
      return;
    }
    h->thread = std::thread([hp] { hp->server->listen_after_bind(); });
    hosts_.push_back(std::move(h));
  }
}

ServiceDouble::~ServiceDouble() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& h : hosts_) {
    h->server->stop();
    if (h->thread.joinable()) h->thread.join();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

int ServiceDouble::port(const std::string& host) const {
  for (const auto& h : hosts_)
    if (h->name == host) return h->port;
  return 0;
}

std::string ServiceDouble::addr(const std::string& host) const { return host + ":" + std::to_string(port(host)); }

base::Settings ServiceDouble::settings(base::Settings s) const {
  s.apiHosts.clear();
  for (const auto& n : apiHostNames()) s.apiHosts.push_back(addr(n));
  s.siteHost = addr(siteHostName());
  auto api = apiHostNames();
  s.channelListURLs = {"https://" + addr(siteHostName()) + "/channels.json",
                       "https://" + addr(api[0]) + "/app/channels.json",
                       "https://" + addr(api[1]) + "/app/channels.json",
                       "https://" + addr(api[2]) + "/app/channels.json"};
  s.channelListKey = publicKey_;
  s.caFile = caFile_;
  return s;
}

void ServiceDouble::on(const std::string& host, const std::string& path, Answer a) {
  std::lock_guard<std::mutex> l(mu_);
  script_[{host, path}] = std::move(a);
}

void ServiceDouble::onRequest(const std::string& host, const std::string& path, Responder r) {
  std::lock_guard<std::mutex> l(mu_);
  responders_[{host, path}] = std::move(r);
}

void ServiceDouble::down(const std::string& host) {
  for (auto& h : hosts_) {
    if (h->name != host) continue;
    h->server->stop();
    if (h->thread.joinable()) h->thread.join();
  }
}

std::vector<Recorded> ServiceDouble::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}

std::vector<Recorded> ServiceDouble::requests(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void ServiceDouble::clearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  log_.clear();
}

std::string ServiceDouble::sign(const std::string& payload) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       reinterpret_cast<const unsigned char*>(secretKey_.data()));
  base::Json env = {{"payload", base64(payload)},
                    {"sig", base64(std::string(reinterpret_cast<char*>(sig), sizeof sig))}};
  return base::dumpJson(env);
}

void ServiceDouble::handle(const Host& h, const httplib::Request& req, httplib::Response& res) {
  Recorded rec;
  rec.host = h.name;
  rec.method = req.method;
  rec.path = req.path;
  size_t q = req.target.find('?');
  rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
  rec.body = req.body;

  Answer a(404, R"({"error":"not scripted"})");
  Responder responder;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto r = responders_.find({h.name, req.path});
    if (r == responders_.end()) r = responders_.find({"", req.path});
    if (r != responders_.end()) responder = r->second;
  }
  if (responder) a = responder(rec);
  {
    std::unique_lock<std::mutex> l(mu_);
    log_.push_back(std::move(rec));
    if (!responder) {
      auto it = script_.find({h.name, req.path});
      if (it == script_.end()) it = script_.find({"", req.path});
      if (it != script_.end()) a = it->second;
    }
    if (a.delay.count() > 0) cv_.wait_for(l, a.delay, [this] { return stopping_; });
  }
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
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
