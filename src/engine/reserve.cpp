#include "engine/reserve.h"

#include <string_view>

#include "acct/remote.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/core_runner.h"
#include "engine/filename.h"
#include "engine/env.h"
#include "engine/probe.h"
#include "platform/files.h"

namespace nerio::engine {

namespace {
std::string_view withoutPrefix(std::string_view tag) {
  constexpr std::string_view kPrefix = "Nerio-";
  if (base::startsWith(tag, kPrefix)) tag.remove_prefix(kPrefix.size());
  return tag;
}
}  // namespace

bool isReserveTag(const std::string& tag, const std::vector<std::string>& reserve) {
  std::string_view t = withoutPrefix(tag);
  for (const auto& r : reserve)
    if (withoutPrefix(r) == t) return true;
  return false;
}

bool App::isReserve(const std::string& tag) { return isReserveTag(tag, record_.state().Reserve); }

namespace {
// The trial core's ports are this far above the engine's, so a trial never
// touches the live channel's ports.
constexpr int kTrialPortOff = 30;
constexpr size_t kMaxTrials = 4;
constexpr auto kTrialSettle = std::chrono::milliseconds(900);
constexpr auto kTrialProbe = std::chrono::seconds(6);
constexpr auto kTrialBigProbe = std::chrono::seconds(5);
}  // namespace

std::optional<std::string> App::tryReturnFromReserve(uint64_t generation) {
  // A trial's document holds what the live one would for the candidate,
  // but for the failover group and whole-computer mode, which judge no
  // server alone.
  CoreDocument common;
  std::vector<std::string> reserve;
  {
    base::MutexLock l(mu);
    const State& s = record_.state();
    common.nodes = s.Nodes;
    common.remote = remoteLocked();
    common.key = s.Key;
    reserve = s.Reserve;
  }
  const std::vector<chans::Node> nodes = common.nodes;
  const std::string fingerprint = netFingerprint(env_);
  const std::vector<int> order = orderForConnect(false);
  const CorePlace trialPlace{filename::trialFolder(dir_), xrayPath(), portOff() + kTrialPortOff};
  size_t trials = 0;
  for (int i : order) {
    if (trials >= kMaxTrials) break;
    if (i < 0 || i >= static_cast<int>(nodes.size())) continue;
    const chans::Node& node = nodes[static_cast<size_t>(i)];
    if (isReserveTag(node.Tag, reserve) || noReturn(fingerprint, node.Tag) || isBad(node.Tag)) continue;
    // A folder that cannot be made fails the trial's configuration write,
    // which counts as a failed trial.
    (void)platform::mkdirAll(trialPlace.dir);
    ++trials;
    bool passed = false;
    {
      // A runner of its own: its core, folder and ports are its own, and
      // its exits are only journalled, never taken for crashes.
      CoreRunner trial(trialPlace);
      CoreRunner::Start started = trial.start([&](Tuning tuning) {
        CoreDocument doc = common;
        doc.node = node;
        doc.tuning = tuning;
        if (tuning == Tuning::Defaults) doc.remote = acct::BuiltinRemote();
        return doc;
      });
      if (!started.refusedCause.empty())
        report("ядро отвергло настройки сервиса — запущено с настройками по умолчанию",
               base::Json{{"channel", node.Tag}, {"error", started.refusedCause}});
      if (started.err) {
        trial.stop();
        continue;
      }
      clock_.sleep(kTrialSettle);
      const int port = trialPlace.socksPort();
      passed = env_.probe(port, clock_.realSpan(kTrialProbe)) && env_.bigProbe(port, kTrialBigProbe);
      trial.stop();
    }
    {
      base::MutexLock l(mu);
      if (conn_.generation() != generation) return std::nullopt;
    }
    if (passed) return node.Tag;
  }
  return std::nullopt;
}

}  // namespace nerio::engine
