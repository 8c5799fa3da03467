// The service double as a process of its own, for test executables that
// cannot hold it themselves (the Windows build, run under Wine): the
// double's HTTPS hosts and a dnsmasq naming them, scripted over a small
// plain-HTTP control API on 127.0.0.1. The remote build of the double
// (remote_double.cpp) is its client; with-remote-double.sh starts it.
//
//   service_double_server PORT_FILE
//
// Writes the control port (decimal) to PORT_FILE once it serves, through a
// temporary name and a rename so that a reader never sees half of it, and
// serves until SIGTERM, SIGINT, SIGHUP or POST /quit; then removes the file.
//
// Routes. Bodies are JSON objects (an empty body counts as {}), sent as
// Content-Type: application/json (curl -d labels them a form, which is
// refused past 8 KB). Every answer is a JSON object; an error is
// {"error": text} with 400 (bad body), 404 (no such route, host or peer),
// 405 (wrong method), 413 (a large form body) or 500. Text members may
// come as NAME64 (base64) instead, see control_wire.h.
//
//   GET  /info            {"apiHosts":[{"name","port"}], "site":{"name","port"}, "plainPort",
//                          "dns":{"port","resolver"}, "publicKey", "caFile",
//                          "settings":{apiHosts, siteHost, channelListURLs,
//                          channelListKey, caFile, dnsResolver}}
//                         "settings" is what ServiceEnv puts in force, as a
//                         NERIO_SETTINGS file takes it; paths are this
//                         machine's (a Wine process adds its Z: drive)
//   POST /reset           a fresh double: nothing scripted or recorded, every
//                         host up; answers as /info
//   POST /answer          {"host","path","status","body","contentType",
//                          "headers":[{"name","value"}],"delayMs","cutBytes",
//                          "dripPieces","dripMs"}
//                         scripts an answer ("host" "" or absent: every host)
//   POST /down            {"host"} stops that host's server
//   POST /hostile         {"host","path","mode"} switches a hostile way on
//                         ("host"/"path" "" or absent: every host/path; "mode"
//                         one of the names of hostileName(), "none" takes the
//                         setting away)
//   POST /wrongName       {"host","on"} the host ("" or absent: every host)
//                         shows a certificate for another name (or its own)
//   POST /calm            every hostile setting and wrong name taken away
//   GET  /requests        {"requests":[{"host","plain","method","path","query",
//                          "params":[{"name","value"}],"headers":[...],"body"}]}
//                         in order of arrival; ?path=P keeps those for P
//   POST /requests/clear  forgets the recorded requests
//   POST /sign            {"payload"} -> {"envelope"}: the signed channel-list
//                         envelope of the payload under the test key
//   POST /dns/start       {"names":[...], "missing":[...]} -> {"id","port","resolver"}:
//                         one more dnsmasq answering those names, and "no such
//                         name" for the missing ones (a test's own DnsPeer)
//   POST /dns/stop        {"id"} stops it
//   POST /quit            answers {} and ends the server
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/settings.h"
#include "doubles/service/control_wire.h"
#include "doubles/service/dns_peer.h"
#include "doubles/service/service_double.h"
#include "doubles/service/service_env.h"

using namespace nerio;
using doubles::DnsPeer;
using doubles::ServiceDouble;
namespace wire = doubles::wire;

