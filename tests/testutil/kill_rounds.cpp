/*
 * Repeats a start, drive and kill cycle on one temporary home folder, so each engine begins with
 * whatever the previous kill left behind. The record is read straight from disk before the start
 * and after the kill, while a second thread posts actions that make the engine save. These two
 * readings, together with the set of keys sent so far, decide which counter goes up. A bad record
 * is noted and the rounds go on, but an engine that does not answer ends the run with the results
 * gathered until then.
 */
#include "testutil/kill_rounds.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/settings.h"
#include "doubles/core/loopback.h"
#include "doubles/service/service_env.h"
#include "platform/files.h"
#include "testutil/engine_proc.h"

namespace testutil {

namespace {

using namespace std::chrono_literals;
namespace base = nerio::base;
namespace doubles = nerio::doubles;
namespace platform = nerio::platform;

// Twelve zero-padded digits keep the UUID shape: 17 ends in "-000000000017". That makes 36
// characters, which fit the buffer with the closing null.
std::string keyOf(int n) {
  char key[40];
  std::snprintf(key, sizeof key, "00000000-0000-4000-8000-%012d", n);
  return key;
}

// The record on disk: its key, or why it is not a whole record.
struct OnDisk {
  bool present = false;
  bool whole = false;
  std::string key;
  std::string why;
};

// Gives one of three outcomes: a read error of any kind leaves `present` false, content without a
// string "key" and an array "nodes" is present but not whole and gets a `why`, and the rest is
// whole. The fields inside the nodes are not checked.
OnDisk readRecord(const std::string& dir) {
  OnDisk d;
  auto r = platform::readFile(dir + "/state.json");
  if (r.err) return d;
  d.present = true;
  base::Json j = base::parseJson(r.val);
  if (!j.is_object() || !j.contains("key") || !j["key"].is_string() || !j.contains("nodes") ||
      !j["nodes"].is_array()) {
    d.why = base::format("%d bytes: %s", r.val.size(), r.val.substr(0, 80));
    return d;
  }
  d.whole = true;
  d.key = j["key"].get<std::string>();
  return d;
}

}  // namespace

KillRounds killRounds(int rounds, unsigned seed, const std::function<void(int)>& progress) {
  KillRounds out;
  doubles::ServiceEnv env;
  if (!env.ok()) {
    out.faults.push_back("service stand-in: " + env.error());
    return out;
  }
  // A list of a hundred servers for any key, so each sync writes a record
  // of some size.
  std::string list;
  for (int i = 0; i < 100; ++i)
    list += base::format("vless://%s@198.18.%d.%d:443?security=tls&type=ws#Сервер-%d\n", keyOf(1), i / 200,
                         i % 200 + 1, i);
  env.svc.on("", "/sub", doubles::Answer(200, list));
  const base::Settings& s = base::settings();
  TempDir home;
  // The core's download is refused at once, so a connect fails fast and the
  // drive goes on saving.
  int refused = doubles::freePort();
  base::Json settings = doubles::settingsFileJson(s);
  settings["coreURL"] = base::format("http://127.0.0.1:%d/xray", refused);
  writeAll(home.file("settings.json"), base::dumpJson(settings));
  StubBin bin;
  std::string dir = home.path() + "/Nerio";
  std::mt19937 gen(seed);
  // The empty key counts as sent, so a whole record with no key in it is not reported as lost.
  std::set<std::string> sent = {""};
  int nextKey = 1;
  bool everWritten = false;

  for (int round = 1; round <= rounds; ++round) {
    if (progress && round % 10 == 0) progress(round);
    OnDisk before = readRecord(dir);
    EngineProcess e(home.path(), bin, {"--engine"},
                    {{"NERIO_SETTINGS", home.file("settings.json")}, {"NERIO_NO_TUN", "1"}});
    int port = e.waitPort(10s);
    if (port == 0) {
      out.faults.push_back(base::format("round %d: the engine did not answer", round));
      break;
    }
    // The start took the record on disk, not a left-over ".tmp".
    base::Json st = base::parseJson(apiCall(port, "GET", "/api/state").body);
    std::string loaded = st.is_object() && st["key"].is_string() ? st["key"].get<std::string>() : "?";
    // Only a whole record gives something to compare with, so the first round on an empty folder
    // passes. An answer without a string key loads as "?", which matches no key sent here.
    if (before.whole && loaded != before.key) {
      ++out.tmpTaken;
      out.faults.push_back(base::format("round %d: started with key \"%s\", the file holds \"%s\"", round, loaded,
                                        before.key));
    }

    std::atomic<bool> stop{false};
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) keys.push_back(keyOf(nextKey++));
    // The keys are noted before the drive starts, so none can reach the disk while still unknown
    // to the check below. Round 1 uses keys 1 to 3, round 2 uses 4 to 6.
    sent.insert(keys.begin(), keys.end());
    std::thread drive([&] {
      for (size_t i = 0; !stop; ++i) {
        // A start with a key syncs first; an action asked meanwhile would
        // only be turned away.
        base::Json now = base::parseJson(apiCall(port, "GET", "/api/state").body);
        if (now.is_object() && now["busy"].is_string() && !now["busy"].get<std::string>().empty()) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        apiCall(port, "POST", "/api/activate", base::dumpJson(base::Json{{"key", keys[i % keys.size()]}}));
        if (stop) break;
        apiCall(port, "POST", "/api/disconnect");
        if (stop) break;
        apiCall(port, "POST", "/api/refresh");
      }
    });
    // The seed fixes the sequence of delays, 5 to 500 ms inclusive, but not where in its work the
    // engine is hit.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 500)(gen)));
    // The kill comes before the flag, so the engine dies with the drive still sending. The join
    // has to come before the end of the round, because the thread holds `keys`, `port` and `stop`
    // by reference.
    e.kill();
    stop = true;
    drive.join();

    OnDisk after = readRecord(dir);
    // Remembered across rounds: a missing file is no fault until some round has left one behind.
    everWritten |= after.present;
    if (after.present && !after.whole) {
      ++out.corrupt;
      out.faults.push_back(base::format("round %d: state.json is not a whole record: %s", round, after.why));
    } else if (!after.present && everWritten) {
      ++out.lost;
      out.faults.push_back(base::format("round %d: state.json is gone", round));
    } else if (after.whole && !sent.count(after.key)) {
      ++out.lost;
      out.faults.push_back(base::format("round %d: state.json holds a key never sent: %s", round, after.key));
    }
    // Counts the first whole record and each change of key; a save that kept the same key does not
    // show here.
    if (after.whole && (!before.whole || after.key != before.key)) ++out.saved;
    ++out.rounds;
  }
  return out;
}

}  // namespace testutil
