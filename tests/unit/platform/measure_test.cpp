// The connect-time measurement against real sockets on loopback: servers
// that accept, refuse, or never answer, literals and names, all at once.
#include <gtest/gtest.h>

#include <chrono>

#include "doubles/core/loopback.h"
#include "engine/order.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace {

// The host goes in as given, brackets or empty text included, and the port stays an int64_t so
// that a case can carry a number no TCP port can have.
chans::Node node(const std::string& host, int64_t port) {
  chans::Node n;
  n.Tag = host;
  n.Host = host;
  n.Port = port;
  return n;
}

TEST(MeasureTest, EveryKindOfServerInOneCall) {
  doubles::Listener live;
  doubles::Listener live6("::1");
  doubles::FullListener silent;
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(silent.silent()) << "the silent listener answers";
  // Refusal depends on nothing listening on this port while the measurement runs.
  int closed = doubles::freePort();
  struct Case {
    const char* name;
    chans::Node n;
    bool reached;
  };
  // The failing names and hosts carry the live listener's port, so only the host can make them
  // fail. The port past 65535 catches a cut to 16 bits: with a live port of 40000 it is 105536,
  // which would wrap to 40000 and reach the listener.
  std::vector<Case> cases = {
      {"accepting", node("127.0.0.1", live.port()), true},
      {"refusing", node("127.0.0.1", closed), false},
      {"never answering", node("127.0.0.1", silent.port()), false},
      {"a host name", node("localhost", live.port()), true},
      {"a name that does not resolve", node("nerio-measure.invalid", live.port()), false},
      {"port 0", node("127.0.0.1", 0), false},
      {"port past 65535", node("127.0.0.1", 65536 + live.port()), false},
      {"no host", node("", live.port()), false},
      {"garbage host", node("[::1", live.port()), false},
  };
  // Without IPv6 loopback these two cases are left out and the rest still run.
  if (live6.ok()) {
    cases.push_back({"an IPv6 literal", node("::1", live6.port()), true});
    cases.push_back({"an IPv6 literal in brackets", node("[::1]", live6.port()), true});
  }
  std::vector<chans::Node> ns;
  // Results are matched by position: times[i] is the answer for cases[i], so both lists keep one
  // order.
  for (const auto& c : cases) ns.push_back(c.n);

  auto start = std::chrono::steady_clock::now();
  auto times = engine::measure(ns, 1500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(times.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].reached) {
      EXPECT_GT(times[i].count(), 0) << cases[i].name;
      EXPECT_LT(times[i], 1500ms) << cases[i].name;
    } else {
      // Refused, timed out, unresolved and malformed all give the same -1.
      EXPECT_EQ(times[i].count(), -1) << cases[i].name;
    }
  }
  // The silent server holds the call for the whole time-out, and no
  // longer: nothing waits for one server after another.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);
}

TEST(MeasureTest, ReturnsAtOnceWhenEveryServerHasAnswered) {
  doubles::Listener live;
  int closed = doubles::freePort();
  std::vector<chans::Node> ns;
  // Odd indexes go to the listener, even ones to the closed port, 100 of each.
  for (int i = 0; i < 200; ++i) ns.push_back(node("127.0.0.1", i % 2 ? live.port() : closed));
  auto start = std::chrono::steady_clock::now();
  auto times = engine::measure(ns, 5000ms);
  // Half the 5000 ms time-out, so a call that sat it out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  for (size_t i = 0; i < ns.size(); ++i) EXPECT_EQ(times[i].count() > 0, i % 2 == 1) << i;
}

TEST(MeasureTest, NothingToMeasure) {
  EXPECT_TRUE(engine::measure({}, 1000ms).empty());
  doubles::Listener live;
  // A zero time-out still yields one entry per node, -1 even for a server that accepts.
  auto times = engine::measure({node("127.0.0.1", live.port())}, 0ms);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].count(), -1);
}

TEST(MeasureTest, ManyNamesShareTheirLookups) {
  doubles::Listener live;  // its accept queue holds 128
  // 100 connections stay below those 128, so none needs to wait for room in the queue.
  std::vector<chans::Node> ns(100, node("localhost", live.port()));
  auto times = engine::measure(ns, 3000ms);
  for (const auto& t : times) EXPECT_GT(t.count(), 0);
}

}  // namespace
