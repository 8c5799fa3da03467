// A local stand-in for the whole Nerio service, for trying the client on a
// machine that cannot reach the service: the four API hosts and the site
// (HTTPS with a test CA made now), a real DNS server naming them, two real
// VLESS servers of the Xray core (raw with Reality and the vision flow on
// 127.0.0.2, xhttp over TLS on 127.0.0.3), so that a person can stop one
// and watch the client move to the other, and a loopback page the client
// probes its channel with.
//
//   demo_service --out DIR
//       writes DIR/settings.json (for NERIO_SETTINGS), DIR/ca.pem (the
//       service's test CA), DIR/core-ca.pem (the CA of the xhttp server's
//       certificate, which the core must trust: SSL_CERT_FILE) and, last,
//       DIR/demo.json (login, code, key, addresses, the servers' process
//       ids), prints what to type, and serves until SIGINT or SIGTERM, when
//       it stops everything it started.
//   demo_service --reachable
//       exits 0 when one of the service's own API hosts (the settings in
//       force) answers HTTPS within 3 s, else 1.
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acct/client.h"
#include "acct/signin.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/strings.h"
#include "doubles/core/page_server.h"
#include "doubles/service/dns_peer.h"
#include "doubles/service/service_double.h"
#include "doubles/xray/xray_server.h"
#include "platform/files.h"

using namespace nerio;
using doubles::Answer;
using doubles::Recorded;

namespace {

constexpr const char* kLogin = "demo@nerio.test";
constexpr const char* kCode = "123456";
constexpr const char* kKey = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr int64_t kDays = 30;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return base::hexEncode(raw);
}

std::string textMember(const std::string& body, const char* key) {
  return base::stringMember(base::parseJson(body), key);
}

Answer json(int status, const base::Json& v) { return Answer(status, base::dumpJson(v)); }

void say(const std::string& line) { std::cout << line << std::endl; }

// The scripted service: one account, two servers.
void script(doubles::ServiceDouble& svc, const std::string& token, int64_t expire,
            const std::vector<std::string>& vlessLinks) {
  const std::string login = acct::Normalize(kLogin);
  svc.onRequest("", "/auth/request", [login](const Recorded& r) {
    std::string asked = acct::Normalize(textMember(r.body, "login"));
    say("demo: code asked for " + asked);
    if (asked != login) return json(404, {{"error", "no_account"}});
    return Answer(200, "{}");
  });
  svc.onRequest("", "/auth/verify", [=](const Recorded& r) {
    std::string code = textMember(r.body, "code");
    say("demo: code " + code + (code == kCode ? " accepted" : " refused"));
    if (acct::Normalize(textMember(r.body, "login")) != login) return json(404, {{"error", "no_account"}});
    if (code != kCode) return json(400, {{"error", "bad_code"}});
    return json(200, {{"token", token}, {"key", kKey}, {"login", kLogin}, {"expire_ts", expire}});
  });
  svc.onRequest("", "/auth/session", [=](const Recorded& r) {
    if (r.param("token") != token) return json(401, {{"error", "no_session"}});
    return json(200, {{"key", kKey}, {"login", kLogin}, {"expire_ts", expire}});
  });
  svc.on("", "/auth/logout", Answer(200, "{}"));
  svc.onRequest("", "/sub", [=](const Recorded& r) {
    say("demo: subscription fetched");
    if (base::toLowerAscii(r.param("key")) != kKey) return Answer(403, "");
    return Answer(200, doubles::base64(base::join(vlessLinks, "\n") + "\n"))
        .type("text/plain")
        .header("Subscription-Userinfo", "upload=0; download=0; total=0; expire=" + std::to_string(expire));
  });
  svc.onRequest("", "/diag", [](const Recorded& r) {
    say("demo: report \"" + textMember(r.body, "event") + "\"");
    return Answer(200, "{}");
  });

  // The channel list names the same servers as templates, and keeps the
  // client out of adapter mode, which would take over this whole machine.
  base::Json templates = base::Json::array();
  for (const auto& link : vlessLinks) templates.push_back(base::replaceAll(link, kKey, "__KEY__"));
  base::Json payload = {{"version", 1}, {"templates", templates}, {"settings", {{"windowsTun", false}}}};
  std::string signedList = svc.sign(base::dumpJson(payload));
  svc.on(doubles::ServiceDouble::siteHostName(), "/channels.json", Answer(200, signedList));
  for (const auto& h : doubles::ServiceDouble::apiHostNames())
    svc.on(h, "/app/channels.json", Answer(200, signedList));

  const std::string site = "<!doctype html><meta charset=utf-8><title>Nerio demo</title><p>Демо-сайт Nerio.</p>";
  for (const char* page : {"/", "/windows.html", "/cabinet.html"})
    svc.on(doubles::ServiceDouble::siteHostName(), page, Answer(200, site).type("text/html; charset=utf-8"));
}

// Writes `text` to `path`, readable by everyone (the client may run as
// another user), so that a reader never sees half a file.
base::Error writeShared(const std::string& path, const std::string& text) {
  if (base::Error e = platform::writeFile(path + ".tmp", text)) return e;
  chmod((path + ".tmp").c_str(), 0644);
  return platform::renameReplace(path + ".tmp", path);
}

