// The Windows executable end to end under Wine, watched from Linux: the
// engine in a user folder with Cyrillic letters, its port file read here,
// its API answering curl, a key activated against the service's stand-in
// (an in-process double here, its names resolved by dnsmasq), and the
// "quit" file ending it; and the engine through the real Windows core:
// downloaded and checked, started, the system proxy in Wine's registry
// through Wine's own reg.exe, pages through a Linux Xray server.
//
// NERIO_WINDOWS_BUILD names the Windows build (nerio.exe, the test tools
// and the Wine prefix); without it the tests are skipped.
#include <gtest/gtest.h>
#include <sodium.h>

#include <signal.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "doubles/core/page_server.h"
#include "doubles/service/service_env.h"
#include "doubles/xray/xray_server.h"
#include "engine/app.h"
#include "engine/sysproxy.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sock.h"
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
  base::Json curlJson(int port, const std::string& method, const std::string& path, const std::string& body = "",
                      int limitSec = 15) {
    std::vector<std::string> args = {"-s", "-m", std::to_string(limitSec), "-X", method,
                                     base::format("http://127.0.0.1:%d%s", port, path)};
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
  base::Json settings = env.engineSettings();
  settings["caFile"] = winPath(base::settings().caFile);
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

namespace {

std::string sha256Hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::hexEncode(d, sizeof d);
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

// A page fetched through an HTTP proxy by the curl program; "" when it failed.
std::string fetchVia(const std::string& proxy, const std::string& url) {
  platform::ToolResult r = platform::runTool("curl", {"-s", "-m", "15", "--noproxy", "", "-x", proxy, url});
  return r.err ? "" : r.output;
}

}  // namespace

// The core of a fresh installation comes from the service: the engine under
// Wine downloads the real xray.exe, refuses a copy whose digest differs,
// runs the right one, points Wine's registry at its HTTP inbound through
// reg.exe, carries a page through a Linux VLESS server and clears the proxy
// again. The data files are never downloaded: without them the document
// leaves out every geoip:/geosite: matcher and the core runs; laid beside
// the core, as the installer lays them beside its own, the Windows core
// reads them, and a loopback page then goes direct (geoip:private).
TEST_F(WineEngine, DownloadsTheRealCoreAndConnectsThroughItInSystemProxyMode) {
  const std::string coreDir = NERIO_WINDOWS_CORE_DIR;
  std::string core = testutil::readAll(coreDir + "/xray.exe");
  ASSERT_GT(core.size(), 1'000'000u) << "no Windows core in " << coreDir;
  ASSERT_FALSE(platform::fileExists(build_ + "/xray.exe")) << "a core beside nerio.exe would be used instead";
  ASSERT_GE(sodium_init(), 0);
  ASSERT_TRUE(testutil::eventually(
      [] {
        for (int p : {engine::kSocksPort, engine::kHttpPort, engine::kMetricsPort, engine::kMainProbePort})
          if (platform::probeListen("127.0.0.1", p)) return false;
        return true;
      },
      std::chrono::seconds(60)))
      << "another core holds the core's ports";

  doubles::ServiceEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  auto server = doubles::VlessServer::start({.host = "127.0.0.3", .uuid = kKey});
  ASSERT_TRUE(server.ok()) << server.err.str();
  auto page = doubles::PageServer::start();
  ASSERT_TRUE(page.ok()) << page.err.str();
  env.svc.on("", "/sub", Answer(200, base::format("vless://%s@127.0.0.3:%d?type=raw#Вайн\n", kKey,
                                                  server.val->port())));
  const std::string api1 = doubles::ServiceDouble::apiHostNames()[0];
  // The first copy has one byte changed: same size, another digest.
  std::string spoiled = core;
  spoiled[spoiled.size() / 2] ^= 0x01;
  env.svc.on(api1, "/app/xray.exe", Answer(200, spoiled));

  base::Json settings = env.engineSettings();
  settings["caFile"] = winPath(base::settings().caFile);
  settings["coreURL"] = "https://" + env.svc.addr(api1) + "/app/xray.exe";
  settings["coreSHA256"] = sha256Hex(core);
  settings["probeURLs"] = {page.val->url("/page"), page.val->url("/page")};
  settings["internetURLs"] = {page.val->url("/page"), page.val->url("/page")};
  TempDir home;
  std::string local = home.path() + "/AppData/Local";
  ASSERT_FALSE(platform::mkdirAll(local));
  testutil::writeAll(home.file("settings.json"), base::dumpJson(settings));
  const std::string data = local + "/Nerio";

  // The proxy starts off, whatever an earlier test left.
  auto reg = [&](const std::string& name) {
    auto [code, out] = wine_.run({"reg", "query", engine::kInternetSettingsKey, "/v", name});
    if (code != 0) return std::string("(none)");
    for (const std::string& line : base::split(out, "\n")) {
      auto fields = base::fields(line);
      if (fields.size() > 2 && fields[0] == name) return fields.back();
    }
    return std::string("(none)");
  };
  wine_.run({"reg", "add", engine::kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  ASSERT_EQ(reg("ProxyEnable"), "0x0");

  auto engine = wine({envrun(), "LOCALAPPDATA=" + winPath(local), "NERIO_SETTINGS=" + winPath(home.file("settings.json")),
                      "NERIO_NO_TUN=1", "--", nerioExe(), "--engine"},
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
  auto journal = [&] { return testutil::readAll(data + "/journal.txt"); };
  // The activation connects at once. The digest is checked on what
  // arrived: the spoiled copy never becomes the core, and no part of it
  // stays.
  base::Json st = curlJson(port, "POST", "/api/activate", base::dumpJson(base::Json{{"key", kKey}}), 120);
  ASSERT_EQ(st.value("servers", 0), 1) << st.dump();
  EXPECT_FALSE(st.value("connected", true)) << st.dump();
  EXPECT_EQ(st.value("error", ""), "Вход выполнен, но подключиться не удалось: core download failed") << st.dump();
  EXPECT_EQ(env.svc.requests("/app/xray.exe").size(), 1u);
  EXPECT_FALSE(platform::fileExists(data + "/xray.exe"));
  EXPECT_FALSE(platform::fileExists(data + "/xray.exe.part"));
  EXPECT_EQ(reg("ProxyEnable"), "0x0");

  env.svc.on(api1, "/app/xray.exe", Answer(200, core));
  auto began = std::chrono::steady_clock::now();
  st = curlJson(port, "POST", "/api/connect", "{}", 120);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(st.value("connected", false)) << st.dump() << "\n" << journal() << "\n" << testutil::readAll(data + "/core0.out");
  std::cout << "download, core start and connect under Wine: " << took << " s\n";
  EXPECT_EQ(st.value("error", "?"), "");
  EXPECT_EQ(testutil::readAll(data + "/xray.exe") == core, true) << "the core is the served one";
  EXPECT_EQ(env.svc.requests("/app/xray.exe").size(), 2u);
  std::string config = testutil::readAll(data + "/config.json");
  EXPECT_FALSE(base::contains(config, "geoip:")) << "no data files beside the core: " << config;
  EXPECT_FALSE(base::contains(config, "geosite:")) << config;
  EXPECT_TRUE(base::contains(journal(), "ПОДКЛЮЧЕНО: Вайн tun=false")) << journal();

  // The proxy, as Wine's reg.exe reads it back.
  EXPECT_EQ(reg("ProxyServer"), "127.0.0.1:10809");
  EXPECT_EQ(reg("ProxyOverride"), engine::kProxyBypass);
  EXPECT_EQ(reg("ProxyEnable"), "0x1");
  const std::string through = "accepted tcp:127.0.0.1:" + std::to_string(page.val->port());
  EXPECT_EQ(fetchVia("http://127.0.0.1:10809", page.val->url("/page")), doubles::kPageBody);
  EXPECT_TRUE(testutil::eventually([&] { return base::contains(server.val->accessLog(), through); }))
      << "the page went through the server: " << server.val->accessLog();

  st = curlJson(port, "POST", "/api/disconnect", "{}", 30);
  EXPECT_FALSE(st.value("connected", true));
  EXPECT_EQ(reg("ProxyEnable"), "0x0");
  EXPECT_EQ(reg("ProxyServer"), "127.0.0.1:10809") << "switching off leaves the address";
  EXPECT_TRUE(testutil::eventually([] { return !platform::probeListen("127.0.0.1", engine::kHttpPort); }))
      << "the core is gone";

  // The data files beside the core: the same core, no new download, the
  // document names Russia's addresses and sites, and the core under Wine
  // reads the files: a loopback page goes direct, not through the server.
  for (const char* f : {"geoip.dat", "geosite.dat"})
    testutil::writeAll(data + "/" + f, testutil::readAll(coreDir + "/" + f));
  int before = count(server.val->accessLog(), through);
  int pages = page.val->requests();
  st = curlJson(port, "POST", "/api/connect", "{}", 120);
  ASSERT_TRUE(st.value("connected", false)) << st.dump() << "\n" << journal();
  EXPECT_EQ(env.svc.requests("/app/xray.exe").size(), 2u);
  config = testutil::readAll(data + "/config.json");
  EXPECT_TRUE(base::contains(config, "\"geoip:ru\"")) << config;
  EXPECT_TRUE(base::contains(config, "\"geosite:category-ru\"")) << config;
  EXPECT_EQ(reg("ProxyEnable"), "0x1");
  EXPECT_EQ(fetchVia("http://127.0.0.1:10809", page.val->url("/page")), doubles::kPageBody);
  EXPECT_GT(page.val->requests(), pages);
  EXPECT_EQ(count(server.val->accessLog(), through), before) << server.val->accessLog();

  // Quitting while connected disconnects: the proxy goes off.
  testutil::writeAll(data + "/quit", "");
  ASSERT_TRUE(engine->waitFor(std::chrono::seconds(20)));
  EXPECT_FALSE(engine->wait()) << testutil::readAll(home.file("engine.out"));
  EXPECT_EQ(reg("ProxyEnable"), "0x0");
  EXPECT_FALSE(platform::probeListen("127.0.0.1", engine::kHttpPort)) << "the core ended with the engine";
}

namespace {

// Whether a process's command line (its arguments, each ended by a zero)
// names `program` first, whatever the letters' case.
bool startsWithProgram(const std::string& cmd, const std::string& program) {
  return cmd.size() >= program.size() && strncasecmp(cmd.data(), program.data(), program.size()) == 0 &&
         (cmd.size() == program.size() || cmd[program.size()] == '\0');
}

// Linux processes of Wine programs whose command line starts with the
// program's path (Wine names a process so: by the Linux path it was given
// on the command line of wine, by the Windows path when a Windows program
// started it) and, when `mark` is given, whose environment holds it.
std::vector<pid_t> processesOf(const std::string& program, const std::string& mark = "") {
  std::vector<pid_t> found;
  const std::string windows = winPath(program);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = testutil::readAll(entry.path().string() + "/cmdline");
    if (!startsWithProgram(cmd, program) && !startsWithProgram(cmd, windows)) continue;
    if (!mark.empty()) {
      std::string env = testutil::readAll(entry.path().string() + "/environ");
      if (env.find(mark + '\0') == std::string::npos && !base::endsWith(env, mark)) continue;
    }
    found.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
  }
  return found;
}

}  // namespace

// The engine starts its core bound to itself: killed from outside (the task
// manager, a crash), it leaves no core behind holding the core's ports and
// carrying the user's traffic with nobody watching. The real engine,
// connected through the real Windows core, is killed from Linux.
TEST_F(WineEngine, AKilledEngineLeavesNoCoreBehind) {
  const std::string coreDir = NERIO_WINDOWS_CORE_DIR;
  std::string core = testutil::readAll(coreDir + "/xray.exe");
  ASSERT_GT(core.size(), 1'000'000u) << "no Windows core in " << coreDir;
  ASSERT_GE(sodium_init(), 0);
  ASSERT_TRUE(testutil::eventually(
      [] {
        for (int p : {engine::kSocksPort, engine::kHttpPort, engine::kMetricsPort, engine::kMainProbePort})
          if (platform::probeListen("127.0.0.1", p)) return false;
        return true;
      },
      std::chrono::seconds(60)))
      << "another core holds the core's ports";

  doubles::ServiceEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  auto server = doubles::VlessServer::start({.host = "127.0.0.3", .uuid = kKey});
  ASSERT_TRUE(server.ok()) << server.err.str();
  auto page = doubles::PageServer::start();
  ASSERT_TRUE(page.ok()) << page.err.str();
  env.svc.on("", "/sub", Answer(200, base::format("vless://%s@127.0.0.3:%d?type=raw#Вайн\n", kKey,
                                                  server.val->port())));
  base::Json settings = env.engineSettings();
  settings["caFile"] = winPath(base::settings().caFile);
  settings["coreSHA256"] = sha256Hex(core);
  settings["probeURLs"] = {page.val->url("/page"), page.val->url("/page")};
  settings["internetURLs"] = {page.val->url("/page"), page.val->url("/page")};
  TempDir home;
  const std::string local = home.path() + "/AppData/Local";
  const std::string data = local + "/Nerio";
  ASSERT_FALSE(platform::mkdirAll(data));
  testutil::writeAll(home.file("settings.json"), base::dumpJson(settings));
  // The core an installation keeps in its data folder, trusted by its digest.
  testutil::writeAll(data + "/xray.exe", core);

  // envrun --free: the engine in no job of envrun's, whose closing would
  // end the core as well and hide what the engine itself does.
  const std::string mark = "NERIO_TEST_MARK=" + home.path();
  auto engine = wine_.start({envrun(), "--free", "LOCALAPPDATA=" + winPath(local),
                             "NERIO_SETTINGS=" + winPath(home.file("settings.json")), "NERIO_NO_TUN=1", "--",
                             nerioExe(), "--engine"},
                            home.file("engine.out"), {{"NERIO_TEST_MARK", home.path()}});
  ASSERT_TRUE(engine);
  // However the test ends, nothing stays for the next one: an engine or a
  // core still running, the proxy a killed engine left switched on.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    for (const std::string& program : {build_ + "/nerio.exe", data + "/xray.exe"})
      for (pid_t p : processesOf(program, program == data + "/xray.exe" ? "" : mark)) kill(p, SIGKILL);
    engine->waitFor(std::chrono::seconds(10));
    wine_.run({"reg", "add", engine::kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  }};
  int port = 0;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        port = std::atoi(testutil::readAll(data + "/port").c_str());
        return port > 0;
      },
      std::chrono::seconds(30)))
      << testutil::readAll(home.file("engine.out"));
  base::Json st = curlJson(port, "POST", "/api/activate", base::dumpJson(base::Json{{"key", kKey}}), 120);
  ASSERT_TRUE(st.value("connected", false)) << st.dump() << "\n" << testutil::readAll(data + "/journal.txt");
  std::vector<pid_t> engines = processesOf(build_ + "/nerio.exe", mark);
  ASSERT_EQ(engines.size(), 1u) << "the engine's own Linux process";
  ASSERT_EQ(processesOf(data + "/xray.exe").size(), 1u) << "its core";
  ASSERT_TRUE(platform::probeListen("127.0.0.1", engine::kSocksPort));

  ASSERT_EQ(kill(engines[0], SIGKILL), 0);
  auto killed = std::chrono::steady_clock::now();
  bool gone = testutil::eventually(
      [&] {
        return processesOf(data + "/xray.exe").empty() && !platform::probeListen("127.0.0.1", engine::kSocksPort) &&
               !platform::probeListen("127.0.0.1", engine::kHttpPort);
      },
      std::chrono::seconds(1));
  std::cout << "the core ended "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count()
            << " s after its engine was killed\n";
  EXPECT_TRUE(gone) << "the core outlived its engine";
}
