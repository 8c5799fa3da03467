#include "engine/launcher.h"

#include <thread>

#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/filename.h"
#include "engine/lifetime.h"
#include "engine/service.h"
#include "engine/window.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/shell.h"

namespace nerio::engine {

namespace {

std::string local(int port, const char* path) { return base::format("http://127.0.0.1:%d%s", port, path); }

base::Result<base::HttpResponse> loopback(const std::string& method, const std::string& url,
                                          std::optional<std::string> body, std::chrono::milliseconds timeout) {
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = timeout;
  req.body = std::move(body);
  // Tested on req.body because the argument has been moved from; requests without a body go
  // without the header.
  if (req.body) req.headers.push_back("Content-Type: application/json");
  return base::httpDo(req);
}

// An answer alone is not enough: another program may be listening on the port, so the body must
// carry a non-empty "version".
bool versionIn(const base::Result<base::HttpResponse>& r) {
  if (r.err) return false;
  base::Json j = base::parseJson(r.val.body);
  return !base::stringMember(j, "version").empty();
}

}  // namespace

std::string userDir() { return platform::joinPath(platform::userDataBase(), filename::kDataFolder); }

std::string serviceDir() {
  std::string base = platform::serviceDataBase();
  if (base.empty()) return userDir();
  return platform::joinPath(base, filename::kDataFolder);
}

std::string corePath(const std::string& dir) {
  std::string self = platform::selfExePath();
  if (!self.empty()) {
    std::string beside = platform::joinPath(platform::dirName(self), platform::coreFileName());
    if (platform::fileExists(beside)) return beside;
  }
  // Returned without a look at the disk, so the caller may get a path where no file exists.
  return platform::joinPath(dir, platform::coreFileName());
}

bool apiAlive(int port) {
  return versionIn(loopback("GET", local(port, "/api/state"), std::nullopt, std::chrono::seconds(2)));
}

int runningPort(const std::string& dir) {
  auto r = platform::readFile(filename::portPath(dir), 64);
  if (r.err) return 0;
  long long port = 0;
  // The text "8080" with a line break after it gives 8080; "0", "70000" or anything that is not a
  // number gives 0.
  if (!base::parseInt64(base::trim(r.val), port) || port <= 0 || port > 65535) return 0;
  // The file can outlive the engine that wrote it, so the port counts only when the API answers
  // there.
  return apiAlive(static_cast<int>(port)) ? static_cast<int>(port) : 0;
}

// Each early return leaves "state.json" where it is, so a later start can try again.
void migrateKey(const std::string& dir) {
  std::string path = filename::statePath(dir);
  auto file = platform::readFile(path);
  if (file.err) return;
  std::string key = base::stringMember(base::parseJson(file.val), "key");
  if (key.empty()) return;
  auto st = loopback("GET", local(kServicePort, "/api/state"), std::nullopt, std::chrono::seconds(3));
  if (st.err) return;
  base::Json sj = base::parseJson(st.val.body);
  // A service that already has a key keeps it, and the user's file is neither sent nor moved.
  if (sj.is_object() && sj.contains("hasKey") && sj["hasKey"].is_boolean() && sj["hasKey"].get<bool>()) return;
  auto act = loopback("POST", local(kServicePort, "/api/activate"), base::dumpJson(base::Json{{"key", key}}),
                      std::chrono::seconds(3));
  if (act.err) return;
  // Best effort: the service holds the key now, so a file left here is
  // never offered again.
  (void)platform::renameReplace(path, platform::joinPath(dir, "state.json.перенесён-в-службу"));
}

bool windowSeen(int port, base::TimePoint since, std::chrono::milliseconds limit, base::Clock& clock) {
  // The wait is a duration; `since` is a stamp, compared with the engine's
  // own stamp of the page's drawing, the one time both processes share.
  const base::SteadyPoint deadline = clock.steady() + limit;
  int64_t sinceMs = base::unixMillis(since);
  // The deadline is looked at only between rounds, so the last request and its pause can run past
  // `limit`.
  while (clock.steady() < deadline) {
    auto r = loopback("GET", local(port, "/api/uiseen"), std::nullopt, std::chrono::seconds(2));
    if (!r.err) {
      base::Json j = base::parseJson(r.val.body);
      // A stamp older than `since` belongs to an earlier drawing, so the wait goes on. The type
      // checks come first because reading a missing or non-numeric member would fail.
      if (j.is_object() && j.contains("at") && j["at"].is_number() && j["at"].get<double>() >= sinceMs) return true;
    }
    clock.sleep(std::chrono::milliseconds(700));
  }
  return false;
}

void uiEvent(int port, const std::string& text) {
  // A note for the engine's journal; an engine that does not take it loses
  // only the note.
  (void)loopback("POST", local(port, "/api/uievent"), base::dumpJson(base::Json{{"event", text}}), std::chrono::seconds(3));
}

void showWindow(Env& env, int port) {
  std::string url = base::format("http://127.0.0.1:%d/", port);
  // Taken before the window opens, so that even a page drawn at once has a later stamp.
  auto t1 = std::chrono::system_clock::now();
  openWindowN(env, url, 1);
  if (windowSeen(port, t1, std::chrono::seconds(15))) return;
  uiEvent(port, "окно не отрисовалось — открываю заново");
  terminateWindowProcess();
  // A fresh stamp keeps a drawing made by the first window before this moment from counting for
  // the second.
  auto t2 = std::chrono::system_clock::now();
  openWindowN(env, url, 2);
  if (windowSeen(port, t2, std::chrono::seconds(15))) return;
  uiEvent(port, "окно не отрисовалось и во второй раз — открываю во вкладке браузера");
  terminateWindowProcess();
  openExternal(env, url);
}

bool relaunchElevated(Env& env, const std::string& dir, const std::string& core, bool tunOff,
                      const std::vector<std::string>& args) {
  if (tunOff || env.isAdmin()) return false;
  // A copy started with this flag never asks again, so one that still lacks admin rights cannot
  // relaunch itself in a loop.
  for (const auto& a : args)
    if (a == "--elevated") return false;
  if (env.adapterForbidden()) return false;
  if (!env.tunDriverPresent(platform::dirName(core))) return false;
  std::string self = platform::selfExePath();
  if (self.empty()) return false;
  // By the Windows shell's convention a result above 32 means the program was started; lower
  // values are errors. The quotes keep a folder with spaces in one argument.
  return env.shellRunAs(self, "--elevated \"--dir=" + dir + "\"", 1) > 32;
}

void launcher(const std::vector<std::string>& args, Env& env) {
  std::string dir = userDir();
  // The engine, should this copy become it, makes the folder again and
  // journals what it cannot write; the window needs none of it.
  (void)platform::mkdirAll(dir);
  if (apiAlive(kServicePort)) {
    migrateKey(dir);
    showWindow(env, kServicePort);
    return;
  }
  if (serviceInstalled()) {
    // A refused start shows as the API's silence below, and then the
    // engine runs here instead.
    (void)startServiceElevated();
    // Twenty rounds of a half-second pause and one API check: a service that stays silent costs at
    // least 10 seconds before the next choice is tried.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (apiAlive(kServicePort)) {
        migrateKey(dir);
        showWindow(env, kServicePort);
        return;
      }
    }
  }
  if (int p = runningPort(dir); p > 0) {
    openWindowN(env, base::format("http://127.0.0.1:%d/", p), 1);
    return;
  }
  // Read from the saved state, as no engine is loaded in this process yet.
  const bool tunOff = loadState(dir).TunOff;
  // Once an elevated copy has started, going on would run a second engine on the same folder.
  if (relaunchElevated(env, dir, corePath(dir), tunOff, args)) return;
  // Port 0 lets the system choose one, and the null `stop` suits a user-mode engine; the call
  // returns when the engine ends.
  runEngine(dir, 0, false, nullptr, env);
}

}  // namespace nerio::engine
