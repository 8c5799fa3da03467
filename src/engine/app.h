// The engine object: all mutable data of one running engine, in groups
// that each have one owner, and the operations on them.
//
// Its data, guarded by the engine lock `mu`:
//   record_  the persisted record (engine/record.h), saved as "state.json";
//   conn_    the connection: its phase and generation, the action that holds
//            the engine and the text the page shows for it, the core's mode,
//            the watch loop's stop signal and queue (engine/connection.h);
//   memory_  what this run remembers of servers (engine/server_memory.h);
//   page_    what the window shows besides, and when it last asked.
// The core process is the core runner's (engine/core_runner.h); its starts
// and stops, and every change of the system proxy, are made under `runMu`.
//
// Lock order: the core download's lock, then `runMu`, then `mu`, then the
// core runner's own lock and the journal lock; `mu` is never held while the
// report-queue lock or the channel-list result lock is taken. Nothing slow
// runs under `mu`: no network request, process start or wait, port wait,
// sleep or tool run. Methods whose names end in "Locked", and those marked
// REQUIRES(mu), are called with `mu` held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "engine/connection.h"
#include "engine/core_document.h"
#include "engine/core_runner.h"
#include "engine/env.h"
#include "engine/record.h"
#include "engine/server_memory.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "platform/process.h"

namespace nerio::acct {
struct Remote;
}

namespace nerio::engine {

// Fixed texts of the product.
inline constexpr const char* kVersion = "2.4.2";
inline constexpr int kServicePort = 10815;

// The generation changed while a step was working: a disconnect won.
// Compared by identity.
extern const base::Error errCanceled;

struct Request;
struct Reply;

// What the engine shows and where its connection stands, read at one
// moment: for tests, and for whoever must not hold the engine lock.
struct Status {
  Phase phase = Phase::Down;
  uint64_t generation = 0;
  Action action = Action::None;
  std::string busy;  // the page's text of the action
  std::string note;
  std::string lastErr;
  std::string pendingLogin;
  bool quitAsked = false;
  base::TimePoint uiSeen{};
  bool useTun = false;
  std::string failoverName;
  bool watched = false;  // a watch loop has its stop signal and queue

  bool connected() const { return phase != Phase::Down; }
  bool throughAdapter() const { return phase == Phase::Adapter; }
};

class App {
 public:
  // `env` is the engine's outside world (its clock, its core's ports, the
  // network, the system proxy, rights, the shell); it outlives the engine.
  App(std::string dir, std::string xrayPath, bool asService, Env& env = realEnv());
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the core and waits for the engine's background tasks.
  ~App();

  // ---- What the engine was made with; never changes ----
  Env& env() const { return env_; }
  base::Clock& clock() const { return clock_; }  // env().clock()
  const std::string& dir() const { return dir_; }
  const std::string& xrayPath() const { return core_.place().exe; }
  bool asService() const { return asService_; }
  // env().portOffset(): added to every local port of the core.
  int portOff() const { return core_.place().portOff; }

  // ---- Locks ----
  // The core runner's: held through every start and stop of the core and
  // every change of the system proxy, so never two cores at once, and a
  // disconnect that comes while a core starts waits for the start and then
  // undoes it. The slow work runs under it; `mu` is taken inside only for
  // short looks and changes, so that the window's "/api/state" never waits
  // for a core. Whoever acts for a connection takes it, then checks the
  // generation under `mu`, then acts.
  base::Mutex runMu;
  // The engine lock: guards the engine's data.
  base::Mutex mu ACQUIRED_AFTER(runMu);

  // ---- Looks inside ----
  State& stateLocked() REQUIRES(mu) { return record_.state(); }
  ServerMemory& memoryLocked() REQUIRES(mu) { return memory_; }
  Status status() EXCLUDES(mu);
  // The running core; none when stopped.
  std::shared_ptr<platform::Process> coreProcess() { return core_.process(); }
  // Whole-request limit of the core download (5 minutes unless set).
  void setCoreDownloadTimeout(std::chrono::milliseconds limit) { coreDownloadTimeout_ = limit; }

