// "state.json" on arbitrary bytes, read in memory and by the engine's own
// loading from a file. Nothing crashes; the saved form always has "key",
// "expire", "nodes" and "selected", holds no raw <, > or &, reads back to
// the same record and saves again to the same text; loading drops retired
// servers and nothing else, keeps the selection inside the list, rebuilds
// the list of a key that has none, and never writes the file.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "chans/channels.h"
#include "engine/app.h"
#include "engine/state.h"
#include "platform/env.h"
#include "platform/files.h"

using nerio::fuzz::check;
using nerio::engine::State;
namespace np = nerio::platform;

namespace {

// One data folder for the process, removed at its end; each input is
// written into it as "state.json" and loaded by one engine object.
struct Engine {
  std::string dir;
  nerio::engine::App* app = nullptr;
  Engine() {
    dir = np::joinPath(np::tempDir(), "nerio-state-fuzz-" + std::to_string(getpid()));
    check(!np::mkdirAll(dir));
    app = new nerio::engine::App(dir, np::joinPath(dir, "xray"), false);
  }
  // Best effort at the process's end: a folder left in the temporary folder harms no later run.
  ~Engine() { (void)np::removeAll(dir); }
  State loaded() {
    nerio::base::MutexLock l(app->mu);
    return app->stateLocked();
  }
};

bool noRetired(const std::vector<nerio::chans::Node>& nodes) {
  for (const auto& n : nodes)
    if (nerio::chans::isRetired(n.Host)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine engine;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  State s = nerio::engine::stateFromJson(text);
  std::string saved = nerio::base::dumpJson(nerio::engine::stateToJson(s), 2);
  nerio::base::OrderedJson j = nerio::base::parseOrderedJson(saved);
  check(j.is_object());
  for (const char* key : {"key", "expire", "nodes", "selected"}) check(j.contains(key));
  check(saved.find_first_of("<>&") == std::string::npos);
  State back = nerio::engine::stateFromJson(saved);
  check(back == s);
  check(nerio::base::dumpJson(nerio::engine::stateToJson(back), 2) == saved);

  std::string path = np::joinPath(engine.dir, "state.json");
  check(!np::writeFile(path, std::string(text)));
  engine.app->load();
  check(!np::fileExists(path + ".tmp"));
  const State got = engine.loaded();
  check(noRetired(got.Nodes) && noRetired(got.Sub));
  check(got.Sub == nerio::chans::DropRetired(s.Sub));
  std::vector<nerio::chans::Node> kept = nerio::chans::DropRetired(s.Nodes);
  if (!kept.empty() || got.Key.empty()) check(got.Nodes == kept);
  if (nerio::engine::isKey(got.Key)) check(!got.Nodes.empty());
  check(got.Nodes.empty() ? got.Selected == 0 : got.Selected >= 0 && got.Selected < int64_t(got.Nodes.size()));
  if (got.Selected != s.Selected) check(s.Selected < 0 || s.Selected >= int64_t(kept.size()) || kept.empty());
  // Everything else is the file's.
  State rest = got;
  rest.Nodes = s.Nodes;
  rest.Sub = s.Sub;
  rest.Selected = s.Selected;
  check(rest == s);
  return 0;
}
