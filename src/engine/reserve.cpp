#include "engine/reserve.h"

#include <string_view>

#include "base/strings.h"
#include "engine/app.h"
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

bool App::isReserve(const std::string& tag) { return isReserveTag(tag, state.Reserve); }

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
  std::vector<chans::Node> nodes;
  std::string settings;
  std::vector<std::string> reserve;
  {
    base::MutexLock l(mu);
    nodes = state.Nodes;
    settings = state.Settings;
    reserve = state.Reserve;
  }
  const std::string fingerprint = netFingerprint(env);
  const std::vector<int> order = orderForConnect(false);
  const std::string trialDir = filename::trialFolder(dir);
  size_t trials = 0;
  for (int i : order) {
    if (trials >= kMaxTrials) break;
    if (i < 0 || i >= static_cast<int>(nodes.size())) continue;
    const chans::Node& node = nodes[static_cast<size_t>(i)];
    if (isReserveTag(node.Tag, reserve) || noReturn(fingerprint, node.Tag) || isBad(node.Tag)) continue;
    // A folder that cannot be made fails the trial's configuration write,
    // which counts as a failed trial.
    (void)platform::mkdirAll(trialDir);
    ++trials;
    bool passed = false;
    {
      // A separate engine object of its own: its core, folder, ports and
      // lock are its own, and it is never connected, so its core's exits
      // are never taken for crashes.
      ShiftedPorts trialEnv(env, kTrialPortOff);
      App trial(trialDir, xrayPath, false, trialEnv);
      {
        base::MutexLock l(trial.mu);
        trial.state.Settings = settings;
        trial.state.Nodes = nodes;
      }
      base::MutexLock run(trial.runMu);
      if (trial.startXray(node)) {
        trial.stopXray();
        continue;
      }
      clock.sleep(kTrialSettle);
      const int port = kSocksPort + trial.portOff;
      passed = env.probe(port, clock.realSpan(kTrialProbe)) && env.bigProbe(port, kTrialBigProbe);
      trial.stopXray();
    }
    {
      base::MutexLock l(mu);
      if (gen != generation) return std::nullopt;
    }
    if (passed) return node.Tag;
  }
  return std::nullopt;
}

}  // namespace nerio::engine