  // ---- For tests only; the product never calls these ----
  // Takes the engine for connected on the selected server, with `queue` as
  // the watch loop's queue, and starts no core and no loop: a test of one
  // loop, of the exit watcher or of the reports, alone. Returns the
  // connection's generation.
  uint64_t connectedForTesting(std::shared_ptr<WatchQueue> queue) EXCLUDES(mu);
  // Takes the connection for one through the adapter, which cannot be made
  // here; with `useTun` the core's next starts are written for
  // whole-computer mode too.
  void throughAdapterForTesting(bool useTun) EXCLUDES(mu);
  // A sign-in waits for the one-time code sent to `login`, as if the
  // service had sent it.
  void pendingLoginForTesting(std::string login) EXCLUDES(mu);

  // Starts a short background task under the crash guard. The engine
  // object is not destroyed while such a task still runs (the engine's own
  // object lives until the process ends; short-lived ones wait).
  void spawn(const std::string& name, std::function<void()> task) { tasks_.spawn(name, std::move(task)); }

  // ---- The action under way ----
  // Takes the engine for `a`, the page showing `text`; false (and nothing
  // changed) while another action holds it.
  bool beginActionLocked(Action a, std::string text) REQUIRES(mu) { return conn_.begin(a, std::move(text)); }
  // Lets the engine go: no action, no text.
  void endActionLocked() REQUIRES(mu) { conn_.end(); }

  // ---- State and persistence ----
  // Fills the record from "state.json" and repairs it (loadState). Never
  // writes the file.
  void load() EXCLUDES(mu);
  // Writes the record to "state.json" (Record::save).
  void save() REQUIRES(mu) { record_.save(); }
  // The service's tuning in the record, parsed once per change of the text.
  const acct::Remote& remoteLocked() REQUIRES(mu) { return record_.remote(); }
  // Rebuilds "nodes" and "selected" from "sub", the stored channel list and
  // the key. Does not save.
  void recompose() REQUIRES(mu) { engine::recompose(record_.state()); }

  // ---- The local API and the engine's life ----
  // The state record of "/api/state" and of every action route.
  base::OrderedJson snapshotLocked() REQUIRES(mu);
  // Runs the route for a request that passed the origin checks.
  Reply route(const Request& req) EXCLUDES(runMu, mu);
  // Serves the API on 127.0.0.1:port (0: a port the system chooses), writes
  // "port", opens the window (user mode) or restores the connection (service
  // mode), and supervises every 2 s until the engine must end: `stop`
  // closes (the service), or "/api/quit" or a "quit" file (user mode).
  // Returns at once when the port cannot be bound.
  void supervise(int port, base::Signal* stop) EXCLUDES(runMu, mu);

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
  // The document a start of the core for the connected server `node` with
  // `tuning` writes: the record's servers and tuning, the connection's
  // mode, the failover partner chosen afresh (and remembered as the
  // current one).
  CoreDocument document(const chans::Node& node, Tuning tuning = Tuning::Service) EXCLUDES(mu);
  // Writes that document to "config.json". Returns the file write's error.
  base::Error writeConfig(const chans::Node& node, Tuning tuning = Tuning::Service) EXCLUDES(mu);
  // The second server of the core's failover group for the connected server
  // `connected`, chosen afresh from the record's servers; nothing when this
  // installation is not in the group, when the core's ports are not the
  // product's, or when no other usable non-reserve server exists.
  std::optional<chans::Node> failoverBackup(const chans::Node& connected, const acct::Remote& remote) REQUIRES(mu);
  // Whether `tag` names a reserve server of the record (a leading "Nerio-"
  // ignored on both sides).
  bool isReserve(const std::string& tag) REQUIRES(mu);
  // Makes sure the core executable exists and may run, downloading it when
  // it is missing, too small or not the known build; the download is
  // checked against the expected digest before it takes the core's place.
  // The download may take minutes, so it is never done under `mu`:
  // `cancelled` (which may take `mu`) is asked while it runs, and a true
  // answer ends it with errCanceled. One download at a time.
  base::Error ensureCore(const std::function<bool()>& cancelled = nullptr) EXCLUDES(mu, downloadMu_);
  // (Re)starts the core for `node` (CoreRunner::start with the record's
  // tuning): returns once its SOCKS port accepts and, in whole-computer
  // mode, its adapter is set up; or the reason the start failed. Without an
  // interface that carries the default route a whole-computer start fails
  // before the running core is touched. A start that had to fall back to
  // the default tuning is reported.
  base::Error startXray(const chans::Node& node) REQUIRES(runMu) EXCLUDES(mu);
  // One start of the core for `node` with `tuning`, with no fallback.
  CoreRunner::Launch launchCore(const chans::Node& node, Tuning tuning) REQUIRES(runMu) EXCLUDES(mu);
  // Stops the current core, if any (at most about 1 s).
  void stopXray() REQUIRES(runMu) EXCLUDES(mu) { core_.stop(); }
  // The last `n` lines of the core's log joined by " | ", at most 1500 bytes.
  std::string coreLogTail(int n) const { return core_.logTail(n); }

