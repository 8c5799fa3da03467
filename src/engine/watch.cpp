// The watch loop: keeps a connected channel working. It probes on a fixed
// tick, restarts the core, switches servers when the channel stays silent
// or stalls, checks the adapter's paths, and serves the requests that the
// core's exit watcher and the traffic observer post.
#include <algorithm>
#include <optional>

#include "acct/remote.h"
#include "base/format.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/env.h"
#include "engine/journal.h"
#include "engine/probe.h"
#include "engine/watch_rules.h"
#include "platform/env.h"

namespace nerio::engine {

namespace {
using std::chrono::seconds;

constexpr auto kProbeTimeout = seconds(8);
constexpr auto kTunDNSTimeout = seconds(4);
constexpr auto kTunIPTimeout = seconds(6);
constexpr auto kMetricsTimeout = seconds(2);
constexpr auto kDefaultBigEvery = seconds(20);
// How soon the loop notices its stop signal while it waits for requests.
constexpr auto kStopSlice = std::chrono::milliseconds(100);

// Ready when a request waits or the stop signal has closed. The queue and
// the signal each wake their own waiters, so the queue is waited on in
// short slices between looks at the signal.
class Wakeup : public base::Waitable {
 public:
  Wakeup(base::Signal& stop, WatchQueue& queue) : stop_(stop), queue_(queue) {}
  bool ready() override { return stop_.ready() || queue_.ready(); }
  bool waitReal(std::chrono::nanoseconds limit) override {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (stop_.ready()) return true;
      auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      if (queue_.waitReal(std::min<std::chrono::nanoseconds>(left, kStopSlice))) return true;
    }
  }

 private:
  base::Signal& stop_;
  WatchQueue& queue_;
};

// A switch as the loop carries it out: whether the server left goes into
// its bad period, the reason (empty: the switch's own wording) and extra
// report keys.
struct Leave {
  bool frozen = false;
  std::string reason;
  base::Json extra;
};

// The switch for a cause the rules gave; a request's switch carries the
// request's own event, mark and keys.
Leave leaveFor(LeaveCause cause, const KickReq* req = nullptr) {
  switch (cause) {
    case LeaveCause::Asked:
      if (req) return Leave{req->markBad, req->event, req->extra};
      return Leave{};
    case LeaveCause::SilentAfterRestart:
      return Leave{false, "после перезапуска канал молчит, ищу другой", nullptr};
    case LeaveCause::Silent:
      return Leave{};
    case LeaveCause::Frozen:
      return Leave{true, "", nullptr};
  }
  return Leave{};
}

std::optional<Leave> leaveFor(std::optional<LeaveCause> cause) {
  if (!cause) return std::nullopt;
  return leaveFor(*cause);
}
}  // namespace

class App::Watch {
 public:
  Watch(App& app, base::Signal& stop, WatchQueue& queue)
      : app_(app), clock_(app.clock_), stop_(stop), queue_(queue), wakeup_(stop, queue) {}

  void run() {
    {
      base::MutexLock l(app_.mu);
      gen_ = app_.conn_.generation();
    }
    rules_.start = clock_.steady();
    rules_.lastBig = rules_.start;
    {
      base::MutexLock l(app_.mu);
      remote_ = app_.remoteLocked();
    }
    tick_ = seconds(remote_.watchdogTickSec);
    nextTick_ = rules_.start + tick_;
    for (;;) {
      std::optional<KickReq> req;
      if (!next(req)) return;
      chans::Node cur;
      {
        base::MutexLock l(app_.mu);
        // A wake-up of a connection that has moved on, or while an action
        // runs, does nothing; a request taken now is dropped.
        if (!sameConnection() || !app_.conn_.idle()) continue;
        const chans::Node* sel = app_.record_.selected();
        cur = sel ? *sel : chans::Node{};
      }
      std::optional<Leave> leave;
      if (req) {
        jlog("сторож: просьба %s (%s)", requestName(req->kind), req->event);
        leave = serve(*req, cur);
      } else {
        if (rules_.channelFails > 0 || rules_.adapterFails > 0)
          jlog("сторож: тик, неудач канала %d, адаптера %d", rules_.channelFails, rules_.adapterFails);
        leave = onTick(cur);
      }
      if (leave && !switchFrom(cur, *leave)) return;
      // A tick's probes and downloads leave their buffers free behind.
      platform::releaseFreeMemory();
    }
  }

