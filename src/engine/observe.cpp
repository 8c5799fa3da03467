// The traffic observer: watches what the user's own traffic does through
// the core's byte counters, and asks the watch loop to restart the core or
// to switch servers when the network changes, requests go unanswered, the
// channel is throttled, names stop resolving, or the server in use is a
// reserve server. On the side it remembers the best rate per server and
// network.
#include <algorithm>
#include <deque>
#include <optional>

#include "acct/remote.h"
#include "base/settings.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/journal.h"
#include "engine/probe.h"
#include "platform/dial.h"

namespace nerio::engine {

namespace {
using std::chrono::seconds;

constexpr auto kTick = seconds(2);
constexpr auto kChangeSettle = seconds(1);
constexpr auto kWindow = seconds(10);
constexpr auto kWindowMin = seconds(8);
constexpr auto kWaitNotBefore = seconds(20);
constexpr auto kMetricsTimeout = seconds(2);
constexpr auto kNameEvery = seconds(60);
constexpr auto kNameProbe = seconds(6);
constexpr int kTicksPerMinute = 30;
constexpr int kNameFailsToRestart = 2;
constexpr int64_t kMinuteBytes = 2 * 1024 * 1024;

struct Sample {
  base::SteadyPoint at;
  int64_t up = 0;
  int64_t down = 0;
};

class Observer {
 public:
  Observer(App& app, base::Signal& stop, uint64_t gen, std::string fingerprint)
      : app_(app), clock_(app.clock), stop_(stop), gen_(gen), accepted_(std::move(fingerprint)) {}

  void run() {
    start_ = clock_.steady();
    lastThrottle_ = lastReserve_ = lastName_ = start_;
    base::SteadyPoint next = start_ + kTick;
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
      active = app_.gen == gen_ && app_.connected && app_.busy.empty();
      remote = app_.remoteLocked();
      auto i = app_.state.Selected;
      if (i >= 0 && i < static_cast<int64_t>(app_.state.Nodes.size())) tag = app_.state.Nodes[static_cast<size_t>(i)].Tag;
      tun = app_.tunUp;
    }
    // While an action runs the counters say nothing about the channel;
    // the timers go on.
    if (!active) {
      forgetReadings();
      return;
    }
    const base::SteadyPoint now = clock_.steady();
    ++ticks_;
    if (networkChanged(remote, now)) return;

    Traffic t = coreTraffic(kMetricsPort + app_.portOff, clock_.realSpan(kMetricsTimeout));
    if (!t.found) return;  // the core is restarting: this tick says nothing
    // The counters' own time: the look at the network and the request
    // before them take a while of their own, and on a busy computer not
    // always the same while; a rate over the tick's start time would count
    // that difference as traffic.
    const base::SteadyPoint readAt = clock_.steady();
    rate(t, readAt);
    window(t, readAt);
    if (waitingCheck(remote, t)) {
      // What the check itself moved counts at the next tick, over the time
      // since this reading.
      prevDown_ = t.down;
      prevAt_ = readAt;
      return;
    }
    if (ticks_ % kTicksPerMinute == 0) minute(remote, tag, now);
    reserveCheck(remote, tag, now);
    nameCheck(remote, tun, now);
    prevDown_ = t.down;
    prevAt_ = readAt;
  }

  void forgetReadings() {
    prevDown_.reset();
    samples_.clear();
  }

  // A different network is believed when the next tick still sees the
  // same one, so that a flap back and forth is never taken for a change,
  // nor are flaps elsewhere that ticks in a row happen to catch. True when
  // the core's restart was asked for and the tick ends.
  bool networkChanged(const acct::Remote& remote, base::SteadyPoint now) {
    std::string fp = netFingerprint();
    if (fp == accepted_) {
      changeSeen_.reset();
      return false;
    }
    if (!changeSeen_ || fp != seen_) {
      changeSeen_ = now;
      seen_ = fp;
      return false;
    }
    if (now - *changeSeen_ < kChangeSettle) return false;
    jlog("сеть: %s → %s", accepted_, fp);
    changeSeen_.reset();
    accepted_ = fp;
    if (!remote.restartCoreOnNetworkChange || fp.empty()) return false;
    app_.kickWatch(WatchRequest::Restart, "сеть сменилась — перезапускаю ядро", false, nullptr);
    forgetReadings();
    best_ = 0;
    return true;
  }

  // The best download rate of the minute. Divided by the time the reading
  // really covers: after a slow tick (a download test) or a skipped one,
  // the difference spans more than one tick.
  void rate(const Traffic& t, base::SteadyPoint now) {
    if (!prevDown_ || t.down < *prevDown_) return;
    int64_t d = t.down - *prevDown_;
    total_ += d;
    auto span = std::max<base::Duration>(now - prevAt_, std::chrono::milliseconds(1));
    int64_t perSec = static_cast<int64_t>(static_cast<double>(d) * 1e9 / static_cast<double>(span.count()));
    best_ = std::max(best_, perSec);
  }

  void window(const Traffic& t, base::SteadyPoint now) {
    // Counters going backwards: the core restarted, the window starts anew.
    if (!samples_.empty() && (t.up < samples_.back().up || t.down < samples_.back().down)) samples_.clear();
    samples_.push_back({now, t.up, t.down});
    while (now - samples_.front().at > kWindow) samples_.pop_front();
  }