  // ---- Account ----
  // One synchronisation with the service (session, channel list,
  // subscription); stores what it got and saves.
  void sync() EXCLUDES(mu);
  // Signs out locally: disconnects, empties the whole record and saves; with
  // `tellServer` the server is told in the background.
  void logout(bool tellServer) EXCLUDES(runMu, mu);
  // Stores a normalised key, syncs for at most 8 s and connects. Returns the
  // user-visible error, nil on success.
  base::Error activate(const std::string& key) EXCLUDES(runMu, mu);
  // Runs sync in the background and waits for it at most `limit`; a sync
  // still running then goes on and stores its results when it ends.
  void syncWithin(base::Duration limit) EXCLUDES(mu);
  // Syncs whenever the last sync is more than an hour old, checking every
  // five minutes. Never returns; runs as the guarded task "sync".
  void syncLoop() EXCLUDES(mu);

  // ---- Connection ----
  // Connects through a working server, or returns why not. Returns no error
  // when a disconnect cancelled it.
  base::Error connect() EXCLUDES(runMu, mu);
  // Disconnects: ends the watch loop, switches the system proxy off, stops
  // the core. A connect under way ends at its next look at the generation;
  // a core start that is running is waited for and then undone.
  void disconnect() EXCLUDES(runMu, mu);
  // Posts a request to the watch loop without waiting; dropped when the
  // queue is full or no loop runs.
  void kickWatch(WatchRequest kind, const std::string& event, bool markBad, const base::Json& extra)
      EXCLUDES(mu);

  // ---- Connect sequence ----
  // Tries the candidates `order` (indices of the record's servers as the
  // list stands when the call begins; `skip` left out when there is more
  // than one server, -1 for none), servers in their bad period last, then on
  // alternative ports. Returns the tag of the server whose core now runs and
  // carries traffic, never empty: the list may be rebuilt while the
  // candidates are tried, so the caller finds the server again by its tag
  // (indexOf) under `mu`. Else an empty tag with the last error, errCanceled
  // when the generation moved away from `gen`.
  base::Result<std::string> tryOrder(const std::vector<int>& order, int skip, uint64_t gen) EXCLUDES(runMu, mu);
  // tryOrder over every server once, from `start` round the list.
  base::Result<std::string> tryNodes(int start, int skip, uint64_t gen) EXCLUDES(runMu, mu);
  // Probes the channel through the core's "main-probe" inbound while the
  // failover group is configured, else through its SOCKS5 inbound, each
  // request limited to `timeout` of the engine's clock. True when a probe
  // URL answered.
  bool probeMain(const chans::Node& node, base::Duration timeout) EXCLUDES(mu);
  // Restarts the core for `node` in system-proxy mode and points the system
  // proxy at it. Returns the core start's error, and then changes nothing
  // else.
  base::Error toProxyMode(const chans::Node& node) REQUIRES(runMu) EXCLUDES(mu);

  // ---- Watch loop, traffic observer, return from reserve ----
  // Keeps the connection of the generation current at its start working
  // until `stop` closes: probes on every tick, restarts the core, switches
  // servers, and serves the requests posted with kickWatch. Runs as the
  // guarded task "watch".
  void watchLoop(std::shared_ptr<base::Signal> stop, std::shared_ptr<WatchQueue> queue) EXCLUDES(runMu, mu);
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
  // own (a core runner on ports 30 above the engine's, in the "probe"
  // folder); the live channel is not touched. The tag of the first
  // candidate that passes both probes (the list may change while the trials
  // run, its indices with it); nothing when none does, or when the
  // generation moves away from `generation` meanwhile.
  std::optional<std::string> tryReturnFromReserve(uint64_t generation) EXCLUDES(mu);