namespace {

// An answer other than 200, with its reason.
struct Refusal {
  int status;
  std::string text;
};

std::vector<std::string> hostNames() {
  auto n = ServiceDouble::apiHostNames();
  n.push_back(ServiceDouble::siteHostName());
  return n;
}

std::string listed(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Names go into dnsmasq's arguments as "--address=/NAME/127.0.0.1": only
// what a host name may hold, so a name cannot change the argument.
bool plainHostName(const std::string& n) {
  if (n.empty() || n.size() > 253) return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return true;
}

class Controller {
 public:
  // The double and its DNS peer; "" or why they cannot run.
  std::string start() {
    svc_ = std::make_unique<ServiceDouble>();
    if (!svc_->ok()) return "service double: " + svc_->error();
    dns_ = std::make_unique<DnsPeer>(hostNames());
    if (!dns_->ok()) return "dnsmasq: " + dns_->error();
    return "";
  }

  std::string summary() const {
    base::Settings s = svc_->settings(base::Settings{});
    return "hosts " + listed(s.apiHosts) + ", site " + s.siteHost + ", DNS " + dns_->resolver();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    base::Json out;
    int status = 200;
    try {
      out = route(req);
    } catch (const Refusal& r) {
      status = r.status;
      out = {{"error", r.text}};
    } catch (const wire::BadMember& e) {
      status = 400;
      out = {{"error", e.what()}};
    } catch (const std::exception& e) {
      status = 500;
      out = {{"error", std::string("the control server failed: ") + e.what()}};
    }
    if (status != 200) std::cerr << "service_double_server: " << req.method << " " << req.path << ": " << status
                                 << " " << out["error"].get<std::string>() << std::endl;
    res.status = status;
    res.set_content(base::dumpJson(out), "application/json");
  }

  bool quitAsked() const { return quit_; }

 private:
  using Handler = std::function<base::Json(const httplib::Request&, const base::Json&)>;
  struct Route {
    std::string method;
    Handler handler;
  };

  base::Json route(const httplib::Request& req) {
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      std::string known;
      for (const auto& [path, r] : routes_) known += (known.empty() ? "" : ", ") + r.method + " " + path;
      throw Refusal{404, "no route " + req.method + " " + req.path + " (routes: " + known + ")"};
    }
    if (req.method != it->second.method)
      throw Refusal{405, req.path + " takes " + it->second.method + ", not " + req.method};
    base::Json body = base::Json::object();
    if (!req.body.empty()) {
      body = base::parseJson(req.body);
      if (body.is_discarded()) throw Refusal{400, "the body is not JSON"};
      if (!body.is_object()) throw Refusal{400, "the body must be a JSON object"};
    }
    std::lock_guard<std::mutex> l(mu_);
    return it->second.handler(req, body);
  }

  base::Json info() {
    base::Json api = base::Json::array();
    for (const auto& n : ServiceDouble::apiHostNames()) api.push_back({{"name", n}, {"port", svc_->port(n)}});
    const std::string site = ServiceDouble::siteHostName();
    base::Settings s = svc_->settings(base::Settings{});
    s.dnsResolver = dns_->resolver();
    base::Json settings = doubles::settingsFileJson(s);
    return {{"apiHosts", api},
            {"site", {{"name", site}, {"port", svc_->port(site)}}},
            {"plainPort", svc_->plainPort()},
            {"dns", {{"port", dns_->port()}, {"resolver", dns_->resolver()}}},
            {"publicKey", svc_->publicKey()},
            {"caFile", svc_->caFile()},
            {"settings", settings}};
  }

  base::Json reset(const base::Json& body) {
    wire::onlyMembers(body, {});
    svc_->reset();
    if (!svc_->ok()) {
      // The quick way failed (a port could not be bound again): a whole
      // new double, with a new CA and key, is still a fresh state.
      std::cerr << "service_double_server: reset: " << svc_->error() << "; making a new double" << std::endl;
      svc_ = std::make_unique<ServiceDouble>();
      if (!svc_->ok()) throw Refusal{500, "the double does not start again: " + svc_->error()};
    }
    return info();
  }

  void knownHost(const std::string& host, bool allowEvery) {
    auto names = hostNames();
    if (allowEvery && host.empty()) return;
    if (std::find(names.begin(), names.end(), host) == names.end())
      throw Refusal{404, "no host \"" + host + "\" (hosts: " + listed(names) + (allowEvery ? ", or \"\" for all" : "") +
                             ")"};
  }

  base::Json answer(const base::Json& body) {
    wire::Script s = wire::scriptFrom(body);
    knownHost(s.host, true);
    svc_->on(s.host, s.path, std::move(s.answer));
    return base::Json::object();
  }

  base::Json down(const base::Json& body) {
    wire::onlyMembers(body, {"host"});
    if (!body.contains("host") && !body.contains("host64")) throw Refusal{400, "\"host\" is required"};
    std::string host = wire::getText(body, "host");
    knownHost(host, false);
    svc_->down(host);
    return base::Json::object();
  }

  base::Json hostile(const base::Json& body) {
    wire::onlyMembers(body, {"host", "path", "mode"});
    std::string host = wire::getText(body, "host");
    knownHost(host, true);
    std::string name = wire::getText(body, "mode");
    doubles::Hostile mode;
    if (!doubles::hostileFrom(name, mode)) {
      std::string known;
      for (auto m : {doubles::Hostile::None, doubles::Hostile::Garbage, doubles::Hostile::Huge,
                     doubles::Hostile::Endless, doubles::Hostile::Held, doubles::Hostile::Drip,
                     doubles::Hostile::PlainRedirect, doubles::Hostile::BadSignature, doubles::Hostile::OlderList})
        known += (known.empty() ? "" : ", ") + doubles::hostileName(m);
      throw Refusal{400, "\"mode\" \"" + name + "\" is none of " + known};
    }
    svc_->hostile(host, wire::getText(body, "path"), mode);
    return base::Json::object();
  }

  base::Json wrongName(const base::Json& body) {
    wire::onlyMembers(body, {"host", "on"});
    std::string host = wire::getText(body, "host");
    knownHost(host, true);
    auto on = body.find("on");
    if (on == body.end() || !on->is_boolean()) throw Refusal{400, "\"on\" must be true or false"};
    svc_->wrongName(host, on->get<bool>());
    if (!svc_->ok()) throw Refusal{500, svc_->error()};
    return base::Json::object();
  }

  base::Json calm(const base::Json& body) {
    wire::onlyMembers(body, {});
    svc_->calm();
    if (!svc_->ok()) throw Refusal{500, svc_->error()};
    return base::Json::object();
  }

  base::Json requests(const httplib::Request& req) {
    base::Json list = base::Json::array();
    auto got = req.has_param("path") ? svc_->requests(req.get_param_value("path")) : svc_->requests();
    for (const auto& r : got) list.push_back(wire::recordedJson(r));
    return {{"requests", list}};
  }

  base::Json clearRequests(const base::Json& body) {
    wire::onlyMembers(body, {});
    svc_->clearRequests();
    return base::Json::object();
  }

  base::Json sign(const base::Json& body) {
    wire::onlyMembers(body, {"payload"});
    if (!body.contains("payload") && !body.contains("payload64")) throw Refusal{400, "\"payload\" is required"};
    return {{"envelope", svc_->sign(wire::getText(body, "payload"))}};
  }

  base::Json dnsStart(const base::Json& body) {
    wire::onlyMembers(body, {"names", "missing"});
    auto it = body.find("names");
    if (it == body.end() || !it->is_array() || it->empty())
      throw Refusal{400, "\"names\" must be a non-empty array of host names"};
    auto hostNamesOf = [](const base::Json& list, const char* member) {
      std::vector<std::string> out;
      for (const auto& n : list) {
        if (!n.is_string() || !plainHostName(n.get<std::string>()))
          throw Refusal{400, std::string("\"") + member + "\" holds " + base::dumpJson(n) +
                                 ", not a host name (letters, digits, '-', '.')"};
        out.push_back(n.get<std::string>());
      }
      return out;
    };
    std::vector<std::string> names = hostNamesOf(*it, "names");
    std::vector<std::string> missing;
    if (auto m = body.find("missing"); m != body.end()) {
      if (!m->is_array()) throw Refusal{400, "\"missing\" must be an array of host names"};
      missing = hostNamesOf(*m, "missing");
    }
    auto peer = std::make_unique<DnsPeer>(names, missing);
    if (!peer->ok()) throw Refusal{500, "dnsmasq: " + peer->error()};
    int id = nextDnsId_++;
    base::Json out = {{"id", id}, {"port", peer->port()}, {"resolver", peer->resolver()}};
    extraDns_[id] = std::move(peer);
    return out;
  }

  base::Json dnsStop(const base::Json& body) {
    wire::onlyMembers(body, {"id"});
    auto it = body.find("id");
    if (it == body.end() || !it->is_number_integer()) throw Refusal{400, "\"id\" must be the number /dns/start gave"};
    if (extraDns_.erase(it->get<int64_t>()) == 0)
      throw Refusal{404, "no DNS peer " + base::dumpJson(*it) + " (stopped already?)"};
    return base::Json::object();
  }

  base::Json quit(const base::Json& body) {
    wire::onlyMembers(body, {});
    quit_ = true;
    // The main thread waits for the stop signals; this is one of them.
    kill(getpid(), SIGTERM);
    return base::Json::object();
  }

  const std::map<std::string, Route> routes_ = {
      {"/info", {"GET", [this](auto&, auto&) { return info(); }}},
      {"/reset", {"POST", [this](auto&, auto& b) { return reset(b); }}},
      {"/answer", {"POST", [this](auto&, auto& b) { return answer(b); }}},
      {"/down", {"POST", [this](auto&, auto& b) { return down(b); }}},
      {"/hostile", {"POST", [this](auto&, auto& b) { return hostile(b); }}},
      {"/wrongName", {"POST", [this](auto&, auto& b) { return wrongName(b); }}},
      {"/calm", {"POST", [this](auto&, auto& b) { return calm(b); }}},
      {"/requests", {"GET", [this](auto& r, auto&) { return requests(r); }}},
      {"/requests/clear", {"POST", [this](auto&, auto& b) { return clearRequests(b); }}},
      {"/sign", {"POST", [this](auto&, auto& b) { return sign(b); }}},
      {"/dns/start", {"POST", [this](auto&, auto& b) { return dnsStart(b); }}},
      {"/dns/stop", {"POST", [this](auto&, auto& b) { return dnsStop(b); }}},
      {"/quit", {"POST", [this](auto&, auto& b) { return quit(b); }}},
  };
  std::mutex mu_;  // one control call at a time
  std::unique_ptr<ServiceDouble> svc_;
  std::unique_ptr<DnsPeer> dns_;
  std::map<int64_t, std::unique_ptr<DnsPeer>> extraDns_;
  int64_t nextDnsId_ = 1;
  std::atomic<bool> quit_{false};
};

int fail(const std::string& what) {
  std::cerr << "service_double_server: " << what << std::endl;
  return 1;
}

bool writePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-')
    return fail("usage: service_double_server PORT_FILE (writes the control port there, serves until SIGTERM)");
  const std::string portFile = argv[1];

