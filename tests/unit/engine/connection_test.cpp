#include "engine/connection.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace nerio;
using engine::Action;
using engine::Connection;
using engine::Phase;

// Each step of a connection's life, and where it leaves the phase: what
// the page, the reports and the watch loop read.
TEST(ConnectionTest, ThePhaseThroughAConnectionsLife) {
  struct Step {
    const char* name;
    void (*apply)(Connection&);
    Phase from;
    Phase to;
  } steps[] = {
      {"up through the adapter", [](Connection& c) { c.up(true); }, Phase::Down, Phase::Adapter},
      {"the adapter given up", [](Connection& c) { c.adapterDown(); }, Phase::Adapter, Phase::Proxy},
      {"given up again", [](Connection& c) { c.adapterDown(); }, Phase::Proxy, Phase::Proxy},
      {"a connect that begins again finds no server", [](Connection& c) { c.failed(); }, Phase::Proxy, Phase::Down},
      {"no adapter while down", [](Connection& c) { c.adapterDown(); }, Phase::Down, Phase::Down},
      {"up through the system proxy", [](Connection& c) { c.up(false); }, Phase::Down, Phase::Proxy},
  };
  Connection c;
  for (const Step& s : steps) {
    ASSERT_EQ(c.phase(), s.from) << s.name;
    s.apply(c);
    EXPECT_EQ(c.phase(), s.to) << s.name;
    EXPECT_EQ(c.connected(), s.to != Phase::Down) << s.name;
    EXPECT_EQ(c.throughAdapter(), s.to == Phase::Adapter) << s.name;
  }
}

// A disconnect moves the generation on, tells the watch loop to end and
// forgets its queue, and says whether the system proxy must be switched
// off: always, but when the adapter carried the connection.
TEST(ConnectionTest, ADisconnectEndsTheGenerationAndItsWatchLoop) {
  struct Case {
    Phase phase;
    bool clearProxy;
  } cases[] = {{Phase::Down, true}, {Phase::Proxy, true}, {Phase::Adapter, false}};
  for (const Case& k : cases) {
    Connection c;
    if (k.phase != Phase::Down) c.up(k.phase == Phase::Adapter);
    auto stop = std::make_shared<base::Signal>();
    auto queue = std::make_shared<engine::WatchQueue>();
    c.watch(stop, queue);
    ASSERT_TRUE(c.watched());
    const uint64_t before = c.generation();
    EXPECT_EQ(c.down(), k.clearProxy) << static_cast<int>(k.phase);
    EXPECT_EQ(c.generation(), before + 1);
    EXPECT_EQ(c.phase(), Phase::Down);
    EXPECT_TRUE(stop->closed());
    EXPECT_FALSE(c.queue());
    EXPECT_FALSE(c.watched());
  }
}

TEST(ConnectionTest, ANewWatchLoopEndsThePreviousOne) {
  Connection c;
  auto first = std::make_shared<base::Signal>();
  c.watch(first, std::make_shared<engine::WatchQueue>());
  auto second = std::make_shared<base::Signal>();
  auto queue = std::make_shared<engine::WatchQueue>();
  c.watch(second, queue);
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(c.queue(), queue);
  c.stopWatch();
  EXPECT_TRUE(second->closed());
  EXPECT_EQ(c.queue(), queue) << "only told to end: the queue stays until a disconnect";
}

// One action at a time; the page's text belongs to it; a disconnect says
// "Отключаемся…" only while a connect is under way.
TEST(ConnectionTest, OneActionAtATimeAndItsText) {
  Connection c;
  EXPECT_TRUE(c.idle());
  ASSERT_TRUE(c.begin(Action::Refresh, "Обновляем серверы…"));
  EXPECT_FALSE(c.begin(Action::Connect, "Подключаемся…")) << "a second action is refused";
  EXPECT_EQ(c.action(), Action::Refresh);
  EXPECT_EQ(c.busy(), "Обновляем серверы…");
  EXPECT_FALSE(c.connectUnderWay());
  // A refresh that connects (a sign-in does) tries servers, and then counts
  // as a connect.
  c.trying("Подключаемся… (DE-1)");
  EXPECT_TRUE(c.connectUnderWay());
  EXPECT_EQ(c.busy(), "Подключаемся… (DE-1)");
  c.end();
  EXPECT_TRUE(c.idle());
  EXPECT_EQ(c.busy(), "");
  EXPECT_FALSE(c.connectUnderWay()) << "the servers tried belong to the action that ended";

  struct Case {
    Action action;
    bool underWay;
  } cases[] = {{Action::Connect, true},  {Action::CheckKey, false}, {Action::CheckCode, false},
               {Action::Switch, false},  {Action::SendCode, false}, {Action::Refresh, false}};
  for (const Case& k : cases) {
    ASSERT_TRUE(c.begin(k.action, "…"));
    EXPECT_EQ(c.connectUnderWay(), k.underWay) << static_cast<int>(k.action);
    c.end();
  }
  ASSERT_TRUE(c.begin(Action::Connect, "Подключаемся…"));
  c.disconnecting();
  EXPECT_EQ(c.busy(), "Отключаемся…");
  EXPECT_EQ(c.action(), Action::Connect) << "the action itself runs on until it sees the new generation";
}

TEST(ConnectionTest, RequestNames) {
  EXPECT_STREQ(engine::requestName(engine::WatchRequest::Restart), "restart");
  EXPECT_STREQ(engine::requestName(engine::WatchRequest::Switch), "switch");
  EXPECT_STREQ(engine::requestName(engine::WatchRequest::Reserve), "reserve");
}

}  // namespace
