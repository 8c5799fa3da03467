// The account's secrets stay where they belong: after a whole life of the
// real engine (sign-in with a one-time code, account sync, connect through
// the real Xray core to real VLESS servers, a server switch, a core that dies,
// reports sent and queued, a fatal fault of the engine and the start after
// it), the access key, the session token and the one-time code are found
// in no file of the data folder but the record ("state.json") and the
// core's document ("config.json"), which are the owner's alone, and in no
// report the service received.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "base/format.h"
#include "base/http.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "doubles/reg/reg_double.h"
#include "doubles/service/service_env.h"
#include "doubles/xray/xray_server.h"
#include "platform/files.h"
#include "testutil/channel.h"
#include "testutil/cores.h"
#include "testutil/engine_proc.h"

using namespace nerio;
using namespace std::chrono_literals;
using doubles::Answer;
using testutil::EngineProcess;

namespace {

// Distinctive values, so that a hit is theirs and nothing else's. The token
// holds characters that a URL escapes.
const std::string kKey = "5ec7e75a-c0de-4bad-9e11-0b5e55ed5ec7";
const std::string kToken = "Tk9-sess+ion/Q7v=Zx4Wm2pL";
const std::string kCode = "739146";
const std::string kCodeTyped = "739-146";

// One way a secret may be written down.
struct Form {
  std::string what;
  std::string text;
  enum Match { Exact, AnyCase, WholeNumber } match;
};

struct Secret {
  std::string name;
  std::vector<Form> forms;
};

// As a URL query component carries it.
std::string urlEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += std::string("%") + "0123456789ABCDEF"[c >> 4] + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

// The base64 characters that depend on the secret's bytes alone, at each
// of the three places it may start in a longer encoded text (a share link,
// a subscription), in the standard and the URL-safe alphabet.
std::vector<Form> base64Forms(const std::string& secret) {
  std::vector<Form> out;
  for (size_t lead = 0; lead < 3; ++lead) {
    std::string enc = doubles::base64(std::string(lead, '\0') + secret);
    size_t bits = 8 * secret.size(), from = 8 * lead;
    std::string fixed;
    for (size_t i = 0; i < enc.size(); ++i)
      if (6 * i >= from && 6 * i + 6 <= from + bits) fixed += enc[i];
    std::string urlSafe = fixed;
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    out.push_back({base::format("base64 at offset %d", lead), fixed, Form::Exact});
    if (urlSafe != fixed) out.push_back({base::format("url-safe base64 at offset %d", lead), urlSafe, Form::Exact});
  }
  return out;
}

std::vector<Secret> secrets() {
  std::string bareKey = kKey;
  bareKey.erase(std::remove(bareKey.begin(), bareKey.end(), '-'), bareKey.end());
  std::vector<Form> key = {{"plain, any case", kKey, Form::AnyCase}, {"without hyphens", bareKey, Form::AnyCase}};
  for (const Form& f : base64Forms(kKey)) key.push_back(f);
  std::vector<Form> token = {{"plain, any case", kToken, Form::AnyCase},
                             {"URL-encoded", urlEncoded(kToken), Form::AnyCase}};
  for (const Form& f : base64Forms(kToken)) token.push_back(f);
  return {{"access key", key},
          {"session token", token},
          {"one-time code",
           {{"as sent", kCode, Form::WholeNumber}, {"as typed", kCodeTyped, Form::WholeNumber}}}};
}

bool carries(const std::string& text, const Form& f) {
  if (f.match == Form::Exact) return base::contains(text, f.text);
  std::string hay = base::toLowerAscii(text), needle = base::toLowerAscii(f.text);
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) {
    if (f.match == Form::AnyCase) return true;
    // A number of its own, not digits inside a longer number or an address.
    bool before = p > 0 && std::isalnum(static_cast<unsigned char>(hay[p - 1]));
    size_t end = p + needle.size();
    bool after = end < hay.size() && std::isalnum(static_cast<unsigned char>(hay[end]));
    if (!before && !after) return true;
  }
  return false;
}

