// The engine object: all mutable data of one running engine, guarded by its
// one mutex `mu`.
//
// Lock order: `coreMu` (a core download), then `runMu` (the core runner),
// then `mu`, then the journal lock; `mu` is never held while the
// report-queue lock or the channel-list result lock is taken. Nothing slow
// runs under `mu`: no network request, process start or wait, port wait,
// sleep or tool run. Methods whose names end in "Locked", and those marked
// REQUIRES(mu), are called with `mu` held.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "engine/env.h"
#include "engine/server_memory.h"
#include "engine/state.h"
#include "platform/files.h"
#include "platform/process.h"

namespace nerio::acct {
struct Remote;
}

namespace nerio::engine {

// What the watch loop is asked to do.
enum class WatchRequest {
  Restart,  // restart the core on the same server
  Switch,   // leave the server for another one
  Reserve,  // look for a main server to return to from a reserve server
};

// The request's name in the journal.
inline const char* requestName(WatchRequest r) {
  switch (r) {
    case WatchRequest::Restart: return "restart";
    case WatchRequest::Switch: return "switch";
    case WatchRequest::Reserve: return "reserve";
  }
  return "?";
}

// The one action that holds the engine: a user's (through the page), the
// automatic connect after a start, or the watch loop's switch. While one
// runs a second user action is answered and dropped, and the watch loop
// and the observer stand aside. What the page shows meanwhile is the text
// `App::busy`, kept apart.
enum class Action {
  None,
  SendCode,   // a one-time code is asked for
  CheckCode,  // the code is checked (and the engine connects)
  CheckKey,   // an access key is checked (and the engine connects)
  Connect,    // a connect, the user's or the automatic one
  Refresh,    // the server list is refreshed
  Switch,     // the watch loop leaves a server for another one
};

// A request to the watch loop.
struct KickReq {
  WatchRequest kind = WatchRequest::Switch;
  std::string event;  // the reason; also the report's event
  bool markBad = false;
  base::Json extra;  // extra report keys (an object, or null)
};

// Fixed texts of the product.
inline constexpr const char* kVersion = "2.4.2";
inline constexpr int kServicePort = 10815;
inline constexpr int kSocksPort = 10808;
inline constexpr int kHttpPort = 10809;
inline constexpr int kMetricsPort = 10813;
inline constexpr int kMainProbePort = 10817;

// Which tuning a configuration write gives the core.
enum class Tuning {
  Service,    // the service's settings, less what the core would refuse
  Defaults,   // the built-in defaults, as if the settings object were empty
  Unchecked,  // the service's settings as they are; tests show with it what the core refuses
};

// The generation changed while a step was working: a disconnect won.
// Compared by identity.
extern const base::Error errCanceled;

class App {
 private:
  // Background tasks of this object still running (see spawn).
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;

 public:
  // `env` is the engine's outside world (its clock, its core's ports, the
  // network, the system proxy, rights, the shell); it outlives the engine.
  App(std::string dir, std::string xrayPath, bool asService, Env& env = realEnv());
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // ---- Fields (in the order of the engine's data model) ----
  Env& env;
  const int portOff;  // env.portOffset(): added to every local port of the core

