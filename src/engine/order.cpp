/*
 * Builds the list of node indices that a connect tries, and keeps the memories of good and bad
 * servers. orderForConnect copies the nodes under the mutex, measures them with it released, then
 * takes it again and passes one index vector through the rules. Each rule rearranges what the one
 * before it left, so the later rule wins: a server that recently worked on this network goes first
 * even if it is a reserve one or another is faster. rememberGood writes the entries that this last
 * rule reads.
 */
#include "engine/order.h"

#include <algorithm>

#include "acct/remote.h"
#include "engine/app.h"
#include "engine/env.h"
#include "engine/reserve.h"
#include "platform/measure.h"

namespace nerio::engine {

namespace {
constexpr int64_t kGoodHereKeep = 30;
constexpr int64_t kGoodHereMaxAgeSec = 30 * 24 * 3600;

// Moves the entry at `pos` to the front, the others keeping their order.
void toFront(std::vector<int>& order, size_t pos) {
  // Needs `pos` below the size. For {4, 7, 2, 9} and position 2 the result is {2, 4, 7, 9}; a
  // plain swap would give {2, 7, 4, 9} and lose the order of the earlier rules.
  std::rotate(order.begin(), order.begin() + static_cast<long>(pos), order.begin() + static_cast<long>(pos) + 1);
}

const std::string& tagOf(const std::vector<chans::Node>& nodes, int i) { return nodes[static_cast<size_t>(i)].Tag; }
}  // namespace

std::vector<base::Duration> measure(const std::vector<chans::Node>& nodes, base::Duration timeout) {
  std::vector<platform::ConnectTarget> targets;
  targets.reserve(nodes.size());
  for (const auto& n : nodes) targets.push_back({n.Host, n.Port});
  return platform::measureConnects(targets, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

std::vector<int> circularOrder(int n, int64_t selected) {
  if (selected < 0 || selected >= n) selected = 0;
  std::vector<int> order;
  order.reserve(static_cast<size_t>(std::max(n, 0)));
  // Four nodes with 2 selected give 2, 3, 0, 1. With `n` at 0 the loop never runs, so there is no
  // division by zero.
  for (int k = 0; k < n; ++k) order.push_back(static_cast<int>((selected + k) % n));
  return order;
}

void sortByLatency(std::vector<int>& order, const std::vector<base::Duration>& times) {
  auto timed = [&](int i) { return times[static_cast<size_t>(i)].count() > 0; };
  if (std::none_of(order.begin(), order.end(), timed)) return;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    // A failed connect is -1 ns and would sort ahead of every real time if compared directly.
    // Times of -1 ns, 30 ms and 20 ms turn 0, 1, 2 into 2, 1, 0.
    if (timed(a) != timed(b)) return timed(a);
    if (!timed(a)) return false;
    return times[static_cast<size_t>(a)] < times[static_cast<size_t>(b)];
  });
}

void fastestFirst(std::vector<int>& order, const std::vector<chans::Node>& nodes,
                  const std::map<std::string, Observed>& observed, const std::string& fingerprint, int64_t nowUnix) {
  if (order.size() < 2) return;
  size_t bestPos = 0;
  int64_t best = 0;
  for (size_t p = 0; p < order.size(); ++p) {
    auto it = observed.find(observedKey(fingerprint, tagOf(nodes, order[p])));
    if (it == observed.end() || nowUnix - it->second.At >= kObservedFreshSec) continue;
    // Strictly greater, so of two equal rates the node already nearer the front wins.
    if (it->second.Bps > best) {
      best = it->second.Bps;
      bestPos = p;
    }
  }
  // Position 0 means either that the front node is itself the fastest or that no node has a fresh
  // rate; both leave the order alone.
  if (bestPos == 0) return;
  int64_t front = 0;
  // A front rate of 2,000,000 is overtaken from 3,000,000 on (6,000,000 >= 6,000,000), but not by
  // 2,900,000, so small differences in rate don't undo the order found so far.
  if (auto it = observed.find(observedKey(fingerprint, tagOf(nodes, order[0]))); it != observed.end()) front = it->second.Bps;
  // best >= 1.5 × front, in integers that cannot overflow.
  if (front == 0 || static_cast<__int128>(best) * 2 >= static_cast<__int128>(front) * 3) toFront(order, bestPos);
}

void reserveLast(std::vector<int>& order, const std::vector<chans::Node>& nodes,
                 const std::vector<std::string>& reserve) {
  // The predicate is negated because the partition puts the elements that satisfy it first.
  std::stable_partition(order.begin(), order.end(), [&](int i) { return !isReserveTag(tagOf(nodes, i), reserve); });
}

void lastGoodFirst(std::vector<int>& order, const std::vector<chans::Node>& nodes,
                   const std::map<std::string, GoodHere>& goodHere, const std::string& fingerprint, int64_t hours,
                   int64_t nowUnix) {
  if (hours <= 0) return;
  auto it = goodHere.find(fingerprint);
  if (it == goodHere.end() || nowUnix - it->second.At >= hours * 3600) return;
  // Starts at 1, since a server already in front needs no move. A remembered tag that is no longer
  // among the nodes matches nothing and the order stands.
  for (size_t p = 1; p < order.size(); ++p) {
    if (tagOf(nodes, order[p]) == it->second.Tag) {
      toFront(order, p);
      return;
    }
  }
}

std::vector<int> App::orderForConnect(bool measureOn) {
  std::vector<chans::Node> nodes;
  acct::Remote remote;
  int64_t selected = 0;
  {
    // Copied so that the measurement, which may last as long as measureTimeoutMs, runs without
    // holding up other users of the mutex.
    base::MutexLock l(mu);
    nodes = record_.state().Nodes;
    remote = remoteLocked();
    selected = record_.state().Selected;
  }
  int n = static_cast<int>(nodes.size());
  std::vector<int> order = circularOrder(n, selected);
  if (measureOn && remote.measureOrder && n > 1)
    sortByLatency(order, measure(nodes, std::chrono::milliseconds(remote.measureTimeoutMs)));

  std::string fp = netFingerprint(env_);
  base::MutexLock l(mu);
  State& s = record_.state();
  // The memories' stamps are dates, compared with today's.
  int64_t now = base::unixSeconds(clock_.wall());
  // Comes before the rules because a stamp ahead of the clock has a negative age and would pass
  // their freshness tests.
  if (pullFutureStamps(s, now)) save();
  // The list may have changed while the lock was released; the rules read
  // the copy taken above, so every index stays valid for it.
  if (remote.speedOrder) fastestFirst(order, nodes, s.Observed, fp, now);
  reserveLast(order, nodes, s.Reserve);
  lastGoodFirst(order, nodes, s.GoodHere, fp, remote.lastGoodHours, now);
  return order;
}

void App::rememberGood(const std::string& tag) {
  std::string fp = netFingerprint(env_);
  base::MutexLock l(mu);
  State& s = record_.state();
  int64_t now = base::unixSeconds(clock_.wall());
  pullFutureStamps(s, now);
  s.GoodHere[fp] = GoodHere{tag, now};
  // Pruning begins with the 31st network and drops only entries older than 30 days, so the map can
  // stay larger while its entries are recent. The entry just written has age 0 and survives.
  if (static_cast<int64_t>(s.GoodHere.size()) > kGoodHereKeep)
    std::erase_if(s.GoodHere, [&](const auto& kv) { return now - kv.second.At > kGoodHereMaxAgeSec; });
  save();
}

bool App::isBad(const std::string& tag) {
  base::MutexLock l(mu);
  return memory_.bad(tag, clock_.steady());
}

// Uses the same steady clock that isBad asks with, so a change of the system's date doesn't shift
// the mark, unlike the dated GoodHere entries.
void App::markBad(const std::string& tag) {
  base::MutexLock l(mu);
  memory_.markBad(tag, clock_.steady());
}

// Looked up by network as well as server, and with no time passed in, unlike the bad mark.
bool App::noReturn(const std::string& fingerprint, const std::string& tag) {
  base::MutexLock l(mu);
  return memory_.returnBarred(fingerprint, tag);
}

}  // namespace nerio::engine