  // Someone sent requests and little came back: whether a download still
  // gets through tells a dead channel from a quiet one. True when a switch
  // was asked for and the tick ends.
  bool waitingCheck(const acct::Remote& remote, const Traffic& t) {
    const base::SteadyPoint now = clock_.steady();
    const Sample& oldest = samples_.front();
    if (!remote.waitProbe || now - oldest.at < kWindowMin || now - start_ <= kWaitNotBefore) return false;
    if (lastWaitCheck_ && now - *lastWaitCheck_ <= seconds(remote.waitEverySec)) return false;
    int64_t sent = t.up - oldest.up;
    int64_t got = t.down - oldest.down;
    if (sent < remote.waitUpKB * 1024 || got >= sent) return false;
    lastWaitCheck_ = now;
    Download verdict = downloadTest(kSocksPort + app_.portOff, clock_);
    const bool ok = verdict == Download::Passes;
    jlog("человек ждёт: ушло %d КБ, пришло %d КБ, 64 КБ качаются: %v", sent / 1024, got / 1024, ok);
    if (ok) {
      lastWaitSuccess_ = clock_.steady();
      return false;
    }
    if (verdict == Download::InternetDown) return false;
    app_.kickWatch(WatchRequest::Switch, "запросы уходят, ответов нет — ухожу", true,
                   base::Json{{"up_kb", sent / 1024}, {"down_kb", got / 1024}});
    return true;
  }

  // Once a minute: the best rate is remembered for this server and
  // network, and compared with what it usually delivers here.
  void minute(const acct::Remote& remote, const std::string& tag, base::SteadyPoint now) {
    std::string fp = netFingerprint();
    if (best_ > 0 && total_ >= kMinuteBytes && !tag.empty()) {
      Observed prev;
      // The entry's stamp is stored and compared with the date.
      const int64_t nowUnix = base::unixSeconds(clock_.wall());
      {
        base::MutexLock l(app_.mu);
        pullFutureStamps(app_.state, nowUnix);
        std::string key = observedKey(fp, tag);
        auto it = app_.state.Observed.find(key);
        if (it != app_.state.Observed.end()) prev = it->second;
        if (nowUnix - prev.At >= kObservedFreshSec || prev.Bps < best_)
          app_.state.Observed[key] = Observed{best_, nowUnix};
        app_.save();
      }
      if (remote.slowSwitch && prev.Bps > 0 && now - lastThrottle_ >= seconds(remote.slowSwitchEverySec) &&
          best_ * remote.slowSwitchRatio < prev.Bps && best_ < remote.slowSwitchMaxKBs * 1024 && lastWaitSuccess_ &&
          now - *lastWaitSuccess_ <= seconds(remote.slowSwitchWaitSec)) {
        app_.kickWatch(WatchRequest::Switch, "канал придушен, ухожу с него", true,
                       base::Json{{"now_kbs", best_ / 1024}, {"usual_kbs", prev.Bps / 1024}});
        lastThrottle_ = now;
      }
    }
    best_ = 0;
  }

  void reserveCheck(const acct::Remote& remote, const std::string& tag, base::SteadyPoint now) {
    bool reserve = false;
    {
      base::MutexLock l(app_.mu);
      reserve = app_.isReserve(tag);
    }
    if (!remote.reserveReturn || !reserve || now - lastReserve_ < seconds(remote.reserveReturnEverySec)) return;
    app_.kickWatch(WatchRequest::Reserve, "", false, nullptr);
    lastReserve_ = now;
  }

  // Through the adapter, names can fail while the channel itself is alive.
  void nameCheck(const acct::Remote& remote, bool tun, base::SteadyPoint now) {
    if (!remote.nameWatch || !tun || now - lastName_ < kNameEvery) return;
    lastName_ = now;
    if (!probeVia(kSocksPort + app_.portOff, clock_.realSpan(kNameProbe))) return;
    if (platform::lookupHost(base::settings().nameCheckHost)) {
      if (++nameFails_ < kNameFailsToRestart) return;
      app_.kickWatch(WatchRequest::Restart, "имена не разрешаются при живом канале", false, nullptr);
    }
    nameFails_ = 0;
  }

  App& app_;
  base::Clock& clock_;
  base::Signal& stop_;
  const uint64_t gen_;
  std::string accepted_;
  std::string seen_;  // the other network that changeSeen_ first saw
  base::SteadyPoint start_;
  std::optional<base::SteadyPoint> changeSeen_;
  std::optional<int64_t> prevDown_;
  base::SteadyPoint prevAt_;
  std::deque<Sample> samples_;
  int64_t best_ = 0;
  int64_t total_ = 0;
  int64_t ticks_ = 0;
  std::optional<base::SteadyPoint> lastWaitCheck_, lastWaitSuccess_;
  base::SteadyPoint lastThrottle_, lastReserve_, lastName_;
  int nameFails_ = 0;
};
}  // namespace

void App::observe(std::shared_ptr<base::Signal> stop, uint64_t generation, std::string fingerprint) {
  Observer(*this, *stop, generation, std::move(fingerprint)).run();
}

}  // namespace nerio::engine