  // Held through every start and stop of the core and every change of the
  // system proxy: never two cores at once, and a disconnect that comes
  // while a core starts waits for the start and then undoes it. The slow
  // work runs under it; `mu` is taken inside only for short looks and
  // changes, so that the window's "/api/state" never waits for a core.
  // Whoever acts for a connection takes it, then checks the generation
  // under `mu`, then acts.
  base::Mutex runMu;
  base::Mutex mu ACQUIRED_AFTER(runMu);
  // Held through a core download; taken before `runMu` and `mu`, never under them.
  base::Mutex coreMu ACQUIRED_BEFORE(runMu, mu);
  std::string failoverName GUARDED_BY(mu);  // partner in the current core config
  std::shared_ptr<base::Mailbox<KickReq>> kick GUARDED_BY(mu);  // none while disconnected
  bool quitAsked GUARDED_BY(mu) = false;
  const bool asService;
  // Bad periods and barred returns of this run.
  ServerMemory memory GUARDED_BY(mu);
  State state GUARDED_BY(mu);
  const std::string dir;
  const std::string xrayPath;
  std::shared_ptr<platform::Process> cmd GUARDED_BY(mu);  // the running core
  // Cores that had already ended by themselves when the engine came to stop
  // them (a probe noticed the death first and the watch loop restarted):
  // their exit watchers still count the exit as a crash.
  std::vector<const platform::Process*> endedBeforeStop GUARDED_BY(mu);
  // The settings text the core refused at a start that then went on with
  // the default tuning: while `state.Settings` still holds it, the core
  // gets the default tuning at once.
  std::optional<std::string> refusedSettings GUARDED_BY(mu);
  bool connected GUARDED_BY(mu) = false;
  Action action GUARDED_BY(mu) = Action::None;
  // The page's text of the action under way; "" when none.
  std::string busy GUARDED_BY(mu);
  // A connect sequence of the current action has begun trying servers
  // (its text then names the server tried).
  bool tryingServers GUARDED_BY(mu) = false;
  std::string lastErr GUARDED_BY(mu);
  std::string note GUARDED_BY(mu);
  base::SteadyPoint lastPing GUARDED_BY(mu){};
  base::TimePoint uiSeen GUARDED_BY(mu){};  // a wall stamp; epoch: never
  std::shared_ptr<base::Signal> watchStop GUARDED_BY(mu);
  uint64_t gen GUARDED_BY(mu) = 0;
  bool useTun GUARDED_BY(mu) = false;
  bool tunUp GUARDED_BY(mu) = false;
  // The interface that carried the default route when the core last
  // started in whole-computer mode: the core's own connections leave
  // through it, never through the adapter.
  std::string tunUplink GUARDED_BY(mu);
  std::string pendingLogin GUARDED_BY(mu);

  // The tuning last parsed by remoteLocked, and the text it came from.
  std::shared_ptr<const acct::Remote> parsedRemote GUARDED_BY(mu);
  std::string parsedRemoteText GUARDED_BY(mu);

  // The core file whose digest matched last.
  base::Mutex trustMu ACQUIRED_AFTER(mu);
  platform::FileStamp coreChecked GUARDED_BY(trustMu);

  base::Clock& clock;  // env.clock()
  // Whole-request limit of the core download.
  std::chrono::milliseconds coreDownloadTimeout{300000};

  // Starts a short background task under the crash guard. The engine
  // object is not destroyed while such a task still runs (the engine's own
  // object lives until the process ends; short-lived ones wait).
  void spawn(const std::string& name, std::function<void()> task);

  // ---- The action under way ----
  // Takes the engine for `a`, the page showing `text`; false (and nothing
  // changed) while another action holds it.
  bool beginActionLocked(Action a, std::string text) REQUIRES(mu);
  // Lets the engine go: no action, no text.
  void endActionLocked() REQUIRES(mu);
  // Whether a connect is under way in the current action (the user's or
  // the automatic connect, or any action once it tries servers): a
  // disconnect then shows "Отключаемся…" until the action ends.
  bool connectUnderWayLocked() REQUIRES(mu) { return action == Action::Connect || tryingServers; }

  // ---- State and persistence ----
  // Fills `state` from "state.json" and repairs it. Never writes the file.
  void load() EXCLUDES(mu);
  // Writes `state` to "state.json": a temporary file flushed to the disk and
  // then renamed over the old one, so the file is always one whole record.
  void save() REQUIRES(mu);
  // The service's tuning in `state.Settings`, parsed once per change of the
  // text (the observer asks on every tick).
  const acct::Remote& remoteLocked() REQUIRES(mu);
  // Rebuilds "nodes" and "selected" from "sub", the stored channel list and
  // the key. Does not save.
  void recompose() REQUIRES(mu);

  // ---- Diagnostics ----
  // Records a diagnostic event: one journal line now, queued for upload in
  // the background. Never waits. `fields` is an object or null.
  // May be called with `mu` held.
  void report(const std::string& event, const base::Json& fields = nullptr);
  // Uploads queued reports one at a time, forever; runs as the guarded task
  // "report-queue".
  void reportSender() EXCLUDES(mu);
  // Reports an abnormal end of the previous run (alive mark, crash file).
  void previousSessionReport() EXCLUDES(mu);