 private:
  // Waits for a request, a tick or the stop signal; false on the stop.
  // Ticks missed while the loop was busy are dropped but one, as a ticker
  // drops them.
  bool next(std::optional<KickReq>& req) {
    for (;;) {
      if (stop_.closed()) return false;
      if ((req = queue_.tryTake())) return true;
      base::SteadyPoint now = clock_.steady();
      if (now >= nextTick_) {
        auto missed = (now - nextTick_) / tick_;
        nextTick_ += tick_ * (missed + 1);
        return true;
      }
      clock_.wait(wakeup_, nextTick_ - now);
    }
  }

  bool sameConnection() REQUIRES(app_.mu) { return app_.conn_.generation() == gen_ && app_.conn_.connected(); }
  bool current() EXCLUDES(app_.mu) {
    base::MutexLock l(app_.mu);
    return sameConnection();
  }
  // The same, with no user action running; taken under the core runner, it
  // holds until the runner is let go (a disconnect needs the runner).
  bool mayAct() EXCLUDES(app_.mu) {
    base::MutexLock l(app_.mu);
    return sameConnection() && app_.conn_.idle();
  }

  std::optional<Leave> serve(const KickReq& req, const chans::Node& cur) {
    switch (req.kind) {
      case WatchRequest::Switch:
        return leaveFor(LeaveCause::Asked, &req);
      case WatchRequest::Reserve:
        returnFromReserve(cur);
        return std::nullopt;
      case WatchRequest::Restart: {
        {
          base::MutexLock run(app_.runMu);
          bool same = false;
          {
            base::MutexLock l(app_.mu);
            same = sameConnection();
          }
          // A core that does not start fails the probe below, which
          // decides; its reason is in the journal already.
          if (same) (void)app_.startXray(cur);
        }
        bool ok = app_.probeNode(cur, kProbeTimeout);
        app_.report(req.event, base::Json{{"channel", cur.Tag}, {"ok", ok}});
        return leaveFor(afterRequestRestart(ok));
      }
    }
    return Leave{};
  }

  void returnFromReserve(const chans::Node& cur) {
    {
      // The request was posted while the connection was on a reserve
      // server; the loop may have moved it to a main server since.
      base::MutexLock l(app_.mu);
      if (!app_.isReserve(cur.Tag)) return;
    }
    std::optional<std::string> found = app_.tryReturnFromReserve(gen_);
    if (!found) return;
    const std::string tag = *found;
    {
      base::MutexLock run(app_.runMu);
      // A sync may have rebuilt the list while the trial ran: the server
      // is found again by its name, and a server no longer listed is not
      // returned to.
      chans::Node node;
      {
        base::MutexLock l(app_.mu);
        if (!sameConnection() || !app_.conn_.idle()) return;
        const State& s = app_.record_.state();
        std::optional<size_t> at = indexOf(s.Nodes, tag);
        if (!at) return;
        node = s.Nodes[*at];
      }
      if (app_.startXray(node)) {
        // Back to the reserve server that carried the user; should that
        // fail too, the next tick's probe finds the silent channel.
        (void)app_.startXray(cur);
        return;
      }
      base::MutexLock l(app_.mu);
      State& s = app_.record_.state();
      if (std::optional<size_t> at = indexOf(s.Nodes, tag)) s.Selected = static_cast<int64_t>(*at);
      app_.page_.note = "Вернулись на " + base::displayTag(tag);
      app_.memory_.returned(tag, clock_.steady());
      app_.save();
    }
    app_.report("вернулся с запасного канала", base::Json{{"channel", tag}});
    App* app = &app_;
    app->spawn("rememberGood", [app, tag] { app->rememberGood(tag); });
  }

  std::optional<Leave> onTick(const chans::Node& cur) {
    if (!app_.probeNode(cur, kProbeTimeout)) return onFailedProbe(cur);
    bool tun = false;
    {
      base::MutexLock l(app_.mu);
      tun = app_.conn_.throughAdapter();
    }
    if (tun && !adapterWorks(cur)) return std::nullopt;
    return downloadCheck();
  }

