// The remote build of the service double and its DNS peer: the same
// classes, played by service_double_server in another process and driven
// over its control API (routes in service_double_server.cpp). The server's
// address comes from NERIO_DOUBLE ("127.0.0.1:PORT"), which
// with-remote-double.sh sets. Only libcurl (base::httpDo) and the JSON
// library are needed here, so this builds wherever the client does.
#include <set>
#include <stdexcept>

#include "base/http.h"
#include "base/json.h"
#include "platform/env.h"
#include "doubles/service/control_wire.h"
#include "doubles/service/dns_peer.h"
#include "doubles/service/service_double.h"

namespace nerio::doubles {

namespace {

// Through the platform layer: on Windows the C runtime's copy of the
// environment misses what the process set later.
std::string envVar(const char* name) { return platform::env(name); }

// A path of the server's machine as this process reaches it. Under Wine
// the Linux file system is a drive (NERIO_HOST_PATH_PREFIX "Z:"), and
// Windows paths take backslashes; without the variable both sides share
// one file system and the path stays as it is.
std::string hostPath(const std::string& path) {
  const std::string prefix = envVar("NERIO_HOST_PATH_PREFIX");
  if (prefix.empty()) return path;
  std::string out = path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return prefix + out;
}

std::vector<std::string> hostNames() {
  auto n = ServiceDouble::apiHostNames();
  n.push_back(ServiceDouble::siteHostName());
  return n;
}

// The control API of the server named by NERIO_DOUBLE.
class Control {
 public:
  Control() : addr_(envVar("NERIO_DOUBLE")) {}

  // The JSON object the route answers with; an error that says what to do
  // when there is no server, or what it said when it refused.
  base::Result<base::Json> call(const std::string& method, const std::string& route,
                                const base::Json* body = nullptr) const {
    base::Result<base::Json> out;
    if (addr_.empty()) {
      out.err = base::Error::make(
          "NERIO_DOUBLE is not set: this test's service double runs in service_double_server; start the test "
          "through tests/doubles/service/with-remote-double.sh");
      return out;
    }
    if (addr_.find(':') == std::string::npos || addr_.find('/') != std::string::npos) {
      out.err = base::Error::make("NERIO_DOUBLE is \"" + addr_ + "\", not HOST:PORT of service_double_server");
      return out;
    }
    base::HttpRequest req;
    req.method = method;
    req.url = "http://" + addr_ + route;
    if (body || method != "GET") {
      req.body = body ? base::dumpJson(*body) : "{}";
      req.headers.push_back("Content-Type: application/json");
    }
    req.connectTimeout = std::chrono::milliseconds(5000);
    req.timeout = std::chrono::milliseconds(60000);  // a reset waits for every host to stop
    req.followRedirects = false;
    req.maxBody = size_t{1} << 30;  // recorded bodies and signed lists can be megabytes
    auto r = base::httpDo(req);
    if (r.err) {
      out.err = base::Error::make("the service double's control server at " + addr_ +
                                 " (NERIO_DOUBLE) does not answer: " + r.err.str());
      return out;
    }
    base::Json j = base::parseJson(r.val.body);
    if (j.is_discarded() || !j.is_object()) {
      out.err = base::Error::make("service double " + method + " " + route + ": HTTP " + std::to_string(r.val.code) +
                                 " with a body that is not a JSON object: " + r.val.body.substr(0, 200));
      return out;
    }
    if (r.val.code != 200) {
      out.err = base::Error::make("service double " + method + " " + route + ": HTTP " + std::to_string(r.val.code) +
                                 ": " + base::stringMember(j, "error"));
      return out;
    }
    out.val = std::move(j);
    return out;
  }

  // As call(), for calls that have no other way to report: the test fails
  // with the reason (GoogleTest reports an exception from a test body).
  base::Json must(const std::string& method, const std::string& route, const base::Json* body = nullptr) const {
    auto r = call(method, route, body);
    if (r.err) throw std::runtime_error(r.err.str());
    return std::move(r.val);
  }

 private:
  std::string addr_;
};

int portMember(const base::Json& obj, const char* what) {
  auto it = obj.find("port");
  if (!obj.is_object() || it == obj.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 ||
      it->get<int64_t>() > 65535)
    throw std::runtime_error(std::string("service double: the server's info has no port for ") + what);
  return it->get<int>();
}

}  // namespace

struct ServiceDouble::State {
  Control control;
  std::map<std::string, int> ports;
  int plainPort = 0;

