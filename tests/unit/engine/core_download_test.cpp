// Getting the core: a download from the service double through the account
// client's rules, checked before it becomes the core.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <future>

#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "doubles/service/service_env.h"
#include "engine/api.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "platform/env.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;

namespace {

// SetUp publishes this digest as the expected one, so a served body that differs from `core` by a
// single byte no longer matches it.
std::string sha256hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::hexEncode(d, sizeof d);
}

// Each test gets its own service double and data folder. `env` is declared first, so it is
// destroyed last, after the folder and the test environment; the engine itself is a local of each
// test and is gone before either.
class CoreDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.error();
    ASSERT_EQ(sodium_init() >= 0, true);
    // 1,200,000 filler bytes and the 8 of the tail make 1,200,008, above the 1,000,000 bytes up to
    // which a file on disk counts as missing. A smaller body would be downloaded again by the
    // second ensureCore().
    core = std::string(1'200'000, '\x7f') + "the core";
    // Changed as a copy and set back whole, so the settings not named here keep their values.
    base::Settings s = base::settings();
    s.coreURL = "https://" + env.svc.addr(doubles::ServiceDouble::apiHostNames()[0]) + "/app/xray.exe";
    s.coreSHA256 = sha256hex(core);
    base::setSettings(s);
  }
  // Counts requests that reached the double, finished or not, which lets a test see that a
  // download has begun.
  int downloads() { return static_cast<int>(env.svc.requests("/app/xray.exe").size()); }

  doubles::ServiceEnv env;
  testutil::TestEnv testEnv;
  testutil::TempDir dir;
  std::string core;
};

}  // namespace

