// The traffic observer: watches what the user's own traffic does through
// the core's byte counters, and asks the watch loop to restart the core or
// to switch servers when the network changes, requests go unanswered, the
// channel is throttled, names stop resolving, or the server in use is a
// reserve server. On the side it remembers the best rate per server and
// network.
#include <optional>

#include "acct/remote.h"
#include "base/settings.h"
#include "engine/app.h"
#include "engine/env.h"
#include "engine/journal.h"
#include "engine/observe_rules.h"
#include "engine/probe.h"
#include "platform/dial.h"

namespace nerio::engine {

namespace {
using std::chrono::seconds;

constexpr auto kTick = seconds(2);
constexpr auto kMetricsTimeout = seconds(2);
constexpr auto kNameProbe = seconds(6);
}  // namespace

// Gathers the readings of each tick, asks the rules (observe_rules.h) what
// they mean, and carries the answer out: journal lines, requests to the
// watch loop, the remembered rates.
class App::Observer {
 public:
  Observer(App& app, base::Signal& stop, uint64_t gen, std::string fingerprint)
      : app_(app), clock_(app.clock_), stop_(stop), gen_(gen), fingerprint_(std::move(fingerprint)) {}

  void run() {
    rules_ = observerStart(clock_.steady(), std::move(fingerprint_));
    base::SteadyPoint next = rules_.start + kTick;
    for (;;) {
      base::SteadyPoint now = clock_.steady();
      if (now < next) {
        if (clock_.wait(stop_, next - now)) return;
        continue;
      }
      next += kTick * ((now - next) / kTick + 1);
      if (stop_.closed()) return;
      tick();
    }
  }

 private:
  void tick() {
    bool active = false, tun = false;
    acct::Remote remote;
    std::string tag;
    {
      base::MutexLock l(app_.mu);
      active = app_.conn_.generation() == gen_ && app_.conn_.connected() && app_.conn_.idle();
      remote = app_.remoteLocked();
      if (const chans::Node* sel = app_.record_.selected()) tag = sel->Tag;
      tun = app_.conn_.throughAdapter();
    }
    if (!active) {
      rules_ = onInactive(std::move(rules_));
      return;
    }
    const base::SteadyPoint now = clock_.steady();
    NetworkStep net = onActiveTick(std::move(rules_), netFingerprint(app_.env_), now, remote);
    rules_ = std::move(net.state);
    if (net.action != NetworkAction::Same) jlog("сеть: %s → %s", net.from, rules_.accepted);
    if (net.action == NetworkAction::AcceptedRestart) {
      app_.kickWatch(WatchRequest::Restart, "сеть сменилась — перезапускаю ядро", false, nullptr);
      return;
    }

    Traffic t = app_.env_.coreTraffic(app_.core_.place().metricsPort(), clock_.realSpan(kMetricsTimeout));
    if (!t.found) return;  // the core is restarting: this tick says nothing
    // The counters' own time: the look at the network and the request
    // before them take a while of their own, and on a busy computer not
    // always the same while; a rate over the tick's start time would count
    // that difference as traffic.
    const base::SteadyPoint readAt = clock_.steady();
    rules_ = onTraffic(std::move(rules_), t, readAt);
    if (waitingCheck(remote, t)) {
      // What the check itself moved counts at the next tick, over the time
      // since this reading.
      rules_ = endTick(std::move(rules_), t, readAt);
      return;
    }
    if (minuteDue(rules_)) minute(remote, tag, now);
    Ask reserve = onReserveCheck(std::move(rules_), isReserve(tag), now, remote);
    rules_ = std::move(reserve.state);
    if (reserve.ask) app_.kickWatch(WatchRequest::Reserve, "", false, nullptr);
    nameCheck(remote, tun, now);
    rules_ = endTick(std::move(rules_), t, readAt);
  }

  bool isReserve(const std::string& tag) {
    base::MutexLock l(app_.mu);
    return app_.isReserve(tag);
  }

  // True when a switch was asked for and the tick ends.
  bool waitingCheck(const acct::Remote& remote, const Traffic& t) {
    WaitCheck check = waitCheckDue(std::move(rules_), t, clock_.steady(), remote);
    rules_ = std::move(check.state);
    if (!check.run) return false;
    Download verdict = downloadTest(app_.env_, app_.core_.place().socksPort());
    jlog("человек ждёт: ушло %d КБ, пришло %d КБ, 64 КБ качаются: %v", check.sent / 1024, check.got / 1024,
         verdict == Download::Passes);
    WaitVerdict after = afterWaitTest(std::move(rules_), verdict, clock_.steady());
    rules_ = std::move(after.state);
    if (!after.leave) return false;
    app_.kickWatch(WatchRequest::Switch, "запросы уходят, ответов нет — ухожу", true,
                   base::Json{{"up_kb", check.sent / 1024}, {"down_kb", check.got / 1024}});
    return true;
  }

  // Once a minute: the best rate is remembered for this server and
  // network, and compared with what it usually delivers here.
  void minute(const acct::Remote& remote, const std::string& tag, base::SteadyPoint now) {
    std::string fp = netFingerprint(app_.env_);
    if (recordDue(rules_, tag)) {
      MinuteStep step;
      // The entry's stamp is stored and compared with the date.
      const int64_t nowUnix = base::unixSeconds(clock_.wall());
      {
        base::MutexLock l(app_.mu);
        State& s = app_.record_.state();
        pullFutureStamps(s, nowUnix);
        std::string key = observedKey(fp, tag);
        Observed prev;
        auto it = s.Observed.find(key);
        if (it != s.Observed.end()) prev = it->second;
        step = onMinute(std::move(rules_), prev, nowUnix, now, remote);
        if (step.store) s.Observed[key] = *step.store;
        app_.save();
      }
      rules_ = std::move(step.state);
      if (step.throttle)
        app_.kickWatch(WatchRequest::Switch, "канал придушен, ухожу с него", true,
                       base::Json{{"now_kbs", step.throttle->nowKBs}, {"usual_kbs", step.throttle->usualKBs}});
    }
    rules_ = endMinute(std::move(rules_));
  }

  // Through the adapter, names can fail while the channel itself is alive.
  void nameCheck(const acct::Remote& remote, bool tun, base::SteadyPoint now) {
    Ask due = nameCheckDue(std::move(rules_), tun, now, remote);
    rules_ = std::move(due.state);
    if (!due.ask) return;
    const bool probed = app_.env_.probe(app_.core_.place().socksPort(), clock_.realSpan(kNameProbe));
    const bool failed = probed && static_cast<bool>(platform::lookupHost(base::settings().nameCheckHost));
    Ask after = afterNameCheck(std::move(rules_), probed, failed);
    rules_ = std::move(after.state);
    if (after.ask) app_.kickWatch(WatchRequest::Restart, "имена не разрешаются при живом канале", false, nullptr);
  }

  App& app_;
  base::Clock& clock_;
  base::Signal& stop_;
  const uint64_t gen_;
  std::string fingerprint_;  // the network at the start, until run takes it
  ObserverState rules_;      // the memory the rules decide on
};

void App::observe(std::shared_ptr<base::Signal> stop, uint64_t generation, std::string fingerprint) {
  Observer(*this, *stop, generation, std::move(fingerprint)).run();
}

}  // namespace nerio::engine