// "where: secret (form)" for every secret `text` carries.
std::vector<std::string> leaks(const std::string& where, const std::string& text) {
  std::vector<std::string> out;
  for (const Secret& s : secrets())
    for (const Form& f : s.forms)
      if (carries(text, f)) out.push_back(where + ": " + s.name + " (" + f.what + ")");
  return out;
}

// The files that hold the key by design: the record, its temporary while
// it is saved, and the core's document (also the trial core's).
bool holdsTheKeyByDesign(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  return name == "state.json" || name == "state.json.tmp" || name == "config.json";
}

// Every file of the data folder, sub-folders included, but those that hold
// the key by design; and those must be the owner's alone.
std::vector<std::string> folderLeaks(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string path = e.path().string();
    if (holdsTheKeyByDesign(e.path())) {
      int mode = testutil::modeBits(path);
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
      if (mode != 0600) out.push_back(base::format("%s: mode %s, not the owner's alone", path, octal));
      continue;
    }
    for (auto& l : leaks(path, testutil::readAll(path))) out.push_back(l);
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string link(const std::string& tag, const std::string& host, int port) {
  return base::format("vless://%s@%s:%d?encryption=none&type=raw#%s", kKey, host, port, tag);
}

base::Json api(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  return base::parseJson(testutil::apiCall(port, method, path, body, 120s).body);
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

bool journalHas(const EngineProcess& e, const std::string& part, int times = 1) {
  return testutil::eventually([&] { return count(e.journal(), part) >= times; }, 60s);
}

std::string fetchVia(const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  req.proxy = "http://127.0.0.1:10809";
  req.timeout = 10s;
  auto r = base::httpDo(req);
  return r.ok() ? r.val.body : "ERROR: " + r.err.str();
}

}  // namespace

TEST(Secrets, NeitherKeyNorTokenNorCodeLeaveTheRecordAndTheCoreDocument) {
  ASSERT_TRUE(testutil::eventually(testutil::corePortsFree, 60s)) << "another core holds the ports";
  doubles::ServiceEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  auto page = doubles::PageServer::start();
  ASSERT_TRUE(page.ok()) << page.err.str();
  auto internet = doubles::PageServer::start();
  ASSERT_TRUE(internet.ok()) << internet.err.str();
  auto serverA = doubles::VlessServer::start({.host = "127.0.0.3", .uuid = kKey});
  ASSERT_TRUE(serverA.ok()) << serverA.err.str();
  auto serverB = doubles::VlessServer::start({.host = "127.0.0.4", .uuid = kKey});
  ASSERT_TRUE(serverB.ok()) << serverB.err.str();

  // The service: a code sign-in that wants this code, a session that stays
  // valid, a subscription of two live servers in base64, and a channel list
  // with one more server (dead) and a watch loop that ticks every 3 s.
  env.svc.on("", "/auth/request", Answer(200, "{}"));
  env.svc.onRequest("", "/auth/verify", [](const doubles::Recorded& r) {
    if (base::stringMember(base::parseJson(r.body), "code") != kCode) return Answer(400, R"({"error":"bad_code"})");
    return Answer(200, base::dumpJson(base::Json{{"token", kToken},
                                                 {"key", upper(kKey)},
                                                 {"login", "+7 900 123-45-67"},
                                                 {"expire_ts", 1900000000}}));
  });
  env.svc.on("", "/auth/session", Answer(200, base::dumpJson(base::Json{{"key", upper(kKey)}})));
  std::string subscription = link("Nerio-A", "127.0.0.3", serverA.val->port()) + "\n" +
                             link("Nerio-B", "127.0.0.4", serverB.val->port()) + "\n";
  env.svc.on("", "/sub", Answer(200, doubles::base64(subscription)));
  std::string payload = base::dumpJson(base::Json{
      {"version", 1},
      {"templates",
       {base::format("vless://__KEY__@127.0.0.5:%d?type=raw#Nerio-C", doubles::freePort("127.0.0.5"))}},
      {"settings", {{"watchdogTickSec", 3}, {"measureOrder", false}}}});
  env.svc.on("", "/channels.json", Answer(200, env.svc.sign(payload)));
  env.svc.on("", "/app/channels.json", Answer(200, env.svc.sign(payload)));
  env.svc.on("", "/diag", Answer(200, "{}"));

  // The checks below are only worth something if they see the secrets where
  // they are: in the subscription's base64, for one.
  EXPECT_FALSE(leaks("subscription", doubles::base64(subscription)).empty());

  testutil::TempDir home, regDir;
  base::Json settings = env.engineSettings();
  settings["probeURLs"] = {page.val->url("/page"), page.val->url("/page")};
  settings["internetURLs"] = {internet.val->url("/page"), internet.val->url("/page")};
  settings["bigProbeURLs"] = std::vector<std::string>(3, page.val->url("/bytes/65536"));
  testutil::writeAll(home.file("settings.json"), base::dumpJson(settings));
  std::string dir = home.path() + "/Nerio";
  ASSERT_FALSE(platform::mkdirAll(dir));
  struct AtEnd {
    std::string dir;
    ~AtEnd() { testutil::endCores(dir); }
  } atEnd{dir};
  testutil::installXrayCore(dir + "/xray");
  testutil::StubBin stubs;
  stubs.add("reg", "#!/bin/sh\nexec '" + doubles::regStandInPath() + "' \"$@\"\n");
  std::vector<std::pair<std::string, std::string>> engineEnv = {{"NERIO_SETTINGS", home.file("settings.json")},
                                                                {doubles::kRegFileEnv, regDir.file("reg.json")},
                                                                {"NERIO_NO_TUN", "1"}};
  auto everyLeak = [&] {
    std::vector<std::string> all = folderLeaks(dir);
    for (auto& l : leaks("engine output", testutil::readAll(home.file("engine.out")))) all.push_back(l);
    return all;
  };

  {
    EngineProcess e(home.path(), stubs, {"--engine"}, engineEnv);
    int port = e.waitPort();
    ASSERT_GT(port, 0) << testutil::readAll(home.file("engine.out"));

    // Sign-in by code: the account is synced and the channel goes up.
    base::Json s = api(port, "POST", "/api/login/request", R"({"login":"+7 900 123-45-67"})");
    ASSERT_EQ(s["step"], "code") << s.dump();
    s = api(port, "POST", "/api/login/verify", base::dumpJson(base::Json{{"code", kCodeTyped}}));
    ASSERT_EQ(s["connected"], true) << s.dump() << "\n" << e.journal();
    ASSERT_EQ(s["node"], "A") << s.dump();
    EXPECT_EQ(s["key"], kKey);
    ASSERT_FALSE(env.svc.requests("/auth/verify").empty());
    EXPECT_TRUE(base::contains(env.svc.requests("/auth/verify").back().body, kCode));
    ASSERT_FALSE(env.svc.requests("/auth/session").empty());
    EXPECT_EQ(env.svc.requests("/auth/session").back().param("token"), kToken);
    ASSERT_FALSE(env.svc.requests("/sub").empty());
    EXPECT_EQ(env.svc.requests("/sub").back().param("key"), kKey);
    EXPECT_EQ(fetchVia(page.val->url("/page")), doubles::kPageBody);

    // Server A goes away: the watch loop moves to B.
    serverA.val->stop();
    ASSERT_TRUE(testutil::eventually([&] { return api(port, "GET", "/api/state")["node"] == "B"; }, 60s))
        << e.journal();
    EXPECT_TRUE(journalHas(e, "отчёт: канал перестал отвечать, ищу другой")) << e.journal();

    // The core dies under the engine: its log's tail goes into a report,
    // and the watch loop starts it again.
    std::vector<int> cores = testutil::coreProcessIds(dir);
    ASSERT_EQ(cores.size(), 1u);
    int starts = count(e.journal(), "ядро запущено: Nerio-B");
    ::kill(cores[0], SIGKILL);
    ASSERT_TRUE(journalHas(e, "отчёт: ядро завершилось само")) << e.journal();
    ASSERT_TRUE(journalHas(e, "ядро запущено: Nerio-B", starts + 1)) << e.journal();
    // Its exit watcher restarts it, or a probe that noticed first did.
    EXPECT_TRUE(testutil::eventually([&] {
      std::string j = e.journal();
      return base::contains(j, R"(отчёт: ядро умерло — перезапускаю {"channel":"Nerio-B","ok":true})") ||
             base::contains(j, R"(отчёт: канал ожил после перезапуска ядра {"channel":"Nerio-B"})");
    }, 60s)) << e.journal();
    // Both may have restarted it, one after the other: a request made
    // between the two is cut off, the next one goes through.
    EXPECT_TRUE(testutil::eventually([&] { return fetchVia(page.val->url("/page")) == doubles::kPageBody; }, 10s))
        << e.journal();

    // One report went out at once; the rest wait in the queue.
    ASSERT_TRUE(testutil::eventually([&] { return !env.svc.requests("/diag").empty(); }, 30s)) << e.journal();
    EXPECT_TRUE(testutil::eventually([&] { return !testutil::readAll(dir + "/diag-queue.jsonl").empty(); }));

    // A fatal fault of the engine itself.
    ::kill(static_cast<pid_t>(e.proc().pid()), SIGSEGV);
    ASSERT_TRUE(e.proc().waitFor(10s));
  }
  // The core the engine left behind.
  testutil::endCores(dir);
  ASSERT_TRUE(testutil::eventually([&] { return testutil::coreProcessIds(dir).empty(); }, 10s));
  ASSERT_TRUE(testutil::exists(dir + "/crash.txt"));
  // The crash file is reported and removed at the next start: look now.
  std::vector<std::string> seen = everyLeak();
  EXPECT_TRUE(seen.empty()) << "after the crash:\n" << base::join(seen, "\n");
  // The matcher sees the secrets where they belong.
  std::string record = testutil::readAll(dir + "/state.json");
  EXPECT_FALSE(leaks("state.json", record).empty()) << record;

  {
    // The start after the fault reports it with the end of the journal,
    // sends the oldest queued report, and syncs again on request.
    EngineProcess e(home.path(), stubs, {"--engine"}, engineEnv);
    int port = e.waitPort();
    ASSERT_GT(port, 0) << testutil::readAll(home.file("engine.out"));
    ASSERT_TRUE(journalHas(e, "отчёт: прошлый сеанс оборвался")) << e.journal();
    size_t checks = env.svc.requests("/auth/session").size();
    EXPECT_EQ(api(port, "POST", "/api/refresh")["error"], "");
    EXPECT_GT(env.svc.requests("/auth/session").size(), checks);
    EXPECT_TRUE(testutil::eventually([&] { return env.svc.requests("/diag").size() >= 2; }, 30s)) << e.journal();
    EXPECT_TRUE(testutil::eventually(
        [&] { return base::contains(testutil::readAll(dir + "/diag-queue.jsonl"), "прошлый сеанс оборвался"); }));
    api(port, "POST", "/api/quit");
    ASSERT_TRUE(e.proc().waitFor(10s));
  }

  seen = everyLeak();
  EXPECT_TRUE(seen.empty()) << "at the end:\n" << base::join(seen, "\n");
  EXPECT_TRUE(testutil::exists(dir + "/journal.txt.prev"));
  EXPECT_TRUE(testutil::exists(dir + "/config.json"));
  EXPECT_EQ(testutil::modeBits(dir + "/state.json"), 0600);
  EXPECT_EQ(testutil::modeBits(dir + "/config.json"), 0600);
  // What the service received: the reports carry no secret either.
  std::vector<doubles::Recorded> sent = env.svc.requests("/diag");
  ASSERT_GE(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i)
    for (auto& l : leaks(base::format("report %d", i + 1), sent[i].body)) ADD_FAILURE() << l << "\n" << sent[i].body;
}
