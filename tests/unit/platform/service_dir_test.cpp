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

TEST(ServiceDir, IsMadeOursAndTakenBack) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> before;  // the folder's state before the start
    bool mended;
    bool needsRoot = false;  // handing files to another user
  };
  const Case cases[] = {
      {"missing, with a missing parent", [](const std::string&) {}, false},
      {"ours already", [](const std::string& d) { ASSERT_EQ(mkdir(d.c_str(), 0755), 0); }, false},
      {"ours but writable by all, a file dropped in",
       [](const std::string& d) {
         ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
         ASSERT_EQ(chmod(d.c_str(), 0777), 0);
         testutil::writeAll(d + "/xray", "#!/bin/sh\n");
         ASSERT_EQ(chmod((d + "/xray").c_str(), 04777), 0);
         ASSERT_EQ(mkdir((d + "/probe").c_str(), 0777), 0);
         ASSERT_EQ(chmod((d + "/probe").c_str(), 0777), 0);
       },
       true},
      {"group-writable only",
       [](const std::string& d) {
         ASSERT_EQ(mkdir(d.c_str(), 0775), 0);
         ASSERT_EQ(chmod(d.c_str(), 0775), 0);
       },
       true},
      {"made by another user, with his file and a link",
       [](const std::string& d) {
         ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
         testutil::writeAll(d + "/config.json", "{}");
         ASSERT_EQ(symlink("/etc/hostname", (d + "/link").c_str()), 0);
         ASSERT_EQ(lchown((d + "/link").c_str(), kOther, kOther), 0);
         ASSERT_EQ(chown((d + "/config.json").c_str(), kOther, kOther), 0);
         ASSERT_EQ(chown(d.c_str(), kOther, kOther), 0);
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !canChown()) continue;
    testutil::TempDir root;
    std::string dir = root.path() + "/ProgramData/Nerio";
    if (!base::startsWith(c.name, "missing")) {
      ASSERT_EQ(mkdir((root.path() + "/ProgramData").c_str(), 0755), 0);
    }
    c.before(dir);
    auto r = platform::secureServiceDir(dir);
    ASSERT_TRUE(r.ok()) << r.err.str();
    EXPECT_EQ(r.val, c.mended);
    Seen d = seen(dir);
    EXPECT_EQ(d.uid, geteuid());
    EXPECT_EQ(d.mode & 022, 0u) << std::oct << d.mode;
    for (const char* inside : {"/xray", "/probe", "/config.json", "/link"}) {
      struct stat st{};
      if (lstat((dir + inside).c_str(), &st) != 0) continue;
      EXPECT_EQ(st.st_uid, geteuid()) << inside;
      if (S_ISLNK(st.st_mode)) continue;
      EXPECT_EQ(st.st_mode & (022 | S_ISUID | S_ISGID), 0u) << inside << " " << std::oct << st.st_mode;
    }
    if (c.mended) {
      EXPECT_FALSE(platform::secureServiceDir(dir).val) << "a second start finds nothing to mend";
    }
  }
}

TEST(ServiceDir, ALinkOrAFileInItsPlaceIsRefused) {
  testutil::TempDir root;
  testutil::TempDir elsewhere;
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0777), 0);
  std::string link = root.path() + "/Nerio";
  ASSERT_EQ(symlink(elsewhere.path().c_str(), link.c_str()), 0);
  auto r = platform::secureServiceDir(link);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::contains(r.err.str(), "не папка")) << r.err.str();
  EXPECT_EQ(seen(elsewhere.path()).mode, 0777u) << "the link's target is left alone";

  std::string file = root.path() + "/file";
  testutil::writeAll(file, "");
  EXPECT_FALSE(platform::secureServiceDir(file).ok());
}
