// A flood on the page's port: 3,000 connections left idle and 200
// requests never finished. The API keeps answering throughout, and once
// the flood ends the engine gives back its descriptors and threads. Idle
// connections are closed after the server's read time-out, so the flood
// never holds more than a few seconds' worth of them.
// bench/flood_figures measures the answer times and the memory.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "testutil/engine_proc.h"
#include "testutil/flood.h"

using namespace std::chrono_literals;

TEST(Flood, TheApiKeepsAnsweringAndTheEngineRecovers) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 3400) GTEST_SKIP() << "this system allows only " << files.rlim_max << " descriptors";
  testutil::TempDir home;
  testutil::StubBin bin;
  testutil::EngineProcess e(home.path(), bin);
  int port = e.waitPort();
  ASSERT_GT(port, 0);
  long pid = e.proc().pid();
  int fdsBefore = testutil::descriptorCount(pid);
  int threadsBefore = testutil::threadCount(pid);
  {
    testutil::Flood flood(port, 3000, 200);
    ASSERT_EQ(flood.opened(), 3200);
    for (int i = 0; i < 20; ++i) {
      auto r = testutil::apiCall(port, "GET", "/api/state");
      ASSERT_EQ(r.code, 200) << "request " << i << " under the flood";
    }
    // The flood reached the engine: it holds connections of it (those left
    // idle longer than its read time-out it has closed already).
    EXPECT_GE(testutil::descriptorCount(pid), fdsBefore + 200);
    EXPECT_NE(e.journal().find("=== запуск"), std::string::npos);
  }
  EXPECT_TRUE(testutil::eventually(
      [&] {
        return testutil::descriptorCount(pid) <= fdsBefore + 4 && testutil::threadCount(pid) <= threadsBefore + 4;
      },
      15s))
      << "descriptors " << testutil::descriptorCount(pid) << " (before " << fdsBefore << "), threads "
      << testutil::threadCount(pid) << " (before " << threadsBefore << ")";
  EXPECT_EQ(testutil::apiCall(port, "GET", "/api/state").code, 200);
  EXPECT_FALSE(e.proc().exited());
}