// Whether the real service answers: any HTTP status from any API host.
bool serviceReachable() {
  std::vector<std::thread> tries;
  std::atomic<bool> answered{false};
  for (const std::string& host : base::settings().apiHosts) {
    tries.emplace_back([&answered, host] {
      base::HttpRequest req;
      req.url = "https://" + host + "/";
      req.timeout = std::chrono::seconds(3);
      req.followRedirects = false;
      req.caFile = base::settings().caFile;
      if (base::httpDo(req).ok()) answered = true;
    });
  }
  for (auto& t : tries) t.join();
  return answered;
}

int fail(const std::string& what) {
  std::cerr << "demo_service: " << what << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) out = argv[++i];
    if (a == "--reachable") {
      if (base::Error e = base::loadSettingsOverride()) return fail(e.str());
      return serviceReachable() ? 0 : 1;
    }
  }
  if (out.empty()) return fail("usage: demo_service --out DIR | --reachable");

  // Whoever started us may die without a word; the servers go with it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask
  // and only the wait below takes the signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (base::Error e = platform::mkdirAll(out)) return fail("the output folder: " + e.str());
  doubles::ServiceDouble svc;
  if (!svc.ok()) return fail("service double: " + svc.error());
  std::vector<std::string> names = doubles::ServiceDouble::apiHostNames();
  names.push_back(doubles::ServiceDouble::siteHostName());
  doubles::DnsPeer dns(names);
  if (!dns.ok()) return fail("dnsmasq: " + dns.error());
  auto reality = doubles::VlessServer::start({.host = "127.0.0.2",
                                              .uuid = kKey,
                                              .security = doubles::Security::Reality,
                                              .flow = "xtls-rprx-vision"});
  if (!reality.ok()) return fail("Reality server: " + reality.err.str());
  auto xhttp = doubles::VlessServer::start(
      {.host = "127.0.0.3", .uuid = kKey, .transport = doubles::Transport::Xhttp, .security = doubles::Security::Tls});
  if (!xhttp.ok()) return fail("xhttp server: " + xhttp.err.str());
  auto page = doubles::PageServer::start("127.0.0.1");
  if (!page.ok()) return fail("probe page: " + page.err.str());

  const doubles::VlessServer& r = *reality.val;
  const doubles::VlessServer& x = *xhttp.val;
  const std::vector<std::string> links = {
      base::format("vless://%s@%s:%d?encryption=none&type=raw&security=reality&sni=%s&fp=chrome&pbk=%s&sid=%s"
                   "&flow=xtls-rprx-vision#Nerio-Demo-Reality",
                   kKey, r.host(), r.port(), doubles::kTestServerName, r.publicKey(), r.shortId()),
      base::format("vless://%s@%s:%d?encryption=none&type=xhttp&path=%%2Fnerio&security=tls&sni=%s"
                   "&alpn=h2%%2Chttp%%2F1.1#Nerio-Demo-XHTTP",
                   kKey, x.host(), x.port(), doubles::kTestServerName),
  };
  const std::string token = "demo-" + randomHex(16);
  const int64_t expire = unixNow() + kDays * 86400;
  script(svc, token, expire, links);

  // The client may run as another user; the double's own folder is
  // private, so the CA it trusts is copied out.
  const std::string ca = platform::joinPath(out, "ca.pem");
  if (base::Error e = writeShared(ca, platform::readFile(svc.caFile()).val)) return fail(e.str());
  const std::string coreCa = platform::joinPath(out, "core-ca.pem");
  if (base::Error e = writeShared(coreCa, platform::readFile(x.caFile()).val)) return fail(e.str());

  base::Settings s = svc.settings(base::settings());
  const std::string probe = page.val->url("/page");
  const std::string bytes = page.val->url("/bytes/2000000");
  base::OrderedJson settings = {
      {"apiHosts", s.apiHosts},
      {"siteHost", s.siteHost},
      {"channelListURLs", s.channelListURLs},
      {"channelListKey", s.channelListKey},
      {"caFile", ca},
      {"dnsResolver", dns.resolver()},
      {"probeURLs", {probe, probe}},
      {"internetURLs", {probe, probe}},
      {"bigProbeURLs", {bytes, bytes, bytes}},
      {"connectivityURL", probe},
      {"russianURL", probe},
  };
  const std::string settingsFile = platform::joinPath(out, "settings.json");
  if (base::Error e = writeShared(settingsFile, base::dumpJson(settings, 2) + "\n")) return fail(e.str());
  base::OrderedJson facts = {
      {"login", kLogin},          {"code", kCode},
      {"key", kKey},              {"settings", settingsFile},
      {"reality", base::format("%s:%d", r.host(), r.port())},
      {"realityPid", r.pid()},
      {"xhttp", base::format("%s:%d", x.host(), x.port())},
      {"xhttpPid", x.pid()},
      {"coreCa", coreCa},
      {"dns", dns.resolver()},    {"probe", probe},
      {"pid", static_cast<int64_t>(getpid())},
  };
  const std::string factsFile = platform::joinPath(out, "demo.json");
  if (base::Error e = writeShared(factsFile, base::dumpJson(facts, 2) + "\n")) return fail(e.str());

  say(base::format("demo: service on %s, DNS on %s, VLESS servers: Reality on %s:%d, xhttp over TLS on %s:%d",
                   base::join(s.apiHosts, ", "), dns.resolver(), r.host(), r.port(), x.host(), x.port()));

  int sig = 0;
  sigwait(&stopSignals, &sig);
  say("demo: stopping");
  acct::closeIdleConnections();
  return 0;
}