  // The adapter's own paths: names through its DNS server, plain IP
  // traffic. Two failures in a row restart the core, four move the
  // connection to the system proxy. False when they failed.
  bool adapterWorks(const chans::Node& cur) {
    bool dns = tunDNSWorks(clock_.realSpan(kTunDNSTimeout));
    bool ip = tunIPWorks(clock_.realSpan(kTunIPTimeout));
    base::SteadyPoint now = clock_.steady();
    if (healthDue(rules_, now)) {
      Traffic t = app_.env_.coreTraffic(app_.core_.place().metricsPort(), clock_.realSpan(kMetricsTimeout));
      app_.report("здоровье",
                  base::Json{{"channel", cur.Tag},
                             {"tun_dns", dns},
                             {"tun_ip", ip},
                             {"up_kb", t.up / 1024},
                             {"down_kb", t.down / 1024},
                             {"min", std::chrono::duration_cast<std::chrono::minutes>(now - rules_.start).count()}});
      rules_.lastHealth = now;
    }
    AdapterStep step = onAdapterCheck(rules_, dns, ip);
    rules_ = step.state;
    if (step.action == AdapterAction::Passed) return true;
    jlog("адаптер: dns=%v ip=%v (неудача %d) | ядро: %s", dns, ip, step.failure, app_.coreLogTail(2));
    base::Json fields{{"channel", cur.Tag}, {"tun_dns", dns}, {"tun_ip", ip}};
    if (step.action == AdapterAction::RestartCore) {
      fields["core_log"] = app_.coreLogTail(5);
      app_.report("весь компьютер: канал жив, а через адаптер не идёт — перезапускаю", fields);
      base::MutexLock run(app_.runMu);
      // A core that does not start fails the next tick's probe.
      if (current()) (void)app_.startXray(cur);
    } else if (step.action == AdapterAction::ToProxyMode) {
      fields["core_log"] = app_.coreLogTail(5);
      app_.report("весь компьютер не работает — перехожу на системный прокси", fields);
      {
        base::MutexLock run(app_.runMu);
        // As above: the next tick's probe judges a failed start.
        if (current()) (void)app_.toProxyMode(cur);
      }
    }
    return false;
  }

  // Small probes can pass on a channel that stalls on anything bigger.
  std::optional<Leave> downloadCheck() {
    DownloadStep step = downloadDue(rules_, app_.bigEvery(), clock_.steady());
    rules_ = step.state;
    if (!step.run) return std::nullopt;
    return leaveFor(afterDownload(downloadTest(app_.env_, app_.core_.place().socksPort())));
  }

  std::optional<Leave> onFailedProbe(const chans::Node& cur) {
    StrikeStep step = engine::onFailedProbe(rules_, remote_);
    rules_ = step.state;
    if (step.action == StrikeAction::RestartCore) {
      bool same = false;
      base::Error err;
      {
        base::MutexLock run(app_.runMu);
        same = mayAct();
        if (same) err = app_.startXray(cur);
      }
      jlog("сторож: неудача %d — перезапуск ядра на %s (same=%v, err=%v)", rules_.channelFails, cur.Tag, same, err);
      const bool revived = same && !err && app_.probeNode(cur, kProbeTimeout);
      if (revived) app_.report("канал ожил после перезапуска ядра", base::Json{{"channel", cur.Tag}});
      rules_ = afterStrikeRestart(rules_, revived);
      return std::nullopt;
    }
    if (step.action == StrikeAction::Wait) return std::nullopt;
    return leaveFor(afterInternetCheck(app_.env_.internetUp(clock_.realSpan(kInternetEach))));
  }