TEST_F(CoreDownload, FailuresLeaveNeitherAPartFileNorACore) {
  const std::string host = doubles::ServiceDouble::apiHostNames()[0];
  struct Case {
    const char* what;
    doubles::Answer answer;
    // Five minutes unless a case says otherwise, so only the last case can run into its limit: its
    // answer waits 3000 ms against a limit of 500 ms.
    std::chrono::milliseconds timeout{300000};
  } cases[] = {
      {"short", doubles::Answer(200, std::string(1'000'000, 'x'))},
      {"wrong digest", doubles::Answer(200, core + "!")},
      {"server error", doubles::Answer(500, core)},
      {"not found", doubles::Answer(404, "")},
      {"cut short", doubles::Answer(200, core).cut(600'000)},
      {"time-out", doubles::Answer(200, core).after(std::chrono::milliseconds(3000)), std::chrono::milliseconds(500)},
  };
  // The cases share one folder but not an engine. The absence checks at the end of each pass also
  // show that the next one starts without a leftover file.
  for (auto& c : cases) {
    env.svc.on(host, "/app/xray.exe", c.answer);
    engine::App app(dir.path(), dir.file("xray"), false, testEnv);
    app.setCoreDownloadTimeout(c.timeout);
    base::Error e = app.ensureCore();
    ASSERT_TRUE(e) << c.what;
    // All six causes end in the same text, so `c.what` is what tells a failing case apart.
    EXPECT_EQ(e.str(), "core download failed") << c.what;
    EXPECT_FALSE(testutil::exists(dir.file("xray.part"))) << c.what;
    EXPECT_FALSE(testutil::exists(dir.file("xray"))) << c.what;
  }
}

// A connect that cannot get its core failed like any other: reported, and
// so with the installation id that every report carries.
TEST_F(CoreDownload, AConnectWhoseDownloadFailsIsReported) {
  // The body is the right core, so the status alone has to make the download fail.
  env.svc.on(doubles::ServiceDouble::apiHostNames()[0], "/app/xray.exe", doubles::Answer(500, core));
  engine::journalInit(dir.path());
  {
    engine::App app(dir.path(), dir.file("xray"), false, testEnv);
    {
      // stateLocked() is used under `app.mu`; the inner block gives the lock back before connect()
      // runs.
      base::MutexLock l(app.mu);
      app.stateLocked().Key = "00000000-0000-4000-8000-000000000000";  // the built-in servers to connect to
    }
    base::Error e = app.connect();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.str(), "core download failed");
    std::string j = testutil::readAll(dir.file("journal.txt"));
    EXPECT_TRUE(base::contains(j, "ядро: core download failed")) << j;
    EXPECT_TRUE(base::contains(j, R"(отчёт: не удалось подключиться {"error":"core download failed"})")) << j;
    // Polled, as the id need not be there when connect() returns. The lock is taken anew for each
    // look, so other threads can get it in between.
    EXPECT_TRUE(testutil::eventually([&] {
      base::MutexLock l(app.mu);
      return base::startsWith(app.stateLocked().InstallID, "win-");
    }));
  }
  engine::journalClose();
}

TEST_F(CoreDownload, AGoodDownloadBecomesTheCoreOnceAndForTheOwnerOnly) {
  const std::string host = doubles::ServiceDouble::apiHostNames()[0];
  env.svc.on(host, "/app/xray.exe", doubles::Answer(200, core).type("application/octet-stream"));
  // A core of 1,000,000 bytes or less counts as missing.
  testutil::writeAll(dir.file("xray"), std::string(1'000'000, 'o'));
  engine::App app(dir.path(), dir.file("xray"), false, testEnv);
  ASSERT_FALSE(app.ensureCore());
  EXPECT_EQ(testutil::readAll(dir.file("xray")), core);
  EXPECT_FALSE(testutil::exists(dir.file("xray.part")));
  // -1 stands for no mode bits to compare, and the check is then skipped.
  int mode = testutil::modeBits(dir.file("xray"));
  if (mode != -1) {
    EXPECT_EQ(mode, 0700);
  }
  EXPECT_EQ(downloads(), 1);
  auto req = env.svc.requests("/app/xray.exe").front();
  EXPECT_TRUE(base::startsWith(req.header("User-Agent"), "NerioVPN-Windows/"));
  ASSERT_FALSE(app.ensureCore());
  EXPECT_EQ(downloads(), 1) << "the next start uses the core it has";
}

TEST_F(CoreDownload, AStalePartFileIsReplacedNotTrusted) {
  const std::string host = doubles::ServiceDouble::apiHostNames()[0];
  env.svc.on(host, "/app/xray.exe", doubles::Answer(200, core));
  // Were the download appended to this text, the result would begin with it and match neither the
  // digest nor `core`.
  testutil::writeAll(dir.file("xray.part"), "planted by someone else");
  testutil::setModeBits(dir.file("xray.part"), 0666);
  engine::App app(dir.path(), dir.file("xray"), false, testEnv);
  ASSERT_FALSE(app.ensureCore());
  EXPECT_EQ(testutil::readAll(dir.file("xray")), core);
}

namespace {
// A failed call is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
// value; the caller still gets `r.val`.
base::HttpResponse callApi(int port, const std::string& method, const std::string& path) {
  base::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = std::chrono::seconds(60);
  auto r = base::httpDo(req);
  EXPECT_TRUE(r.ok()) << r.err.str();
  return r.val;
}
}  // namespace

// On a fresh computer the first connect downloads the core, which takes
// minutes on a slow line: the window keeps getting its answers meanwhile,
// and a disconnect ends the download without an error.
TEST_F(CoreDownload, TheWindowAnswersWhileTheFirstConnectDownloadsTheCore) {
  using namespace std::chrono;
  const std::string host = doubles::ServiceDouble::apiHostNames()[0];
  env.svc.on(host, "/app/xray.exe", doubles::Answer(200, core).drip(60, milliseconds(6000)));
  engine::journalInit(dir.path());
  {
    engine::App app(dir.path(), dir.file("xray"), false, testEnv);
    {
      base::MutexLock l(app.mu);
      app.stateLocked().Key = "00000000-0000-4000-8000-000000000000";  // the built-in servers to connect to
    }
    engine::ApiServer api(app);
    // Port 0 asks the system for a free one; the port really bound comes back in `bound.val`.
    auto bound = api.bind(0);
    ASSERT_TRUE(bound.ok()) << bound.err.str();
    const int port = bound.val;
    api.serveInBackground();

    // The call stays open while the connect runs, so it needs a thread of its own. Should an
    // ASSERT below leave the test early, the future's destructor waits for the call, with `api`
    // and `app` still alive.
    auto connecting = std::async(std::launch::async, [&] { return callApi(port, "POST", "/api/connect"); });
    // Measuring starts only once the request has reached the double; earlier answers would say
    // nothing about a running download.
    ASSERT_TRUE(testutil::eventually([&] { return downloads() == 1; }));
    std::vector<milliseconds> took;
    const auto until = steady_clock::now() + milliseconds(1500);
    while (steady_clock::now() < until) {
      auto t0 = steady_clock::now();
      base::HttpResponse r = callApi(port, "GET", "/api/state");
      took.push_back(duration_cast<milliseconds>(steady_clock::now() - t0));
      ASSERT_EQ(r.code, 200);
      EXPECT_EQ(base::stringMember(base::parseJson(r.body), "busy"), "Подключаемся…");
      std::this_thread::sleep_for(milliseconds(50));
    }
    // With a 50 ms pause, 1500 ms leaves room for at most about 30 samples; fewer than five would
    // make the median below meaningless.
    ASSERT_GE(took.size(), 5u);
    std::sort(took.begin(), took.end());
    // A lock held through the download would hold each answer for seconds;
    // one late answer on a busy machine is no fault of the engine's.
    EXPECT_LT(took[took.size() / 2], milliseconds(50)) << "median";
    EXPECT_LT(took.back(), milliseconds(1000)) << "slowest";

    base::HttpResponse off = callApi(port, "POST", "/api/disconnect");
    EXPECT_EQ(off.code, 200);
    ASSERT_EQ(connecting.wait_for(seconds(3)), std::future_status::ready) << "the download goes on";
    // The cancelled connect still answers its caller, with neither an error nor a busy text left.
    base::Json j = base::parseJson(connecting.get().body);
    EXPECT_EQ(base::stringMember(j, "error"), "");
    EXPECT_EQ(base::stringMember(j, "busy"), "");
    EXPECT_FALSE(testutil::exists(dir.file("xray")));
    EXPECT_FALSE(testutil::exists(dir.file("xray.part")));
    api.stop();
  }
  engine::journalClose();
  // A failed download writes "ядро: core download failed", as the reported connect above shows, so
  // the prefix alone would give a failure away.
  EXPECT_FALSE(base::contains(testutil::readAll(dir.file("journal.txt")), "ядро: ")) << "a cancelled download is no failure";
}
