// The read poller over real loopback connections: it reports the sockets
// watched that have something to read, a close among them, and only those;
// a socket removed (the last added, one in the middle, the first) is never
// reported again while the others still are; a wake ends a wait at once.
#include "platform/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "doubles/core/loopback.h"
#include "platform/env.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace {

struct Pair {
  doubles::Socket client = doubles::kNoSocket;
  doubles::Socket server = doubles::kNoSocket;
};

std::vector<Pair> connect(doubles::Socket listener, int n) {
  std::vector<Pair> pairs;
  for (int i = 0; i < n; ++i) {
    auto c = doubles::dialTcp("127.0.0.1", doubles::localPort(listener), 2s);
    EXPECT_TRUE(c.ok()) << c.err.str();
    auto s = doubles::acceptTcp(listener, 2s);
    EXPECT_TRUE(s.ok()) << s.err.str();
    pairs.push_back({c.val, s.val});
  }
  return pairs;
}

// The sockets a wait reports, sorted; waits until something is ready.
std::vector<int64_t> readyNow(platform::ReadPoller& p) {
  std::vector<int64_t> ready;
  EXPECT_GE(p.wait(ready, 2000), 0);
  std::sort(ready.begin(), ready.end());
  return ready;
}

std::vector<int64_t> serverSocks(const std::vector<Pair>& pairs, std::initializer_list<int> which) {
  std::vector<int64_t> out;
  for (int i : which) out.push_back(static_cast<int64_t>(pairs[static_cast<size_t>(i)].server));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ReadPoller, ReportsWhatIsReadyAndNothingRemoved) {
  platform::initProcess();
  auto l = doubles::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.err.str();
  platform::ReadPoller p;
  ASSERT_TRUE(p.ok());
  auto pairs = connect(l.val, 6);
  for (const auto& pr : pairs) ASSERT_TRUE(p.add(static_cast<int64_t>(pr.server)));
  std::vector<int64_t> ready;
  EXPECT_EQ(p.wait(ready, 50), 0) << "nothing was sent";
  EXPECT_TRUE(ready.empty());

  doubles::sendAll(pairs[1].client, "x", 1);
  doubles::sendAll(pairs[4].client, "y", 1);
  doubles::closeSocket(pairs[5].client);  // a close is something to read
  pairs[5].client = doubles::kNoSocket;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readyNow(p), serverSocks(pairs, {1, 4, 5}));
  // Level-triggered: unread, they are reported again.
  EXPECT_EQ(readyNow(p), serverSocks(pairs, {1, 4, 5}));

  // The last added, one in the middle and the first leave; the rest are
  // watched as before.
  for (int i : {5, 1, 0}) p.remove(static_cast<int64_t>(pairs[static_cast<size_t>(i)].server));
  for (int i : {0, 2, 3}) doubles::sendAll(pairs[static_cast<size_t>(i)].client, "z", 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readyNow(p), serverSocks(pairs, {2, 3, 4}));
  // Added again, a socket is watched again.
  ASSERT_TRUE(p.add(static_cast<int64_t>(pairs[1].server)));
  EXPECT_EQ(readyNow(p), serverSocks(pairs, {1, 2, 3, 4}));

  for (auto& pr : pairs) {
    p.remove(static_cast<int64_t>(pr.server));
    doubles::closeSocket(pr.server);
    if (pr.client != doubles::kNoSocket) doubles::closeSocket(pr.client);
  }
  doubles::closeSocket(l.val);
}

TEST(ReadPoller, AWakeEndsAWaitAtOnceAndWakesCountAsOne) {
  platform::initProcess();
  platform::ReadPoller p;
  ASSERT_TRUE(p.ok());
  std::vector<int64_t> ready;
  auto t0 = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    p.wake();
  });
  EXPECT_EQ(p.wait(ready, 5000), 0);
  waker.join();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 2s) << "the wake did not end the wait";
  // Wakes while nobody waits: the next wait ends at once, the one after
  // waits its time.
  for (int i = 0; i < 1000; ++i) p.wake();
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.wait(ready, 5000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.wait(ready, 200), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
}