  // ---- Core configuration and process ----
  // Writes "config.json" for the connected server `node` with `tuning` and
  // sets `failoverName`. Every value the check of the service's tuning
  // leaves out gets a journal line. Returns the file write's error.
  base::Error writeConfig(const chans::Node& node, Tuning tuning = Tuning::Service) REQUIRES(mu);
  // Both "geoip.dat" and "geosite.dat" lie beside the core.
  bool haveGeoFiles() const;
  // The second server of the core's failover group for the connected server
  // `connected`, chosen afresh from `state.Nodes`; nothing when this
  // installation is not in the group, for the trial core, or when no other
  // usable non-reserve server exists.
  std::optional<chans::Node> failoverBackup(const chans::Node& connected, const acct::Remote& remote) REQUIRES(mu);
  // Whether `tag` names a reserve server of `state.Reserve` (a leading
  // "Nerio-" ignored on both sides).
  bool isReserve(const std::string& tag) REQUIRES(mu);
  // Makes sure the core executable exists, downloading it when it is
  // missing or too small; the download is checked against the expected
  // digest before it takes the core's place. The download may take
  // minutes, so it is never done under `mu`: `cancelled` (which may take
  // `mu`) is asked while it runs, and a true answer ends it with
  // errCanceled. One download at a time.
  base::Error ensureCore(const std::function<bool()>& cancelled = nullptr) EXCLUDES(mu, coreMu);
  // Whether the core executable is there (larger than any stub).
  bool haveCore() const;
  // Whether the core file may run. One beside the program came with the
  // installation. One in the data folder, where somebody else may have put
  // a file (and the service runs it with the system's rights), only when
  // its SHA-256 is the known digest of the core; a file checked before and
  // unchanged since (the same stamp) is not read again.
  bool coreTrusted() EXCLUDES(trustMu);
  // (Re)starts the core for `node`: returns once its SOCKS port accepts
  // and, in whole-computer mode, its adapter is set up; or the reason the
  // start failed. Without an interface that carries the default route a
  // whole-computer start fails before the running core is touched. When the
  // core refuses the document written with the service's tuning (its
  // configuration reader fails, not for a taken port or missing data
  // files), it starts once more with the default tuning and reports that.
  base::Error startXray(const chans::Node& node) REQUIRES(runMu) EXCLUDES(mu);
  // One start of the core for `node` with `tuning`, as startXray makes it:
  // the error (the Russian reason) and the core's output, ids hidden.
  struct CoreLaunch {
    base::Error err;
    std::string output;
  };
  CoreLaunch launchCore(const chans::Node& node, Tuning tuning) REQUIRES(runMu) EXCLUDES(mu);
  // Gives the adapter of a core just started in whole-computer mode its
  // address, routes and DNS server. The process is left running when it
  // fails, as after a port that did not open.
  base::Error finishAdapter() REQUIRES(runMu) EXCLUDES(mu);
  // Stops the current core, if any (at most about 1 s).
  void stopXray() REQUIRES(runMu) EXCLUDES(mu);
  // The last `n` lines of "core%d.log" joined by " | ", at most 1500 bytes.
  std::string coreLogTail(int n) const;

  // ---- Account ----
  // One synchronisation with the service (session, channel list,
  // subscription); stores what it got and saves. Call without `mu`.
  void sync() EXCLUDES(mu);
  // Signs out locally: disconnects, empties the whole state and saves; with
  // `tellServer` the server is told in the background.
  void logout(bool tellServer) EXCLUDES(mu);
  // Stores a normalised key, syncs for at most 8 s and connects. Returns the
  // user-visible error, nil on success.
  base::Error activate(const std::string& key) EXCLUDES(mu);
  // Runs sync in the background and waits for it at most `limit`; a sync
  // still running then goes on and stores its results when it ends.
  void syncWithin(base::Duration limit) EXCLUDES(mu);
  // Syncs whenever the last sync is more than an hour old, checking every
  // five minutes. Never returns; runs as the guarded task "sync".
  void syncLoop() EXCLUDES(mu);

  // ---- Connection ----
  // Connects through a working server, or returns why not. Returns no error
  // when a disconnect cancelled it. Call without `mu`.
  base::Error connect() EXCLUDES(mu);
  // Disconnects: ends the watch loop, switches the system proxy off, stops
  // the core. A connect under way ends at its next look at the generation;
  // a core start that is running is waited for and then undone.
  void disconnect() EXCLUDES(runMu, mu);
  // A disconnect's own changes to the engine's data (the journal line and
  // report, the new generation, the watch loop's end, the flags). True
  // when the system proxy must be switched off; the caller does that and
  // stops the core after letting `mu` go.
  bool disconnectLocked() REQUIRES(runMu, mu);
  // Waits for a started core to exit and tells a crash from a planned stop.
  void watchExit(std::shared_ptr<platform::Process> p, const std::string& tag) EXCLUDES(runMu, mu);
  // Posts a request to the watch loop without waiting; dropped when the
  // queue is full or no loop runs.
  void kickWatch(WatchRequest kind, const std::string& event, bool markBad, const base::Json& extra)
      EXCLUDES(mu);

