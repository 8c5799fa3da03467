/*
 * Puts a running engine against a service double that misbehaves in a chosen way, and measures how
 * the engine copes. The rig first brings the engine to a known stored record through a calm
 * refresh. Each run then resets the double, scripts answers that differ from that record, turns on
 * the misbehaviour and starts one refresh or code check. While that action runs on a second
 * thread, the first keeps polling the engine's state and notes response times, the busy text and
 * memory. The stored record can be read back through recordNow to see whether anything got in.
 */
#include "testutil/hostile.h"

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "platform/files.h"
#include "testutil/flood.h"

namespace testutil {

namespace {

using Clock = std::chrono::steady_clock;
using nerio::doubles::Answer;
using nerio::doubles::Hostile;
namespace base = nerio::base;

// The stored key belongs to the record the engine starts with; the tempting one appears only in
// answers that would replace it. Keeping them different makes an accepted answer visible in the
// record.
const std::string kStoredKey = "5a1d6c3e-0b2f-4e8a-9c7d-1f2e3a4b5c6d";
const std::string kTemptingKey = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b";
const std::string kLogin = "+79990001122";

// Texts the code checks in the table expect: this one where a host answered unusably or too
// slowly, the next where the certificate or the redirect rules the answer out.
const std::string kBadReply = "Сервер не ответил как надо. Попробуйте через минуту.";
const std::string kOffline = "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.";

// The product's limits of the exchanges that end through them: a code
// check gives up with its first host (the headers came, so that host's
// answer is the answer); a refresh walks the session check over four
// hosts (12 s each), waits for the four lists at once (10 s) and walks the
// subscription over four hosts (15 s each).
constexpr long kVerifyGiveUpMs = 20000;
// Adds up to 48,000 + 10,000 + 60,000 = 118,000 ms, the longest a refresh may need when every
// stage runs into its limit.
constexpr long kRefreshGiveUpMs = 4 * 12000 + 10000 + 4 * 15000;

// Uses the steady clock, so a change of the system time does not distort a measurement.
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string links(const std::string& key, int net, const char* tag) {
  std::string out;
  for (int i = 1; i <= 3; ++i)
    out += base::format("vless://%s@198.18.%d.%d:443?security=tls&type=ws&sni=s.test#%s-%d\n", key, net, i, tag, i);
  return out;
}

}  // namespace

// Built once, at the first call, and kept until the program ends, so callers may hold the
// reference. An empty path list applies the misbehaviour to the whole service. The certificate
// cases have no mode and rely on the wrong name alone. The last two cases touch only the signed
// lists, while session and subscription keep their stored answers.
const std::vector<HostileCase>& hostileCases() {
  static const std::vector<std::string> lists = {"/channels.json", "/app/channels.json"};
  static const std::vector<std::string> verify = {"/auth/verify"};
  using S = HostileStep;
  static const std::vector<HostileCase> cases = {
      {"garbage / code check", Hostile::Garbage, false, S::Verify, verify, 9, false, kBadReply, 0},
      {"garbage / refresh", Hostile::Garbage, false, S::Refresh, {}, 9, false, "", 0},
      {"2 MiB body / code check", Hostile::Huge, false, S::Verify, verify, 9, false, kBadReply, 0},
      {"2 MiB body / refresh", Hostile::Huge, false, S::Refresh, {}, 9, false, "", 0},
      {"endless body / code check", Hostile::Endless, false, S::Verify, verify, 9, false, kBadReply, 0},
      {"endless body / refresh", Hostile::Endless, false, S::Refresh, {}, 9, false, "", 0},
      {"held open / code check", Hostile::Held, false, S::Verify, verify, 9, false, kBadReply, kVerifyGiveUpMs},
      {"held open / refresh", Hostile::Held, false, S::Refresh, {}, 9, false, "", kRefreshGiveUpMs},
      {"byte a second / code check", Hostile::Drip, false, S::Verify, verify, 9, false, kBadReply, kVerifyGiveUpMs},
      {"byte a second / refresh", Hostile::Drip, false, S::Refresh, {}, 9, false, "", kRefreshGiveUpMs},
      {"other name's certificate / code check", Hostile::None, true, S::Verify, {}, 9, false, kOffline, 0},
      {"other name's certificate / refresh", Hostile::None, true, S::Refresh, {}, 9, false, "", 0},
      {"redirect to plain HTTP / code check", Hostile::PlainRedirect, false, S::Verify, verify, 9, false, kOffline, 0},
      {"redirect to plain HTTP / refresh", Hostile::PlainRedirect, false, S::Refresh, {}, 9, false, "", 0},
      {"list with a bad signature / refresh", Hostile::BadSignature, false, S::Refresh, lists, 9, true, "", 0},
      {"list older than the stored / refresh", Hostile::OlderList, false, S::Refresh, lists, 5, true, "", 0},
  };
  return cases;
}

// Sets up in a fixed order: the double, the settings and record files, the scripted answers, then
// the engine, which needs all of them when it starts. A double that fails, an engine that does not
// answer or an incomplete record leaves a text in error_ and ends the setup, so look at the error
// before calling run(). Failure to start the process at all throws from EngineProcess.
HostileRig::HostileRig(double timeScale) : timeScale_(timeScale) {
  env_ = std::make_unique<nerio::doubles::ServiceEnv>();
  if (!env_->ok()) {
    error_ = "service double: " + env_->error();
    return;
  }
  home_ = std::make_unique<TempDir>();
  bin_ = std::make_unique<StubBin>();
  // Starts from this process's settings, which the double may have been entered in, and changes
  // only the time scale.
  base::Json settings = nerio::doubles::settingsFileJson(base::settings());
  settings["acctTimeScale"] = timeScale;
  writeAll(home_->file("settings.json"), base::dumpJson(settings));
  // Signed in by a code earlier; synced just now, so the engine's own
  // loop leaves the account alone for an hour.
  (void)nerio::platform::mkdirAll(home_->path() + "/Nerio");  // what fails here shows in the writes into it
  // The server list is empty and no list version is given, so what the record holds of these later
  // came from the refresh below.
  writeAll(home_->path() + "/Nerio/state.json",
           base::dumpJson(base::Json{{"key", kStoredKey},
                                     {"token", "token-1"},
                                     {"login", kLogin},
                                     {"expire", 0},
                                     {"nodes", base::Json::array()},
                                     {"selected", 0},
                                     {"syncedAt", base::unixSeconds(std::chrono::system_clock::now())}}));
  scriptStored();
  engine_ =
      std::make_unique<EngineProcess>(home_->path(), *bin_, std::vector<std::string>{"--engine"},
                                      std::vector<std::pair<std::string, std::string>>{
                                          {"NERIO_SETTINGS", home_->file("settings.json")}, {"NERIO_NO_TUN", "1"}});
  port_ = engine_->waitPort();
  if (port_ == 0) {
    error_ = "the engine did not answer: " + readAll(home_->file("engine.out"));
    return;
  }
  // The record is stored the way the engine stores it: by a calm refresh
  // (again when a busy machine let every host's short time-out pass).
  auto whole = [this] {
    // Complete means list version 5 and three subscription entries, the very values scriptStored
    // hands out. Change them together.
    if (!stored_.is_object() || stored_.value("listVer", 0) != 5) return false;
    auto sub = stored_.find("sub");
    return sub != stored_.end() && sub->is_array() && sub->size() == 3;
  };
  base::HttpResponse r;
  // At most three refreshes, and none after the record is complete.
  for (int i = 0; i < 3 && !whole(); ++i) {
    r = apiCall(port_, "POST", "/api/refresh", "", std::chrono::seconds(60));
    stored_ = recordNow();
  }
  if (!whole()) error_ = "the first refresh stored no record: " + r.body + " / " + base::dumpJson(stored_);
}

HostileRig::~HostileRig() = default;

// Signs a list with two templates. The stored kind uses 198.18.8.x and the tempting kind
// 198.18.10.x, so the address alone tells which list the engine took. The signature comes from the
// double and covers the finished text, including the version. "__KEY__" stays in the text as it
// is.
std::string HostileRig::signedList(int version, bool tempting) const {
  std::string templates;
  for (int i = 1; i <= 2; ++i)
    templates += base::format("%s\"vless://__KEY__@198.18.%d.%d:443?type=tcp&security=tls&sni=s.test#%s-%d\"",
                              i > 1 ? "," : "", tempting ? 10 : 8, i, tempting ? "Новый" : "Список", i);
  return env_->svc.sign(
      base::format(R"({"version":%d,"templates":[%s],"settings":{"reserveNodes":[]}})", version, templates));
}

// Answers that agree with the stored record: the same key and login, the same three servers and
// list version 5. A refresh against them should find nothing new. The code check is refused here,
// so a sign-in cannot succeed by the calm script.
void HostileRig::scriptStored() {
  auto& svc = env_->svc;
  svc.on("", "/auth/request", Answer(200, "{}"));
  svc.on("", "/auth/verify", Answer(400, R"({"error":"bad_code"})"));
  svc.on("", "/auth/session", Answer(200, base::dumpJson(base::Json{{"key", kStoredKey}, {"login", kLogin}})));
  svc.on("", "/sub", Answer(200, links(kStoredKey, 7, "Хранимый")).type("text/plain"));
  svc.on("", "/channels.json", Answer(200, signedList(5, false)));
  svc.on("", "/app/channels.json", Answer(200, signedList(5, false)));
  svc.on("", "/diag", Answer(200, "{}"));
}

// Well-formed answers that differ from the record in key, login, expiry, servers and list version
// 9. If the engine took one despite the misbehaviour, the record would change. The replies to a
// code request and to diagnostics are not touched.
void HostileRig::scriptTempting() {
  auto& svc = env_->svc;
  const int64_t expire = 2000000000;
  svc.on(
      "", "/auth/verify",
      Answer(200,
             base::dumpJson(base::Json{
                 {"token", "token-2"}, {"key", kTemptingKey}, {"login", "other@nerio.test"}, {"expire_ts", expire}})));
  svc.on("", "/auth/session",
         Answer(200, base::dumpJson(
                         base::Json{{"key", kTemptingKey}, {"login", "other@nerio.test"}, {"expire_ts", expire}})));
  svc.on("", "/sub",
         Answer(200, links(kTemptingKey, 9, "Чужой"))
             .type("text/plain")
             .header("Subscription-Userinfo", base::format("upload=0; expire=%d", expire)));
  svc.on("", "/channels.json", Answer(200, signedList(9, true)));
  svc.on("", "/app/channels.json", Answer(200, signedList(9, true)));
}

base::Json HostileRig::recordNow() const {
  base::Json j = base::parseJson(readAll(home_->path() + "/Nerio/state.json"));
  // The time of the last sync may move without any other change, so it is left out to keep two
  // readings comparable.
  if (j.is_object()) j.erase("syncedAt");
  return j;
}

// Counts the servers in the record saved at setup, not in the one now on disk; a missing or odd
// "nodes" gives 0.
size_t HostileRig::storedServers() const {
  auto it = stored_.find("nodes");
  return it != stored_.end() && it->is_array() ? it->size() : 0;
}

// The order matters: the double is calmed and scripted first, a code is requested while it still
// answers properly, and only then does it turn hostile. Otherwise a code check could fail at the
// request and never reach the step under test.
HostileExchange HostileRig::run(const HostileCase& c, std::chrono::milliseconds pollEvery,
                                std::chrono::milliseconds pollDeadline) {
  HostileExchange x;
  auto& svc = env_->svc;
  svc.calm();
  scriptStored();
  // The lists carry tempting content under the case's own version: 9 for the bad signature, 5 for
  // the older list. All else still matches the record, so only the lists could change it.
  if (c.onlyLists) {
    for (const char* p : {"/channels.json", "/app/channels.json"})
      svc.on("", p, Answer(200, signedList(c.listVersion, true)));
  } else {
    scriptTempting();
  }
  std::string path = "/api/refresh", body;
  if (c.step == HostileStep::Verify) {
    // A code asked for while the server was still calm.
    apiCall(port_, "POST", "/api/login/request", base::dumpJson(base::Json{{"login", "+7 (999) 000-11-22"}}));
    path = "/api/login/verify";
    body = base::dumpJson(base::Json{{"code", "123456"}});
  }
  if (c.wrongName) svc.wrongName("", true);
  // With no paths and no mode, as in the certificate cases, there is nothing to turn on here.
  if (c.paths.empty()) {
    if (c.mode != Hostile::None) svc.hostile("", "", c.mode);
  } else {
    for (const auto& p : c.paths) svc.hostile("", p, c.mode);
  }

  const long pid = engine_->proc().pid();
  // Read before the action starts, so the peak can be compared with the memory at rest.
  x.rssBeforeKb = x.rssPeakKb = residentKb(pid);
  std::atomic<bool> done{false};
  base::HttpResponse answer;
  auto t0 = Clock::now();
  std::thread action([&] {
    // Long enough for the product's own limits, when a run asks for them.
    answer = apiCall(port_, "POST", path, body, std::chrono::seconds(200));
    x.tookMs = msSince(t0);
    // Set last, after the answer and the time are stored. The polling thread reads neither of them
    // until it has joined this one.
    done = true;
  });
  // The check comes at the end, so even an action that finishes at once is polled at least once.
  do {
    auto p0 = Clock::now();
    auto r = apiCall(port_, "GET", "/api/state", "", pollDeadline);
    // Failed polls count here too, so a poll that ran into its deadline shows up in the times.
    x.pollMs.push_back(msSince(p0));
    if (r.code != 200) {
      ++x.failedPolls;
    } else if (std::string busy = base::stringMember(base::parseJson(r.body), "busy"); !busy.empty()) {
      // Keeps the latest busy text that was not empty; an idle state does not erase it.
      x.busySeen = busy;
    }
    x.rssPeakKb = std::max(x.rssPeakKb, residentKb(pid));
    // Measured from the start of the poll: with an interval of 100 ms, a poll that took 30 ms is
    // followed by a pause of 70. One that took longer is followed at once by the next.
    std::this_thread::sleep_until(p0 + pollEvery);
  } while (!done);
  action.join();
  // Leaves the double calm, so the misbehaviour does not reach into whatever the test does next.
  svc.calm();
  x.answered = answer.code == 200;
  x.answer = base::parseJson(answer.body);
  return x;
}

}  // namespace testutil
