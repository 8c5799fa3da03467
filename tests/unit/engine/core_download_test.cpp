// Getting the core: a download from the service double through the account
// client's rules, checked before it becomes the core.
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/strings.h"
#include "doubles/service/service_env.h"
#include "engine/app.h"
#include "testutil/testutil.h"

using namespace nerio;

namespace {

std::string sha256hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::hexEncode(d, sizeof d);
}

class CoreDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.error();
    ASSERT_EQ(sodium_init() >= 0, true);
    core = std::string(1'200'000, '\x7f') + "the core";
    base::Settings s = base::settings();
    s.coreURL = "https://" + env.svc.addr(doubles::ServiceDouble::apiHostNames()[0]) + "/app/xray.exe";
    s.coreSHA256 = sha256hex(core);
    base::setSettings(s);
  }
  int downloads() { return static_cast<int>(env.svc.requests("/app/xray.exe").size()); }

  doubles::ServiceEnv env;
  testutil::TempDir dir;
  std::string core;
};

}  // namespace

TEST_F(CoreDownload, FailuresLeaveNeitherAPartFileNorACore) {
  const std::string host = doubles::ServiceDouble::apiHostNames()[0];
  struct Case {
    const char* what;
    doubles::Answer answer;
    std::chrono::milliseconds timeout{300000};
  } cases[] = {
      {"short", doubles::Answer(200, std::string(1'000'000, 'x'))},
      {"wrong digest", doubles::Answer(200, core + "!")},
      {"server error", doubles::Answer(500, core)},
      {"not found", doubles::Answer(404, "")},
      {"cut short", doubles::Answer(200, core).cut(600'000)},
      {"time-out", doubles::Answer(200, core).after(std::chrono::milliseconds(3000)), std::chrono::milliseconds(500)},
  };
  for (auto& c : cases) {
    env.svc.on(host, "/app/xray.exe", c.answer);
    engine::App app(dir.path(), dir.file("xray"), false);
    app.coreDownloadTimeout = c.timeout;
    base::Error e = app.ensureCore();
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.str(), "core download failed") << c.what;
    EXPECT_FALSE(testutil::exists(dir.file("xray.part"))) << c.what;
    EXPECT_FALSE(testutil::exists(dir.file("xray"))) << c.what;
  }
}

TEST_F(CoreDownload, AGoodDownloadBecomesTheCoreOnceAndForTheOwnerOnly) {
  const std::string host = doubles::ServiceDouble::apiHostNames()[0];
  env.svc.on(host, "/app/xray.exe", doubles::Answer(200, core).type("application/octet-stream"));
  // A core of 1,000,000 bytes or less counts as missing.
  testutil::writeAll(dir.file("xray"), std::string(1'000'000, 'o'));
  engine::App app(dir.path(), dir.file("xray"), false);
  ASSERT_FALSE(app.ensureCore());
  EXPECT_EQ(testutil::readAll(dir.file("xray")), core);
  EXPECT_FALSE(testutil::exists(dir.file("xray.part")));
  int mode = testutil::modeBits(dir.file("xray"));
  if (mode != -1) EXPECT_EQ(mode, 0700);
  EXPECT_EQ(downloads(), 1);
  auto req = env.svc.requests("/app/xray.exe").front();
  EXPECT_TRUE(base::startsWith(req.header("User-Agent"), "NerioVPN-Windows/"));
  ASSERT_FALSE(app.ensureCore());
  EXPECT_EQ(downloads(), 1) << "the next start uses the core it has";
}

TEST_F(CoreDownload, AStalePartFileIsReplacedNotTrusted) {
  const std::string host = doubles::ServiceDouble::apiHostNames()[0];
  env.svc.on(host, "/app/xray.exe", doubles::Answer(200, core));
  testutil::writeAll(dir.file("xray.part"), "planted by someone else");
  testutil::setModeBits(dir.file("xray.part"), 0666);
  engine::App app(dir.path(), dir.file("xray"), false);
  ASSERT_FALSE(app.ensureCore());
  EXPECT_EQ(testutil::readAll(dir.file("xray")), core);
}
