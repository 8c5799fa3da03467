// The engine's supervision in-process, on a fake clock: window silence and
// the service's stop.
#include "engine/lifetime.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "testutil/test_env.h"
#include "testutil/engine_proc.h"

using namespace nerio;

namespace {
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}
}  // namespace

TEST(Lifetime, WindowSilenceIsJournalledOnceEachWayAndTheServiceStops) {
  testutil::TempDir dir;
  testutil::StubBin bin;
  setenv("PATH", bin.pathEnv().c_str(), 1);
  // The engine's background tasks outlive the test and keep waiting on the
  // clock, so it is never destroyed.
  base::FakeClock& clock = *new base::FakeClock;
  base::Signal stop;
  std::string data = dir.file("svc");
  auto& env = *new testutil::TestEnv(&clock);
  std::thread engine([&] { engine::runEngine(data, 0, true, &stop, env); });
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(data + "/port"); }));
  int port = std::stoi(testutil::readAll(data + "/port"));
  auto journal = [&] { return testutil::readAll(data + "/journal.txt"); };

  // Supervision ticks every 2 s; the window counts as silent after 15 s
  // without a poll. The sync loop and the report sender also wait on the
  // clock: the time moves only once all three wait again, or supervision
  // would fall behind the clock and see the silence late.
  auto tick = [&](int seconds) {
    for (int i = 0; i < seconds / 2; ++i) {
      ASSERT_TRUE(clock.awaitWaiters(3));
      clock.advance(std::chrono::seconds(2));
    }
  };
  tick(14);
  EXPECT_FALSE(base::contains(journal(), "окно замолчало"));
  tick(4);
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(journal(), "окно замолчало — продолжаю работать без него"); }));
  tick(10);
  EXPECT_EQ(countOf(journal(), "окно замолчало"), 1);
  EXPECT_EQ(testutil::apiCall(port, "GET", "/api/state").code, 200);
  tick(2);
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(journal(), "окно снова на связи"); }));
  tick(6);
  EXPECT_EQ(countOf(journal(), "окно снова на связи"), 1);

  // A quit file in a service's folder is removed and ends nothing.
  testutil::writeAll(data + "/quit", "");
  tick(2);
  ASSERT_TRUE(testutil::eventually([&] { return !testutil::exists(data + "/quit"); }));
  EXPECT_TRUE(testutil::exists(data + "/port"));

  // The service's stop: the engine returns (and the service may say it
  // stopped) only once it has disconnected.
  stop.close();
  engine.join();
  std::string j = journal();
  size_t asked = j.find("служба: просьба остановиться");
  ASSERT_NE(asked, std::string::npos) << j;
  EXPECT_NE(j.find("отключение (connected=false)", asked), std::string::npos) << j;
  EXPECT_FALSE(testutil::exists(data + "/port"));
  EXPECT_FALSE(testutil::exists(data + "/alive"));
  EXPECT_TRUE(testutil::readAll(bin.browserLog()).empty());
}