  // Moves the connection off `cur` to the next server that works. False
  // when the connection has moved on meanwhile and the loop must end. The
  // server left and the one found are named by their tags across the
  // search, which runs without the lock.
  bool switchFrom(const chans::Node& cur, const Leave& why) {
    const std::string& tag = cur.Tag;
    int left = -1;  // where the server left stood when the search began; -1: no longer listed
    {
      base::MutexLock l(app_.mu);
      if (!app_.conn_.connected() || !app_.conn_.begin(Action::Switch, "Канал перестал отвечать — переключаемся…"))
        return true;
      if (std::optional<size_t> at = indexOf(app_.record_.state().Nodes, tag)) left = static_cast<int>(*at);
    }
    jlog("сторож: ухожу с %s (frozen=%v, %s)", tag, why.frozen, why.reason);
    if (why.frozen) app_.markBad(tag);
    std::string event = !why.reason.empty() ? why.reason
                        : why.frozen        ? "запросы уходят, ответов нет — ухожу"
                                            : "канал перестал отвечать, ищу другой";
    base::Json fields{{"channel", tag}};
    if (why.extra.is_object())
      for (const auto& [k, v] : why.extra.items()) fields[k] = v;
    app_.report(event, fields);

    std::string fingerprint = netFingerprint(app_.env_);
    // The tags as the search is about to see the list: the journal gives
    // the found server's place in it.
    std::vector<std::string> searched;
    {
      base::MutexLock l(app_.mu);
      app_.memory_.leaving(tag, fingerprint, clock_.steady(), remote_);
      for (const chans::Node& n : app_.record_.state().Nodes) searched.push_back(n.Tag);
    }

    base::Result<std::string> r = app_.tryNodes(left + 1, left, gen_);
    const std::string newTag = r.err ? std::string() : r.val;
    int searchedAt = -1;
    if (!newTag.empty()) {
      auto it = std::find(searched.begin(), searched.end(), newTag);
      if (it != searched.end()) searchedAt = static_cast<int>(it - searched.begin());
    }
    {
      base::MutexLock run(app_.runMu);
      std::optional<chans::Node> back;
      bool failed = false;
      {
        base::MutexLock l(app_.mu);
        app_.conn_.end();
        if (app_.conn_.generation() != gen_ || r.err == errCanceled) return false;
        jlog("сторож: итог перебора idx=%d err=%v", searchedAt, r.err);
        // A server that a sync took off the list meanwhile is not selected:
        // the search counts as failed.
        const State& s = app_.record_.state();
        failed = r.err || !indexOf(s.Nodes, newTag);
        if (failed) {
          if (std::optional<size_t> at = indexOf(s.Nodes, tag)) back = s.Nodes[*at];
          app_.page_.note = "Связь неустойчива — продолжаем искать рабочий канал";
        }
      }
      if (failed) {
        // Back on the server it left: no other carried traffic. A start
        // that fails leaves the next tick's probe to go on searching.
        if (back) (void)app_.startXray(*back);
        return true;
      }
      base::MutexLock l(app_.mu);
      State& s = app_.record_.state();
      std::optional<size_t> found = indexOf(s.Nodes, newTag);
      if (!found) return true;
      s.Selected = static_cast<int64_t>(*found);
      app_.page_.note = "Переключились на " + base::displayTag(newTag);
      app_.save();
    }
    App* app = &app_;
    app->spawn("rememberGood", [app, newTag] { app->rememberGood(newTag); });
    return true;
  }

  App& app_;
  base::Clock& clock_;
  base::Signal& stop_;
  WatchQueue& queue_;
  Wakeup wakeup_;
  uint64_t gen_ = 0;
  acct::Remote remote_;
  base::Duration tick_{};
  base::SteadyPoint nextTick_;
  WatchState rules_;  // the counters and times the rules decide on
};

void App::startWatch(std::string fingerprint) {
  auto stop = std::make_shared<base::Signal>();
  auto queue = std::make_shared<WatchQueue>();
  conn_.watch(stop, queue);
  uint64_t g = conn_.generation();
  spawn("watch", [this, stop, queue] { watchLoop(stop, queue); });
  spawn("observe", [this, stop, g, fingerprint] { observe(stop, g, fingerprint); });
}

void App::kickWatch(WatchRequest kind, const std::string& event, bool markBad, const base::Json& extra) {
  std::shared_ptr<WatchQueue> q;
  {
    base::MutexLock l(mu);
    q = conn_.queue();
  }
  if (!q) return;
  q->tryPut(KickReq{kind, event, markBad, extra});
}

void App::watchLoop(std::shared_ptr<base::Signal> stop, std::shared_ptr<WatchQueue> queue) {
  Watch(*this, *stop, *queue).run();
}

bool App::probeNode(const chans::Node&, base::Duration timeout) {
  // Always the SOCKS5 inbound, also while the failover group is configured:
  // the question is whether the user's traffic gets through.
  return env_.probe(core_.place().socksPort(), clock_.realSpan(timeout));
}

base::Duration App::bigEvery() {
  base::MutexLock l(mu);
  if (record_.state().BigProbeSec) return seconds(*record_.state().BigProbeSec);
  return kDefaultBigEvery;
}

}  // namespace nerio::engine