  // ---- Candidate order and server memory ----
  // Every index of the record's servers once, in the order a connect tries
  // them; `measure` allows the connect-time measurement.
  std::vector<int> orderForConnect(bool measure) EXCLUDES(mu);
  // Records `tag` as the server that last worked on the current network and
  // saves the record.
  void rememberGood(const std::string& tag) EXCLUDES(mu);
  // Whether `tag` is in its bad period.
  bool isBad(const std::string& tag) EXCLUDES(mu);
  // Starts (or restarts) a bad period of 10 minutes for `tag`.
  void markBad(const std::string& tag) EXCLUDES(mu);
  // Whether the return from reserve must not choose `tag` on the network
  // `fingerprint`.
  bool noReturn(const std::string& fingerprint, const std::string& tag) EXCLUDES(mu);

 private:
  class Watch;     // the watch loop (watch.cpp)
  class Observer;  // the traffic observer (observe.cpp)

  // What the window shows besides the connection, and when it last asked.
  struct PageStatus {
    std::string lastErr;           // the last error for the user; "" when none
    std::string note;              // an informational text ("Серверов: %d" and the like)
    std::string pendingLogin;      // the login that waits for its one-time code; "" when none
    base::SteadyPoint lastPing{};  // the last "/api/state" from anyone
    base::TimePoint uiSeen{};      // a wall stamp of the last look by a browser; epoch: never
    bool quitAsked = false;        // "/api/quit" came
  };

  // How one candidate of the connect sequence went.
  enum class Attempt { Cancelled, Failed, Running };
  // One candidate: starts the core for `node` and proves that traffic flows
  // through it. A failure's reason goes to `last`.
  Attempt attempt(const chans::Node& node, uint64_t gen, base::Error& last) EXCLUDES(runMu, mu);
  // document(), with `mu` held.
  CoreDocument documentLocked(const chans::Node& node, Tuning tuning) REQUIRES(mu);
  // Gives the adapter of a core just started in whole-computer mode its
  // address, routes and DNS server. The process is left running when it
  // fails, as after a port that did not open.
  base::Error finishAdapter() REQUIRES(runMu) EXCLUDES(mu);
  // Decides what a core's exit means once the core runner has seen it: a
  // crash of the current core while connected is reported and the core
  // restarted by the watch loop. Runs on the exit watcher's thread.
  void watchExit(const std::shared_ptr<platform::Process>& p, const std::string& tag, const base::Error& result)
      EXCLUDES(runMu, mu);
  // A disconnect's own changes to the engine's data (the journal line and
  // report, the new generation, the watch loop's end, the flags). True
  // when the system proxy must be switched off; the caller does that and
  // stops the core after letting `mu` go.
  bool disconnectLocked() REQUIRES(runMu, mu);
  // Starts the watch loop and the traffic observer of a new connection
  // with a new stop signal and request queue, ending the previous pair.
  // `fingerprint` is the network's, read before the lock was taken (the
  // system's list of interfaces can take a while).
  void startWatch(std::string fingerprint) REQUIRES(mu);
  // The API's action guard: one action at a time. A second action while
  // one runs is answered with the current state and dropped.
  Reply runAction(Action kind, const std::string& busyText, const std::function<base::Error()>& action)
      EXCLUDES(runMu, mu);
  // Sets the user-visible error and answers the state; the action's text
  // stays.
  Reply fail(const std::string& text) EXCLUDES(mu);
  // The automatic connect of a service's start ("autoconnect").
  void autoconnect() EXCLUDES(runMu, mu);

  Env& env_;
  base::Clock& clock_;
  const std::string dir_;
  const bool asService_;
  std::chrono::milliseconds coreDownloadTimeout_{300000};
  Tasks tasks_;
  // Held through a core download; taken before `runMu` and `mu`, never
  // under them.
  base::Mutex downloadMu_ ACQUIRED_BEFORE(runMu, mu);
  // Starts and stops under `runMu`.
  CoreRunner core_;

  Record record_ GUARDED_BY(mu);
  Connection conn_ GUARDED_BY(mu);
  ServerMemory memory_ GUARDED_BY(mu);
  PageStatus page_ GUARDED_BY(mu);
};

}  // namespace nerio::engine