  // Methods may run only on a double that came up: else the test would
  // fail later with a less telling error.
  const Control& ctl(const std::string& error) const {
    if (!error.empty()) throw std::runtime_error("service double: " + error);
    return control;
  }
};

ServiceDouble::ServiceDouble() : st_(std::make_unique<State>()) {
  try {
    reset();
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

ServiceDouble::~ServiceDouble() = default;

void ServiceDouble::reset() {
  base::Json info = st_->ctl(error_).must("POST", "/reset");
  std::map<std::string, int> ports;
  auto api = info.find("apiHosts");
  if (api == info.end() || !api->is_array())
    throw std::runtime_error("service double: the server's info has no apiHosts");
  for (const auto& h : *api) {
    std::string name = base::stringMember(h, "name");
    ports[name] = portMember(h, name.c_str());
  }
  auto site = info.find("site");
  if (site == info.end()) throw std::runtime_error("service double: the server's info has no site");
  ports[base::stringMember(*site, "name")] = portMember(*site, "the site");
  for (const auto& n : hostNames())
    if (!ports.count(n)) throw std::runtime_error("service double: the server does not play " + n);
  std::string key = base::stringMember(info, "publicKey"), ca = base::stringMember(info, "caFile");
  if (key.empty() || ca.empty()) throw std::runtime_error("service double: the server's info lacks publicKey or caFile");
  st_->ports = std::move(ports);
  st_->plainPort = portMember(base::Json{{"port", info.value("plainPort", base::Json())}}, "plain HTTP");
  publicKey_ = key;
  caFile_ = hostPath(ca);
}

int ServiceDouble::port(const std::string& host) const {
  auto it = st_->ports.find(host);
  return it == st_->ports.end() ? 0 : it->second;
}

void ServiceDouble::on(const std::string& host, const std::string& path, Answer a) {
  base::Json body = wire::scriptJson(host, path, a);
  st_->ctl(error_).must("POST", "/answer", &body);
}

void ServiceDouble::down(const std::string& host) {
  base::Json body = base::Json::object();
  wire::putText(body, "host", host);
  st_->ctl(error_).must("POST", "/down", &body);
}

void ServiceDouble::hostile(const std::string& host, const std::string& path, Hostile mode) {
  base::Json body = base::Json::object();
  wire::putText(body, "host", host);
  wire::putText(body, "path", path);
  body["mode"] = hostileName(mode);
  st_->ctl(error_).must("POST", "/hostile", &body);
}

void ServiceDouble::wrongName(const std::string& host, bool on) {
  base::Json body = base::Json::object();
  wire::putText(body, "host", host);
  body["on"] = on;
  st_->ctl(error_).must("POST", "/wrongName", &body);
}

void ServiceDouble::calm() { st_->ctl(error_).must("POST", "/calm"); }

int ServiceDouble::plainPort() const { return st_->plainPort; }

std::vector<Recorded> ServiceDouble::requests() const {
  base::Json got = st_->ctl(error_).must("GET", "/requests");
  auto list = got.find("requests");
  if (list == got.end() || !list->is_array()) throw std::runtime_error("service double: GET /requests has no list");
  std::vector<Recorded> out;
  try {
    for (const auto& r : *list) out.push_back(wire::recordedFrom(r));
  } catch (const wire::BadMember& e) {
    throw std::runtime_error(std::string("service double: a recorded request does not read: ") + e.what());
  }
  return out;
}

std::vector<Recorded> ServiceDouble::requests(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

void ServiceDouble::clearRequests() { st_->ctl(error_).must("POST", "/requests/clear"); }

std::string ServiceDouble::sign(const std::string& payload) const {
  base::Json body = base::Json::object();
  wire::putText(body, "payload", payload);
  base::Json got = st_->ctl(error_).must("POST", "/sign", &body);
  auto env = got.find("envelope");
  if (env == got.end() || !env->is_string()) throw std::runtime_error("service double: POST /sign has no envelope");
  return env->get<std::string>();
}

// The server's own peer already names the double's hosts; any other set of
// names gets a dnsmasq of its own there, for as long as this object lives.
struct DnsPeer::State {
  Control control;
  int64_t id = 0;  // of a peer started for this object; 0 for the server's own
};

DnsPeer::DnsPeer(const std::vector<std::string>& names, const std::vector<std::string>& missing)
    : st_(std::make_unique<State>()) {
  auto own = hostNames();
  bool same = missing.empty() &&
              std::set<std::string>(names.begin(), names.end()) == std::set<std::string>(own.begin(), own.end());
  base::Json body = {{"names", names}};
  if (!missing.empty()) body["missing"] = missing;
  auto r = same ? st_->control.call("GET", "/info") : st_->control.call("POST", "/dns/start", &body);
  if (r.err) {
    error_ = r.err.str();
    return;
  }
  try {
    port_ = portMember(same ? r.val.value("dns", base::Json::object()) : r.val, "DNS");
    if (!same) st_->id = r.val.value("id", int64_t{0});
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

DnsPeer::~DnsPeer() {
  if (st_->id == 0) return;
  base::Json body = {{"id", st_->id}};
  // A server that is gone took its peers with it: nothing is left to stop.
  (void)st_->control.call("POST", "/dns/stop", &body);
}

}  // namespace nerio::doubles
