// The local API's routes called directly with arbitrary request bodies: the
// first byte picks the route, the second the stored account (key, login,
// expiry, refusal), the rest is the body (or the User-Agent, or the link to
// open). The service has no hosts here, so a route that asks it fails at
// once without a socket, and links are never opened. A valid key meets the
// guard of an action already running and is dropped; a window event that
// would be reported, and the routes that connect, sync or sign out, are not
// called.
//
// Nothing crashes; every JSON answer is one object that ends in a line
// break and holds no raw <, > or &; a state answer has every member in its
// order and shows the engine's own texts; a refused body sets its own
// error and changes nothing else; no route changes the stored record.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acct/signin.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/strings.h"
#include "check.h"
#include "engine/api.h"
#include "engine/app.h"
#include "engine/state.h"

using nerio::fuzz::check;
namespace engine = nerio::engine;
namespace base = nerio::base;

namespace {

const std::string kPending = "+79990000000";

// A fresh engine object for each input, nothing shown yet.
std::unique_ptr<engine::App> freshApp() {
  static const bool settled = [] {
    base::Settings s = base::settings();
    s.apiHosts.clear();
    s.telegramPrefix.clear();
    s.sitePrefix.clear();
    base::setSettings(s);
    return true;
  }();
  (void)settled;
  // A folder that does not exist: should a route try to write, it cannot.
  return std::make_unique<engine::App>("/nonexistent/nerio-api-fuzz", "/nonexistent/nerio-api-fuzz/xray", false);
}

engine::State fixture(uint8_t pick) {
  static const int64_t kExpire[] = {0, -1, 1, 1'700'000'000, 4'102'444'800, INT64_MAX, INT64_MIN, 9'300'000'000};
  engine::State st;
  st.Key = pick & 8 ? "00000000-0000-4000-8000-000000000000" : "";
  st.Login = pick & 16 ? "user@example.com" : "";
  st.Expire = kExpire[pick % 8];
  st.Rejected = pick & 32;
  return st;
}

// A JSON answer as writeJSON makes it.
base::OrderedJson jsonBody(const engine::Reply& r) {
  check(r.status == 200 && r.contentType == "application/json; charset=utf-8");
  check(!r.body.empty() && r.body.back() == '\n');
  check(r.body.find_first_of("<>&") == std::string::npos);
  base::OrderedJson j = base::parseOrderedJson(r.body);
  check(j.is_object());
  return j;
}

// A state answer, against the engine object it was taken from.
void checkState(const engine::Reply& r, engine::App& app) {
  base::OrderedJson j = jsonBody(r);
  static const std::vector<std::string> kKeys = {
      "hasKey", "key",     "login", "step",    "pending", "connected", "busy",   "error",  "note",     "node",
      "expire", "daysLeft", "expired", "servers", "version", "botUrl",   "buyUrl", "siteBuy", "inviteUrl"};
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  check(keys == kKeys);
  const engine::Status st = app.status();
  check(j["busy"] == st.busy && j["error"] == st.lastErr && j["pending"] == st.pendingLogin);
  check(j["step"] == (st.pendingLogin.empty() ? "" : "code"));
  base::MutexLock l(app.mu);
  check(j["hasKey"] == !app.stateLocked().Key.empty() && j["key"] == app.stateLocked().Key);
  check(j["daysLeft"].is_number_integer() && j["daysLeft"].get<int64_t>() >= 0);
  if (app.stateLocked().Expire <= 0) check(j["daysLeft"] == 0 && j["expired"] == app.stateLocked().Rejected);
  if (app.stateLocked().Rejected) check(j["expired"] == true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::unique_ptr<engine::App> fresh = freshApp();
  engine::App& app = *fresh;
  const engine::State before = fixture(data[1]);
  {
    base::MutexLock l(app.mu);
    app.stateLocked() = before;
  }
  engine::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto errorNow = [&] { return app.status().lastErr; };

  switch (data[0] % 10) {
    case 0: {  // a code for a login
      req.path = "/api/login/request";
      engine::Reply r = app.route(req);
      checkState(r, app);
      bool sendable = nerio::acct::LooksLikeLogin(engine::bodyText(req.body, "login"));
      check(errorNow() == (sendable ? nerio::acct::ErrOffline.str()
                                    : "Введите номер телефона (+7…) или почту, на которые оформлен доступ."));
      break;
    }
    case 1:
    case 2: {  // a code, with no login waiting for one, or with one
      bool waiting = data[0] % 10 == 2;
      if (waiting) app.pendingLoginForTesting(kPending);
      req.path = "/api/login/verify";
      engine::Reply r = app.route(req);
      checkState(r, app);
      check(errorNow() == (waiting ? nerio::acct::ErrOffline.str() : "Сначала введите номер или почту."));
      check(app.status().pendingLogin == (waiting ? kPending : ""));
      break;
    }
    case 3: {  // a key
      req.path = "/api/activate";
      std::string key = engine::normalizeKey(engine::bodyText(req.body, "key"));
      if (!key.empty()) {
        check(engine::isKey(key) && base::toLowerAscii(key) == key);
        // Activation would sign in and connect: with another action running
        // the guard answers the state and drops it.
        base::MutexLock l(app.mu);
        (void)app.beginActionLocked(engine::Action::Connect, "Подключаемся…");
      }
      engine::Reply r = app.route(req);
      checkState(r, app);
      check(errorNow() == (key.empty() ? "Ключ выглядит неверно. Проверьте, что скопировали его целиком." : ""));
      break;
    }
    case 4: {  // a window event; one that would be reported is left alone
      req.path = "/api/uievent";
      std::string ev = engine::bodyText(req.body, "event");
      if (base::startsWith(ev, "окно ") && ev.size() < 200) break;
      base::OrderedJson j = jsonBody(app.route(req));
      check(j == base::OrderedJson{{"ok", true}});
      break;
    }
    case 5:
      req.path = "/api/login/back";
      checkState(app.route(req), app);
      break;
    case 6: {  // the state, the body standing for the User-Agent
      req.path = "/api/state";
      req.userAgent = req.body;
      checkState(app.route(req), app);
      bool browser = base::contains(req.userAgent, "Chrome/") || base::contains(req.userAgent, "Edg/") ||
                     base::contains(req.userAgent, "Firefox/");
      check((app.status().uiSeen != base::TimePoint{}) == browser);
      break;
    }
    case 7: {
      req.path = "/api/uiseen";
      base::OrderedJson j = jsonBody(app.route(req));
      check(j.size() == 1 && j["at"].is_number_integer());
      break;
    }
    case 8: {  // a link to open
      req.path = "/api/open";
      req.query["url"] = req.body;
      engine::Reply r = app.route(req);
      check(r.status == 204 && r.body.empty());
      break;
    }
    default: {
      req.path = "/api/" + req.body;
      if (req.path == "/api/connect" || req.path == "/api/refresh" || req.path == "/api/remove" ||
          req.path == "/api/quit" || req.path == "/api/disconnect")
        break;
      engine::Reply r = app.route(req);
      check(r.status == 200 || r.status == 204 || r.status == 404);
      break;
    }
  }
  base::MutexLock l(app.mu);
  check(app.stateLocked() == before);
  return 0;
}
