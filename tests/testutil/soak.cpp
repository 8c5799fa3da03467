/*
 * Keeps one engine connected through local VLESS servers for a set time, fetching a local page
 * through its SOCKS port while sampling its memory, descriptors and threads. At intervals it stops
 * the server the engine says it is using, measures how long traffic takes to come back, and starts
 * that server again on the same port. The samples and kills gather in a result whose methods
 * answer questions about a stretch of time. A single loop does both jobs in turn, so a slow
 * recovery delays the samples due meanwhile.
 */
#include "testutil/soak.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "doubles/core/page_server.h"
#include "doubles/reg/reg_double.h"
#include "doubles/xray/xray_server.h"
#include "engine/state.h"
#include "platform/files.h"
#include "testutil/channel.h"
#include "testutil/cores.h"
#include "testutil/engine_proc.h"
#include "testutil/flood.h"

using namespace nerio;
using Clock = std::chrono::steady_clock;

namespace testutil {

namespace {

struct Server {
  std::string tag;
  std::string host;
  int port = 0;
  std::unique_ptr<doubles::VlessServer> proc;
};

// The first start passes port 0 and reads the chosen port back; a restart passes that port, so the
// node in the engine's stored record still leads to the server.
base::Result<std::unique_ptr<doubles::VlessServer>> startServer(const std::string& host, int port) {
  return doubles::VlessServer::start({.host = host, .port = port, .uuid = kChannelUuid});
}

// base::format knows no widths or precisions; progress lines want them.
template <typename... A>
std::string line(const char* fmt, A... a) {
  // The arguments go to snprintf as they are, so strings must be passed with c_str(). Longer text
  // is cut at 511 characters.
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, a...);
  return buf;
}

std::string sampleLine(const SoakSample& s) {
  return line("%6.0f s  resident %.1f MB, private %.1f MB, descriptors %d, threads %d%s", s.at, s.residentKb / 1024.0,
              s.privateKb / 1024.0, s.fds, s.threads, s.traffic ? "" : ", no traffic");
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

// Relies on the samples being in order of time. The pointer leads into `samples`, so it holds only
// while that vector is unchanged; it is null when no sample is that late.
const SoakSample* SoakResult::sampleFrom(double from) const {
  for (const auto& s : samples)
    if (s.at >= from) return &s;
  return nullptr;
}

// Measures up to the highest later sample, not the last: 40000, 52000, 45000 gives 12000. The base
// sample takes part in the maximum, so the result is not negative. Zero also comes back when there
// is no sample from `from` on.
long SoakResult::growthKb(double from, bool privateMemory) const {
  const SoakSample* base = sampleFrom(from);
  if (!base) return 0;
  long top = 0;
  for (const auto& s : samples)
    if (s.at >= base->at) top = std::max(top, (privateMemory ? s.privateKb : s.residentKb));
  return top - (privateMemory ? base->privateKb : base->residentKb);
}

// The range includes `from` and excludes `to`, so neighbouring stretches share no sample; -1 means
// that none fell in it.
int SoakResult::highest(int SoakSample::*field, double from, double to) const {
  int v = -1;
  for (const auto& s : samples)
    if (s.at >= from && s.at < to) v = std::max(v, s.*field);
  return v;
}

int SoakResult::lowest(int SoakSample::*field, double from, double to) const {
  int v = -1;
  for (const auto& s : samples)
    if (s.at >= from && s.at < to) v = v < 0 ? s.*field : std::min(v, s.*field);
  return v;
}

std::string SoakResult::table() const {
  std::string t;
  for (const auto& s : samples) t += sampleLine(s) + "\n";
  return t;
}

SoakResult runSoak(const SoakOptions& opts) {
  SoakResult out;
  auto say = [&](const std::string& line) {
    if (opts.progress) opts.progress(line);
  };
  auto page = doubles::PageServer::start("127.0.0.1");
  // The comma operator stores the error first and then yields `out` as the value returned.
  if (!page.ok()) return out.error = "page server: " + page.err.str(), out;
  const std::string pageUrl = page.val->url("/page");

  std::vector<Server> servers;
  engine::State st;
  st.Key = kChannelUuid;
  for (const char* host : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    auto s = startServer(host, 0);
    if (!s.ok()) return out.error = "VLESS server: " + s.err.str(), out;
    // Braced initialisers are evaluated left to right, so the port is read before the move empties
    // `s.val`. The tags become Nerio-A, Nerio-B and Nerio-C.
    Server srv{std::string("Nerio-") + static_cast<char>('A' + servers.size()), host, s.val->port(), std::move(s.val)};
    st.Nodes.push_back(srv.proc->node(srv.tag));
    servers.push_back(std::move(srv));
  }
  // No sync replaces the list during the run.
  st.SyncedAt = base::unixSeconds(std::chrono::system_clock::now());

  TempDir home;
  (void)platform::mkdirAll(home.path() + "/Nerio");  // what fails here shows in the writes into it
  writeAll(home.path() + "/Nerio/state.json", base::dumpJson(engine::stateToJson(st), 2));
  installXrayCore(home.path() + "/Nerio/xray");
  const std::string big = page.val->url("/bytes/65536");
  // All these probes lead to the local page server, so the engine's checks with them do not depend
  // on the internet.
  writeAll(home.file("settings.json"),
           base::dumpJson(base::Json{{"probeURLs", {pageUrl, pageUrl}},
                                     {"internetURLs", {pageUrl, pageUrl}},
                                     {"bigProbeURLs", {big, big, big}}}));
  StubBin stubs;
  if (symlink(doubles::regStandInPath().c_str(), (stubs.path() + "/reg").c_str()) != 0)
    return out.error = "reg stand-in not linked", out;
  // Once the engine is killed (at the end, or on any early return): a
  // disconnect that met a switch under way is dropped, and the core the
  // engine left must not hold the fixed ports for the next test.
  struct EndCores {
    std::string dir;
    ~EndCores() { endCores(dir); }
  } endCoresAtEnd{home.path() + "/Nerio"};
  // Declared after the servers, the folders and the core cleaner, and so destroyed before them:
  // destructors run in reverse order.
  EngineProcess e(home.path(), stubs, {"--engine"},
                  {{"NERIO_SETTINGS", home.file("settings.json")},
                   {"NERIO_NO_TUN", "1"},
                   {doubles::kRegFileEnv, home.file("registry.json")}});
  const int port = e.waitPort();
  if (port == 0) return out.error = "the engine did not start", out;
  const long pid = e.proc().pid();

  base::Json s = base::parseJson(apiCall(port, "POST", "/api/connect").body);
  if (!s.is_object() || s["connected"] != true) {
    out.error = "not connected: " + s.dump();
    out.journal = e.journal();
    return out;
  }

  // One fetch may take up to five seconds; any result that does not begin with "ERROR" counts as
  // traffic.
  auto traffic = [&] { return !base::startsWith(ChannelTest::fetchVia(pageUrl, engine::kSocksPort, std::chrono::seconds(5)), "ERROR"); };
  const auto t0 = Clock::now();
  // The first sample is due at once, as a baseline, the first kill only after a full interval.
  // Later times are added to the schedule, not to the present: with a 600 s interval, kills fall
  // due at 600 and 1200 even if recovery took 20 s.
  auto nextSample = t0;
  auto nextKill = t0 + opts.killEvery;
  const auto end = t0 + opts.length;
  while (Clock::now() < end) {
    if (e.proc().exited()) {
      out.error = line("the engine ended after %.0f s", since(t0));
      break;
    }
    if (Clock::now() >= nextKill) {
      nextKill += opts.killEvery;
      base::Json now = base::parseJson(apiCall(port, "GET", "/api/state").body);
      std::string node = now.is_object() && now["node"].is_string() ? now["node"].get<std::string>() : "";
      // The engine reports a tag in its display form, so each server's tag goes through the same
      // conversion before comparing. An empty or unknown name ends the run, as there is no server
      // to kill.
      auto it = std::find_if(servers.begin(), servers.end(),
                             [&](const Server& sv) { return base::displayTag(sv.tag) == node; });
      if (it == servers.end()) {
        out.error = line("at %.0f s the engine names no server of the run: \"%s\"", since(t0), node.c_str());
        break;
      }
      SoakKill k{since(t0), it->tag};
      it->proc->stop();
      // Taken once the stop has returned, so the time spent stopping is not counted as recovery.
      const auto killed = Clock::now();
      // The server stays down until traffic has found another one.
      if (eventually(traffic, opts.recoverLimit))
        k.back = std::chrono::duration<double>(Clock::now() - killed).count();
      out.kills.push_back(k);
      say(line("%6.0f s  killed %s, traffic again after %.1f s", k.at, k.server.c_str(), k.back));
      auto again = startServer(it->host, it->port);
      if (!again.ok()) {
        out.error = "VLESS server not started again: " + again.err.str();
        break;
      }
      // The stopped server's object is released only here, after its replacement has started.
      it->proc = std::move(again.val);
      // A negative `back` means that traffic did not return within the limit. The kill is already
      // recorded, so the run ends with it as the last entry and no error text.
      if (k.back < 0) break;
    }
    if (Clock::now() >= nextSample) {
      nextSample += opts.sampleEvery;
      // Evaluated in order, so the time and the process figures are taken before the fetch, which
      // may be slow.
      SoakSample smp{since(t0), residentKb(pid), privateKb(pid), descriptorCount(pid), threadCount(pid), traffic()};
      out.samples.push_back(smp);
      say(sampleLine(smp));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Reached after a break as well, so a run cut short still hands back its journal.
  apiCall(port, "POST", "/api/disconnect");
  out.journal = e.journal();
  return out;
}

}  // namespace testutil
