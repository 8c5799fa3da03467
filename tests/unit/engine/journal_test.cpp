/*
 * Exercises the process-wide journal and the small files kept beside it. journalInit picks the
 * folder, jlog and the guards then write there, and journalClose ends it; the tests close before
 * reading the journal back. The tail reader and the alive mark take a path themselves and need no
 * open journal.
 */
#include "engine/journal.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "base/strings.h"
#include "testutil/testutil.h"

using namespace nerio;

TEST(Journal, NothingIsWrittenBeforeInit) {
  // Closing first clears away a journal another test may have left open in this process.
  engine::journalClose();
  EXPECT_NO_THROW(engine::jlog("до начала %d", 1));
}

TEST(Journal, LinesCarryLocalTimeAndTheMessage) {
  testutil::TempDir dir;
  engine::journalInit(dir.path());
  engine::jlog("ядро запущено: %s (tun=%v, порт +%d)", "Nerio-DE-1", false, 0);
  engine::journalClose();
  std::string text = testutil::readAll(dir.file("journal.txt"));
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d ядро запущено: Nerio-DE-1 \(tun=false, порт \+0\)\n)")))
      << text;
}

TEST(Journal, AnOversizedJournalIsMovedAsideWhenOpened) {
  testutil::TempDir dir;
  // One byte over the limit of 512 * 1024 = 524288. The size is looked at on opening, and the old
  // text moves whole to the .old file.
  std::string big(524289, 'x');
  testutil::writeAll(dir.file("journal.txt"), big);
  engine::journalInit(dir.path());
  engine::jlog("новая строка");
  engine::journalClose();
  EXPECT_EQ(testutil::readAll(dir.file("journal.txt.old")), big);
  EXPECT_NE(testutil::readAll(dir.file("journal.txt")).find("новая строка"), std::string::npos);

  // At the limit exactly it stays and is appended to.
  testutil::TempDir dir2;
  testutil::writeAll(dir2.file("journal.txt"), std::string(524288, 'x'));
  engine::journalInit(dir2.path());
  engine::jlog("ещё");
  engine::journalClose();
  EXPECT_FALSE(testutil::exists(dir2.file("journal.txt.old")));
}

TEST(Journal, GuardCatchesACrashWritesItsFirstLineAndTheCrashFile) {
  testutil::TempDir dir;
  engine::journalInit(dir.path());
  // guardHere runs the function before returning, so the journal can be closed right after. The
  // "calm" call must add no line, which the count of one below also proves.
  engine::guardHere("sync", [] { throw std::runtime_error("index out of range\nsecond line"); });
  engine::guardHere("calm", [] {});
  engine::journalClose();
  std::string journal = testutil::readAll(dir.file("journal.txt"));
  auto lines = base::split(base::trim(journal), "\n");
  ASSERT_EQ(lines.size(), 1u) << journal;
  EXPECT_TRUE(base::endsWith(lines[0], " ПАНИКА в sync: index out of range")) << lines[0];
  std::string crash = testutil::readAll(dir.file("crash.txt"));
  EXPECT_TRUE(base::startsWith(crash, "ПАНИКА в sync: index out of range\nsecond line\n")) << crash;
  // The heading and message take 53 bytes in UTF-8, so more than 60 means something follows them.
  EXPECT_GT(crash.size(), 60u) << "a stack follows";
}

TEST(Journal, GuardedBackgroundTaskDoesNotEndTheProcess) {
  testutil::TempDir dir;
  engine::journalInit(dir.path());
  // An int is no std::exception and has no message, so a fixed text stands in. The task runs in
  // the background, hence the wait for the crash file before closing.
  engine::guard("report", [] { throw 42; });
  EXPECT_TRUE(testutil::eventually([&] { return testutil::exists(dir.file("crash.txt")); }));
  engine::journalClose();
  EXPECT_TRUE(base::startsWith(testutil::readAll(dir.file("crash.txt")), "ПАНИКА в report: неизвестное исключение"));
}

TEST(JournalTail, Table) {
  testutil::TempDir dir;
  std::string path = dir.file("journal.txt.prev");
  EXPECT_EQ(engine::journalTailFile(dir.file("missing"), 60), "");

  std::string many;
  for (int i = 1; i <= 500; ++i) many += "line " + std::to_string(i) + "\n";
  // The trailing blank lines are trimmed before counting; otherwise they would use up places among
  // the 60. 500 - 60 + 1 = 441 is the first line kept.
  testutil::writeAll(path, many + "\n\n");
  std::string tail = engine::journalTailFile(path, 60);
  auto lines = base::split(tail, "\n");
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines.front(), "line 441");
  EXPECT_EQ(lines.back(), "line 500");

  std::string wide;
  for (int i = 0; i < 60; ++i) wide += std::string(200, 'a' + i % 26) + "\n";
  testutil::writeAll(path, wide);
  tail = engine::journalTailFile(path, 60);
  EXPECT_EQ(tail.size(), 6000u);
  // 60 lines of 201 bytes make 12060, or 12059 without the last newline. The tail is the final
  // 6000 bytes, starting at 6059, which is inside a line: the byte limit may cut one in two.
  EXPECT_EQ(tail, wide.substr(wide.size() - 1 - 6000, 6000));

  testutil::writeAll(path, "a\nb");
  EXPECT_EQ(engine::journalTailFile(path, 60), "a\nb");
}

TEST(Journal, AliveMarkIsAnRfc3339Time) {
  testutil::TempDir dir;
  engine::aliveMark(dir.path(), true);
  std::string mark = testutil::readAll(dir.file("alive"));
  EXPECT_TRUE(std::regex_match(mark, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << mark;
  engine::aliveMark(dir.path(), false);
  EXPECT_FALSE(testutil::exists(dir.file("alive")));
}