  // Whoever started us may die without a word (a test runner's time-out
  // kills the wrapper); the double goes with it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask
  // and only the wait below takes the signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Controller ctl;
  if (std::string e = ctl.start(); !e.empty()) return fail(e);

  httplib::Server control;
  auto handler = [&ctl](const httplib::Request& req, httplib::Response& res) { ctl.serve(req, res); };
  control.Get(".*", handler);
  control.Post(".*", handler);
  control.Put(".*", handler);
  control.Patch(".*", handler);
  control.Delete(".*", handler);
  control.Options(".*", handler);
  // Requests that never reach a route (a POST with neither a body nor
  // "Content-Length: 0" waits out the read time-out) still get a reason.
  control.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string why = "HTTP " + std::to_string(res.status);
    if (res.status == 400)
      why = "the request does not read as HTTP; a POST needs a body ({}) or \"Content-Length: 0\"";
    // cpp-httplib takes a form-encoded body (curl -d's default type) only
    // up to 8 KB.
    if (res.status == 413) why = "the body is too large for its type; send it as Content-Type: application/json";
    std::cerr << "service_double_server: " << req.method << " " << req.path << ": " << res.status << " " << why
              << std::endl;
    res.set_content(base::dumpJson(base::Json{{"error", why}}), "application/json");
  });
  control.set_tcp_nodelay(true);
  control.set_keep_alive_timeout(1);
  int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("cannot bind a loopback port for the control API");
  std::atomic<bool> ended{false};
  std::thread serving([&] {
    control.listen_after_bind();
    ended = true;
  });
  // A stop() before the loop runs would be lost; the file is written once
  // the loop runs.
  while (!control.is_running() && !ended) std::this_thread::sleep_for(std::chrono::microseconds(200));

  int rc = 0;
  if (!writePortFile(portFile, port)) {
    rc = fail("cannot write the port file " + portFile);
  } else {
    std::cerr << "service_double_server: control on 127.0.0.1:" << port << "; " << ctl.summary() << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::cerr << "service_double_server: stopping (" << (ctl.quitAsked() ? "POST /quit" : strsignal(sig)) << ")"
              << std::endl;
  }
  control.stop();
  serving.join();
  std::remove(portFile.c_str());
  return rc;
}
