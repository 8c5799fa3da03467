// The Windows executable end to end under Wine, watched from Linux: the
// engine in a user folder with Cyrillic letters, its port file read here,
// its API answering curl, a key activated against the service's stand-in
// (an in-process double here, its names resolved by dnsmasq), and the
// "quit" file ending it.
//
// NERIO_WINDOWS_BUILD names the Windows build (nerio.exe, the test tools
// and the Wine prefix); without it the tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "doubles/service/service_env.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testutil/testutil.h"
#include "wine/wine_run.h"

using namespace nerio;
using doubles::Answer;
using testutil::TempDir;

namespace {

const std::string kKey = "6f1c2b3a-9d8e-4f70-8a1b-2c3d4e5f6a7b";

using testutil::winPath;

class WineEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_.ok()) GTEST_SKIP() << "NERIO_WINDOWS_BUILD does not name a Windows build with nerio.exe";
    std::string err = wine_.prepare();
    ASSERT_EQ(err, "");
    build_ = wine_.build();
  }

  std::shared_ptr<platform::Process> wine(const std::vector<std::string>& args, const std::string& out) {
    auto p = wine_.start(args, out);
    EXPECT_TRUE(p);
    return p;
  }

  std::string nerioExe() const { return winPath(build_ + "/nerio.exe"); }
  std::string envrun() const { return build_ + "/tests/windows/envrun.exe"; }

  // One request through the curl program, as a user's script would send it.
  base::Json curlJson(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-s", "-m", "15", "-X", method, base::format("http://127.0.0.1:%d%s", port, path)};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    platform::ToolResult r = platform::runTool("curl", args);
    EXPECT_FALSE(r.err) << r.output;
    return base::parseJson(r.output);
  }

  testutil::WineRun wine_;
  std::string build_;
};

}  // namespace

TEST_F(WineEngine, RunsInACyrillicFolderActivatesAKeyAndQuits) {
  doubles::ServiceEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  env.svc.on("", "/sub", Answer(200, "vless://" + kKey + "@198.18.1.1:443?security=tls&type=ws#Один\nvless://" +
                                         kKey + "@198.18.1.2:443?security=tls&type=ws#Два\n"));
  const base::Settings& s = base::settings();
  base::Json settings = doubles::settingsFileJson(s);
  settings["caFile"] = winPath(s.caFile);
  TempDir home;
  std::string local = home.path() + "/Иван Петров/AppData/Local";
  ASSERT_FALSE(platform::mkdirAll(local));
  testutil::writeAll(home.file("settings.json"), base::dumpJson(settings));
  std::string data = local + "/Nerio";

  auto engine = wine({envrun(), "LOCALAPPDATA=" + winPath(local), "NERIO_SETTINGS=" + winPath(home.file("settings.json")),
                      "--", nerioExe(), "--engine"},
                     home.file("engine.out"));
  ASSERT_TRUE(engine);
  int port = 0;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        port = std::atoi(testutil::readAll(data + "/port").c_str());
        return port > 0;
      },
      std::chrono::seconds(30)))
      << testutil::readAll(home.file("engine.out"));

  base::Json state = curlJson(port, "GET", "/api/state");
  EXPECT_EQ(state.value("version", ""), "2.4.2");
  EXPECT_FALSE(state.value("hasKey", true));

  base::Json activated = curlJson(port, "POST", "/api/activate", base::dumpJson(base::Json{{"key", kKey}}));
  EXPECT_TRUE(activated.value("hasKey", false)) << activated.dump();
  EXPECT_EQ(activated.value("servers", 0), 2) << activated.dump();
  auto subs = env.svc.requests("/sub");
  ASSERT_FALSE(subs.empty());
  EXPECT_EQ(subs.front().host, doubles::ServiceDouble::apiHostNames()[0]);
  EXPECT_TRUE(base::contains(subs.front().query, kKey));
  EXPECT_TRUE(base::startsWith(subs.front().header("User-Agent"), "NerioVPN-Windows/2.4.2"));

  // Everything the engine keeps lives in the Cyrillic folder.
  EXPECT_TRUE(base::contains(testutil::readAll(data + "/state.json"), kKey));
  EXPECT_TRUE(base::contains(testutil::readAll(data + "/journal.txt"), "=== запуск Nerio 2.4.2 · служба: false"));
  EXPECT_TRUE(platform::dirExists(data + "/window1")) << "the window's profile";
  EXPECT_TRUE(platform::fileExists(data + "/alive"));

  auto asked = std::chrono::steady_clock::now();
  testutil::writeAll(data + "/quit", "");
  ASSERT_TRUE(engine->waitFor(std::chrono::seconds(10)));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_LT(took, 4.0) << "the engine looks for the quit file every 2 s";
  EXPECT_FALSE(engine->wait()) << testutil::readAll(home.file("engine.out"));
  EXPECT_FALSE(platform::fileExists(data + "/port"));
  EXPECT_FALSE(platform::fileExists(data + "/alive"));
  EXPECT_FALSE(platform::fileExists(data + "/quit"));
  EXPECT_TRUE(base::contains(testutil::readAll(data + "/journal.txt"), "выход по просьбе"));
}

TEST_F(WineEngine, SelfTestWithoutAFolderEndsWithTwo) {
  TempDir home;
  auto p = wine({build_ + "/nerio.exe", "--selftest"}, home.file("out"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait().str(), "exit status 2");
  EXPECT_EQ(testutil::readAll(home.file("out")), "");
}
