// The engine's own memory where it matters: an engine process idle, and
// connected through the stand-in core with 1,000 servers in its list, the
// watch loop and the traffic observer running; then an engine connected
// through the real core (with its data files, as installed) to a real
// Xray server, the engine and its core side by side. Prints resident and
// private memory (Private_Clean + Private_Dirty: the pages no other
// process shares) and threads. Goals: idle private <= 4 MB, connected
// private <= 8 MB. The engine takes the core's fixed ports: run it under
// `flock -o /tmp/nerio-ports.lock`, or alone in a network namespace.
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "doubles/xray/xray_server.h"
#include "engine/state.h"
#include "platform/files.h"
#include "testutil/channel.h"
#include "testutil/cores.h"
#include "testutil/engine_proc.h"
#include "testutil/flood.h"

using namespace nerio;

namespace {

void figures(const char* when, long pid) {
  std::printf("%-44s resident %5.1f MB, private %5.1f MB, threads %d\n", when, testutil::residentKb(pid) / 1024.0,
              testutil::privateKb(pid) / 1024.0, testutil::threadCount(pid));
}

// An engine connected through the real core to a real server, traffic
// going through now and then; the engine and the core side by side.
int realCore(const doubles::PageServer& page) {
  auto server = doubles::VlessServer::start({.host = "127.0.0.4", .uuid = "00000000-0000-4000-8000-000000000001",
                                             .transport = doubles::Transport::Raw,
                                             .security = doubles::Security::Reality,
                                             .flow = "xtls-rprx-vision"});
  if (!server.ok()) return std::fprintf(stderr, "VLESS server: %s\n", server.err.str().c_str()), 1;
  engine::State st;
  st.Key = "00000000-0000-4000-8000-000000000001";
  st.Nodes = {server.val->node("Nerio-Reality")};
  st.SyncedAt = base::unixSeconds(std::chrono::system_clock::now());
  testutil::TempDir home;
  if (base::Error e = platform::mkdirAll(home.path() + "/Nerio"))
    return std::fprintf(stderr, "data folder: %s\n", e.str().c_str()), 1;
  testutil::writeAll(home.path() + "/Nerio/state.json", base::dumpJson(engine::stateToJson(st), 2));
  testutil::installXrayCore(home.path() + "/Nerio/xray", true);
  testutil::writeAll(home.file("settings.json"),
                     base::dumpJson(base::Json{{"probeURLs", {page.url("/page"), page.url("/page")}}}));
  testutil::StubBin stubs;
  testutil::EngineProcess e(home.path(), stubs, {"--engine"},
                            {{"NERIO_SETTINGS", home.file("settings.json")}, {"NERIO_NO_TUN", "1"}});
  int port = e.waitPort();
  if (port == 0) return std::fprintf(stderr, "the engine did not start\n"), 1;
  base::Json s = base::parseJson(testutil::apiCall(port, "POST", "/api/connect", "", std::chrono::seconds(60)).body);
  if (!s.is_object() || s["connected"] != true) {
    std::fprintf(stderr, "not connected: %s\n%s\n", s.dump().c_str(), e.journal().c_str());
    return 1;
  }
  std::vector<int> cores = testutil::coreProcessIds(home.path() + "/Nerio");
  if (cores.size() != 1) return std::fprintf(stderr, "no core running\n"), 1;
  // The loopback page is routed past the server by the geo data; what the
  // core carries is the probes' traffic and the watch loop's.
  for (int t : {10, 30, 60}) {
    static int waited = 0;
    std::this_thread::sleep_for(std::chrono::seconds(t - waited));
    waited = t;
    figures(base::format("real core, connected %d s — engine:", t).c_str(), e.proc().pid());
    figures(base::format("real core, connected %d s — core:", t).c_str(), cores[0]);
  }
  testutil::apiCall(port, "POST", "/api/disconnect");
  return 0;
}

}  // namespace

int main() {
  base::httpGlobalInit();
  auto page = doubles::PageServer::start("127.0.0.1");
  if (!page.ok()) return std::fprintf(stderr, "page server: %s\n", page.err.str().c_str()), 1;
  // The stand-in core carries a connection while its server accepts.
  doubles::Listener server("127.0.0.3");

  engine::State st;
  st.Key = "00000000-0000-4000-8000-000000000001";
  st.Nodes.push_back(testutil::ChannelTest::plainNode("Nerio-Live", "127.0.0.3", server.port()));
  for (int i = 1; i < 1000; ++i)
    st.Nodes.push_back(
        testutil::ChannelTest::plainNode(base::format("Nerio-%d", i), base::format("198.18.%d.%d", i / 250, i % 250 + 1), 443));
  st.Selected = 0;
  st.SyncedAt = base::unixSeconds(std::chrono::system_clock::now());  // no sync replaces the list

  testutil::TempDir home;
  if (base::Error e = platform::mkdirAll(home.path() + "/Nerio"))
    return std::fprintf(stderr, "data folder: %s\n", e.str().c_str()), 1;
  testutil::writeAll(home.path() + "/Nerio/state.json", base::dumpJson(engine::stateToJson(st), 2));
  testutil::installFakeCore(home.path() + "/Nerio/xray");
  testutil::writeAll(home.file("settings.json"),
                     base::dumpJson(base::Json{{"probeURLs", {page.val->url("/page"), page.val->url("/page")}}}));
  testutil::StubBin stubs;
  testutil::EngineProcess e(home.path(), stubs, {"--engine"},
                            {{"NERIO_SETTINGS", home.file("settings.json")}, {"NERIO_NO_TUN", "1"}});
  int port = e.waitPort();
  if (port == 0) return std::fprintf(stderr, "the engine did not start\n"), 1;
  long pid = e.proc().pid();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  figures("idle, 1,000 servers, 5 s after start:", pid);

  base::Json s = base::parseJson(testutil::apiCall(port, "POST", "/api/connect").body);
  if (!s.is_object() || s["connected"] != true) {
    std::fprintf(stderr, "not connected: %s\n%s\n", s.dump().c_str(), e.journal().c_str());
    return 1;
  }
  for (int t : {10, 30, 60}) {
    static int waited = 0;
    std::this_thread::sleep_for(std::chrono::seconds(t - waited));
    waited = t;
    figures(base::format("connected, watch loop and observer, %d s:", t).c_str(), pid);
  }
  testutil::apiCall(port, "POST", "/api/disconnect");
  return realCore(*page.val);
}
