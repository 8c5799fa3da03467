// The service's folder: made ours, or taken back from whoever made it or
// could write to it, contents included.
#include "platform/service_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/strings.h"
#include "testutil/testutil.h"

using namespace nerio;

namespace {

struct Seen {
  uid_t uid;
  mode_t mode;
};

Seen seen(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// A user that is not us, when we may hand files to one.
bool canChown() { return geteuid() == 0; }
constexpr uid_t kOther = 4242;

}  // namespace

// What a start finds, and what it leaves: its own folder, listable by all
// and writable by it alone, everything inside its own alone; a folder that
// is a link, a file, or somebody else's goes aside untouched.
TEST(ServiceDir, IsMadeOursTakenBackOrMovedAside) {
  enum class Then { kNothing, kMended, kMovedAside };
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& elsewhere)> before;
    Then then;
    bool needsRoot = false;  // handing files to another user
  };
  const Case cases[] = {
      {"missing, with a missing parent", [](const std::string&, const std::string&) {}, Then::kNothing},
      {"ours already", [](const std::string& d, const std::string&) { ASSERT_EQ(mkdir(d.c_str(), 0755), 0); },
       Then::kNothing},
      {"ours but writable by all, a file dropped in",
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
         ASSERT_EQ(chmod(d.c_str(), 0777), 0);
         testutil::writeAll(d + "/xray", "#!/bin/sh\n");
         ASSERT_EQ(chmod((d + "/xray").c_str(), 04777), 0);
         testutil::writeAll(d + "/state.json", "{}");
         ASSERT_EQ(chmod((d + "/state.json").c_str(), 0644), 0);
         ASSERT_EQ(mkdir((d + "/probe").c_str(), 0777), 0);
         ASSERT_EQ(chmod((d + "/probe").c_str(), 0777), 0);
         ASSERT_EQ(symlink("/etc/hostname", (d + "/link").c_str()), 0);
       },
       Then::kMended},
      {"group-writable only",
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(mkdir(d.c_str(), 0775), 0);
         ASSERT_EQ(chmod(d.c_str(), 0775), 0);
       },
       Then::kMended},
      {"a link to a folder elsewhere",
       [](const std::string& d, const std::string& elsewhere) {
         ASSERT_EQ(symlink(elsewhere.c_str(), d.c_str()), 0);
       },
       Then::kMovedAside},
      {"a file in its place", [](const std::string& d, const std::string&) { testutil::writeAll(d, "x"); },
       Then::kMovedAside},
      {"made by another user, with his file",
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
         testutil::writeAll(d + "/config.json", "{}");
         ASSERT_EQ(chown((d + "/config.json").c_str(), kOther, kOther), 0);
         ASSERT_EQ(chown(d.c_str(), kOther, kOther), 0);
       },
       Then::kMovedAside, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !canChown()) continue;
    testutil::TempDir root;
    testutil::TempDir elsewhere;
    ASSERT_EQ(chmod(elsewhere.path().c_str(), 0777), 0);
    testutil::writeAll(elsewhere.file("xray"), "#!/bin/sh\n");
    ASSERT_EQ(chmod(elsewhere.file("xray").c_str(), 0777), 0);
    std::string dir = root.path() + "/ProgramData/Nerio";
    if (!base::startsWith(c.name, "missing")) {
      ASSERT_EQ(mkdir((root.path() + "/ProgramData").c_str(), 0755), 0);
    }
    c.before(dir, elsewhere.path());
    struct stat before{};
    bool existed = lstat(dir.c_str(), &before) == 0;
    auto r = platform::secureServiceDir(dir);
    ASSERT_TRUE(r.ok()) << r.err.str();
    EXPECT_EQ(r.val.mended, c.then == Then::kMended);
    EXPECT_EQ(!r.val.movedTo.empty(), c.then == Then::kMovedAside) << r.val.movedTo;
    Seen d = seen(dir);
    EXPECT_EQ(d.uid, geteuid());
    EXPECT_EQ(d.mode & 022, 0u) << std::oct << d.mode;
    struct stat st{};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    for (const char* inside : {"/xray", "/state.json", "/probe", "/config.json", "/link"}) {
      if (lstat((dir + inside).c_str(), &st) != 0) continue;
      EXPECT_EQ(st.st_uid, geteuid()) << inside;
      if (S_ISLNK(st.st_mode)) continue;
      EXPECT_EQ(st.st_mode & (077 | S_ISUID | S_ISGID), 0u) << inside << " " << std::oct << st.st_mode;
    }
    if (c.then == Then::kMovedAside) {
      // Moved as it was: the link is still a link, the file a file, the
      // other user's folder still his; nothing was done through it.
      EXPECT_TRUE(base::startsWith(r.val.movedTo, dir + ".")) << r.val.movedTo;
      ASSERT_EQ(lstat(r.val.movedTo.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode, before.st_mode);
      EXPECT_EQ(st.st_uid, before.st_uid);
      EXPECT_TRUE(existed);
      EXPECT_EQ(d.mode, 0755u) << "a fresh folder";
    }
    EXPECT_EQ(seen(elsewhere.file("xray")).mode, 0777u) << "a link's target is left alone";
    auto again = platform::secureServiceDir(dir);
    EXPECT_FALSE(again.val.mended || !again.val.movedTo.empty()) << "a second start finds nothing to do";
  }
}

// The files that hold the key or the session are the owner's alone to
// read; links among them are never followed.
TEST(ServiceDir, SecretFilesAreTheOwnersAlone) {
  testutil::TempDir dir, elsewhere;
  testutil::writeAll(dir.file("state.json"), "{}");
  ASSERT_EQ(chmod(dir.file("state.json").c_str(), 0644), 0);
  testutil::writeAll(dir.file("journal.txt"), "");
  ASSERT_EQ(chmod(dir.file("journal.txt").c_str(), 0666), 0);
  testutil::writeAll(elsewhere.file("target"), "");
  ASSERT_EQ(chmod(elsewhere.file("target").c_str(), 0644), 0);
  ASSERT_EQ(symlink(elsewhere.file("target").c_str(), dir.file("diag-queue.jsonl").c_str()), 0);
  testutil::writeAll(dir.file("other.txt"), "");
  ASSERT_EQ(chmod(dir.file("other.txt").c_str(), 0644), 0);
  platform::restrictSecretFiles(dir.path(), {"state.json", "journal.txt", "diag-queue.jsonl", "journal.txt.prev"});
  EXPECT_EQ(seen(dir.file("state.json")).mode, 0600u);
  EXPECT_EQ(seen(dir.file("journal.txt")).mode, 0600u);
  EXPECT_EQ(seen(elsewhere.file("target")).mode, 0644u);
  EXPECT_EQ(seen(dir.file("other.txt")).mode, 0644u) << "only the files named";
}