  // ---- Connect sequence ----
  // Tries the candidates `order` (indices of `state.Nodes` as the list
  // stands when the call begins; `skip` left out when there is more than
  // one node, -1 for none), servers in their bad period last, then on
  // alternative ports. Returns the tag of the server whose core now runs and
  // carries traffic, never empty: the list may be rebuilt while the
  // candidates are tried, so the caller finds the server again by its tag
  // (indexOf) under `mu`. Else an empty tag with the last error, errCanceled
  // when the generation moved away from `gen`. Call without `mu`.
  base::Result<std::string> tryOrder(const std::vector<int>& order, int skip, uint64_t gen) EXCLUDES(mu);
  // tryOrder over every node once, from `start` round the list.
  base::Result<std::string> tryNodes(int start, int skip, uint64_t gen) EXCLUDES(mu);
  // Probes the channel through the core's "main-probe" inbound while the
  // failover group is configured, else through its SOCKS5 inbound, each
  // request limited to `timeout` of the engine's clock. True when a probe
  // URL answered. Call without `mu`.
  bool probeMain(const chans::Node& node, base::Duration timeout) EXCLUDES(mu);
  // Restarts the core for `node` in system-proxy mode and points the system
  // proxy at it. Returns the core start's error, and then changes nothing
  // else.
  base::Error toProxyMode(const chans::Node& node) REQUIRES(runMu) EXCLUDES(mu);
  // Starts the watch loop and the traffic observer of a new connection
  // with a new stop signal and request queue, ending the previous pair.
  // `fingerprint` is the network's, read before the lock was taken (the
  // system's list of interfaces can take a while).
  void startWatch(std::string fingerprint) REQUIRES(mu);

  // ---- Watch loop, traffic observer, return from reserve ----
  // Keeps the connection of the generation current at its start working
  // until `stop` closes: probes on every tick, restarts the core, switches
  // servers, and serves the requests posted with kickWatch. Runs as the
  // guarded task "watch".
  void watchLoop(std::shared_ptr<base::Signal> stop, std::shared_ptr<base::Mailbox<KickReq>> queue) EXCLUDES(mu);
  // Watches the user's own traffic through the core's counters every 2 s
  // until `stop` closes, and asks the watch loop for what it finds
  // (network change, unanswered requests, throttling, reserve server,
  // names failing). Runs as the guarded task "observe".
  void observe(std::shared_ptr<base::Signal> stop, uint64_t generation, std::string fingerprint) EXCLUDES(mu);
  // Whether the channel carries traffic: the probe URLs through the core's
  // SOCKS5 inbound, each limited to `timeout` of the engine's clock.
  bool probeNode(const chans::Node& node, base::Duration timeout) EXCLUDES(mu);
  // How often the watch loop runs its download check: the channel list's
  // interval when it names one, else 20 s; zero or less switches the check
  // off.
  base::Duration bigEvery() EXCLUDES(mu);
  // Looks for a main server that works while the connection runs on a
  // reserve server: at most four candidates, each in a trial core of its
  // own on ports 30 above the engine's, in the "probe" folder; the live
  // channel is not touched. The tag of the first candidate that passes
  // both probes (the list may change while the trials run, its indices
  // with it); nothing when none does, or when the generation moves away
  // from `generation` meanwhile.
  std::optional<std::string> tryReturnFromReserve(uint64_t generation) EXCLUDES(mu);

  // ---- Candidate order and server memory ----
  // Every index of `state.Nodes` once, in the order a connect tries them;
  // `measure` allows the connect-time measurement. Call without `mu`.
  std::vector<int> orderForConnect(bool measure) EXCLUDES(mu);
  // Records `tag` as the server that last worked on the current network and
  // saves the state.
  void rememberGood(const std::string& tag) EXCLUDES(mu);
  // Whether `tag` is in its bad period.
  bool isBad(const std::string& tag) EXCLUDES(mu);
  // Starts (or restarts) a bad period of 10 minutes for `tag`.
  void markBad(const std::string& tag) EXCLUDES(mu);
  // Whether the return from reserve must not choose `tag` on the network
  // `fingerprint`.
  bool noReturn(const std::string& fingerprint, const std::string& tag) EXCLUDES(mu);
};

}  // namespace nerio::engine
