// The engine as a real process: start, the "port" and "quit" files, the
// alive mark and the report of a run that broke off, the launcher.
#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <httplib.h>

#include <thread>

#include "base/settings.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "engine/launcher.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testutil/cores.h"
#include "testutil/engine_proc.h"

using namespace nerio;
using testutil::EngineProcess;
using testutil::StubBin;
using testutil::TempDir;

namespace {

std::vector<std::string> lines(const std::string& text) { return base::split(base::trim(text), "\n"); }

// The report line for a previous run, decoded.
base::Json previousRunReport(const std::string& journal) {
  const std::string mark = "отчёт: прошлый сеанс оборвался ";
  size_t pos = journal.find(mark);
  if (pos == std::string::npos) return nullptr;
  std::string rest = journal.substr(pos + mark.size());
  rest = rest.substr(0, rest.find('\n'));
  if (base::endsWith(rest, "…")) return "cut";
  return base::parseJson(rest);
}

// The exit code a finished process's wait() tells: 0 for none, else the
// number its error ends with.
int exitCode(const base::Error& e) {
  if (!e) return 0;
  long long code = -1;
  base::parseInt64(e.str().substr(e.str().rfind(' ') + 1), code);
  return static_cast<int>(code);
}

int runToEnd(const std::vector<std::string>& args, const std::string& localAppData, const StubBin& bin,
             std::chrono::milliseconds limit) {
  EngineProcess p(localAppData, bin, args);
  if (!p.proc().waitFor(limit)) return -100;
  return exitCode(p.proc().wait());
}

// The program started by another name (its argv[0], as a link may give
// it) with nothing after it; its exit code, as runToEnd.
int runNamed(const std::string& name, const std::string& localAppData, const StubBin& bin,
             std::chrono::milliseconds limit) {
  platform::ProcessSpec named;
  named.exe = "/bin/bash";
  named.args = {"-c", "exec -a \"$0\" \"$1\"", name, NERIO_EXE};
  named.outputFile = localAppData + "/named.out";
  named.extraEnv = {{"LOCALAPPDATA", localAppData}, {"PATH", bin.pathEnv()}};
  auto p = platform::startProcess(named);
  if (!p.ok()) return -101;
  if (!p.val->waitFor(limit)) {
    p.val->kill();
    // Killed here: its exit status says only that.
    (void)p.val->wait();
    return -100;
  }
  return exitCode(p.val->wait());
}

}  // namespace

TEST(Engine, QuitFileEndsAUserEngineAndCleansUp) {
  TempDir home;
  StubBin bin;
  EngineProcess e(home.path(), bin);
  int port = e.waitPort();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(testutil::exists(e.dataDir() + "/alive"));
  // The window was opened on the engine's own port with profile 1.
  ASSERT_TRUE(testutil::eventually([&] { return !testutil::readAll(bin.browserLog()).empty(); }));
  std::string args = testutil::readAll(bin.browserLog());
  EXPECT_EQ(base::trim(args), "--app=http://127.0.0.1:" + std::to_string(port) +
                                  "/ --window-size=460,820 --user-data-dir=" + home.path() +
                                  "/Nerio/window1 --disable-features=Translate --no-first-run "
                                  "--no-default-browser-check --disable-session-crashed-bubble "
                                  "--hide-crash-restore-bubble");

  testutil::writeAll(e.dataDir() + "/quit", "");
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(e.proc().waitFor(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2600));
  EXPECT_FALSE(e.proc().wait()) << "exit code 0";
  EXPECT_FALSE(testutil::exists(e.dataDir() + "/port"));
  EXPECT_FALSE(testutil::exists(e.dataDir() + "/alive"));
  EXPECT_FALSE(testutil::exists(e.dataDir() + "/quit"));
  std::string journal = e.journal();
  EXPECT_TRUE(std::regex_search(journal, std::regex(R"(^\d\d-\d\d \d\d:\d\d:\d\d === запуск Nerio 2\.4\.2 · служба: false · tun выключен с сервера: false\n)")))
      << journal;
  EXPECT_TRUE(base::contains(journal, " выход по просьбе\n"));
  EXPECT_TRUE(base::contains(journal, " отключение (connected=false)\n"));

  // An orderly end leaves nothing to report at the next start.
  EngineProcess again(home.path(), bin);
  ASSERT_GT(again.waitPort(), 0);
  EXPECT_TRUE(previousRunReport(again.journal()).is_null());
  EXPECT_TRUE(base::contains(testutil::readAll(again.dataDir() + "/journal.txt.prev"), "выход по просьбе"));
}

// The terminal an engine was started from may close: the engine lives on.
TEST(Engine, TheEngineOutlivesTheTerminalItWasStartedFrom) {
  TempDir home;
  StubBin bin;
  EngineProcess e(home.path(), bin, {"--engine"});
  int port = e.waitPort();
  ASSERT_GT(port, 0);
  ::kill(static_cast<pid_t>(e.proc().pid()), SIGHUP);
  EXPECT_FALSE(e.proc().waitFor(std::chrono::milliseconds(500))) << "the engine ended with its terminal";
  EXPECT_TRUE(engine::apiAlive(port));
}

TEST(Engine, AKilledRunIsReportedAtTheNextStart) {
  TempDir home;
  StubBin bin;
  {
    EngineProcess e(home.path(), bin);
    ASSERT_GT(e.waitPort(), 0);
    e.kill();
    EXPECT_TRUE(testutil::exists(e.dataDir() + "/alive"));
  }
  std::string lastAlive = testutil::readAll(home.path() + "/Nerio/alive");
  EngineProcess e(home.path(), bin);
  ASSERT_GT(e.waitPort(), 0);
  base::Json rep = previousRunReport(e.journal());
  ASSERT_TRUE(rep.is_object()) << e.journal();
  EXPECT_EQ(rep["lastAlive"], lastAlive);
  EXPECT_TRUE(base::contains(rep["journal"].get<std::string>(), "=== запуск Nerio"));
  EXPECT_FALSE(rep.contains("crash"));
}

TEST(Engine, ACrashFileIsReportedOnceAndRemoved) {
  TempDir home;
  StubBin bin;
  ASSERT_FALSE(platform::mkdirAll(home.path() + "/Nerio"));
  // What a guarded task leaves behind when it crashed in a run that then
  // ended in order (no alive mark).
  std::string crash = "ПАНИКА в sync: boom\n" + std::string(3000, 's');
  testutil::writeAll(home.path() + "/Nerio/crash.txt", crash);
  testutil::writeAll(home.path() + "/Nerio/journal.txt", "01-01 00:00:00 прошлая строка\n");
  EngineProcess e(home.path(), bin);
  ASSERT_GT(e.waitPort(), 0);
  // The journal line cuts the fields at 300 bytes; the report itself keeps
  // them whole, so check the line's head and the removed file.
  std::string journal = e.journal();
  EXPECT_TRUE(base::contains(journal, "отчёт: прошлый сеанс оборвался {\"crash\":\"ПАНИКА в sync: boom\\nsss"))
      << journal;
  EXPECT_FALSE(base::contains(journal, "lastAlive"));
  EXPECT_FALSE(testutil::exists(e.dataDir() + "/crash.txt"));
}

TEST(Engine, AFatalFaultIsWrittenDownAndReportedNextTime) {
  TempDir home;
  StubBin bin;
  {
    EngineProcess e(home.path(), bin);
    ASSERT_GT(e.waitPort(), 0);
    ::kill(static_cast<pid_t>(e.proc().pid()), SIGSEGV);
    ASSERT_TRUE(e.proc().waitFor(std::chrono::seconds(5)));
    EXPECT_TRUE(base::contains(e.journal(), " ПАНИКА main: signal ")) << e.journal();
    EXPECT_TRUE(base::startsWith(testutil::readAll(e.dataDir() + "/crash.txt"), "signal "));
    EXPECT_TRUE(testutil::exists(e.dataDir() + "/alive"));
  }
  EngineProcess e(home.path(), bin);
  ASSERT_GT(e.waitPort(), 0);
  std::string journal = e.journal();
  EXPECT_TRUE(base::contains(journal, "отчёт: прошлый сеанс оборвался {\"crash\":\"signal ")) << journal;
  // The journal line is cut short; the queued report carries both the
  // crash and the alive mark whole.
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(e.dataDir() + "/diag-queue.jsonl"); }));
  std::string lines = testutil::readAll(e.dataDir() + "/diag-queue.jsonl");
  base::Json queued = base::parseJson(lines.substr(0, lines.find('\n')));
  EXPECT_TRUE(base::startsWith(queued.value("crash", ""), "signal ")) << queued.dump();
  EXPECT_FALSE(queued.value("lastAlive", "").empty()) << queued.dump();
}

TEST(Engine, ABrokenSettingsFileIsJournalledAndTheDefaultsStay) {
  TempDir home;
  StubBin bin;
  testutil::writeAll(home.path() + "/settings.json", "{broken");
  EngineProcess e(home.path(), bin, {"--engine"}, {{"NERIO_SETTINGS", home.path() + "/settings.json"}});
  int port = e.waitPort();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(base::contains(e.journal(), "настройки сборки: файл настроек"));
  EXPECT_EQ(base::parseJson(testutil::apiCall(port, "GET", "/api/state").body)["botUrl"],
            base::defaultSettings().botUrl);
}

TEST(Engine, ServiceEngineOnABusyPortEndsAndIsReportedNextTime) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(10815);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 10815 must be free for this test";
  ASSERT_EQ(listen(fd, 4), 0);
  TempDir home;
  StubBin bin;
  EngineProcess e(home.path(), bin, {"--service"}, {{"ProgramData", home.path() + "/pd"}});
  ASSERT_TRUE(e.proc().waitFor(std::chrono::seconds(10)));
  close(fd);
  std::string dir = home.path() + "/pd/Nerio";
  std::string journal = testutil::readAll(dir + "/journal.txt");
  EXPECT_TRUE(base::contains(journal, "· служба: true ·"));
  EXPECT_TRUE(base::contains(journal, " порт 10815 занят: listen tcp 127.0.0.1:10815: bind: address already in use\n"))
      << journal;
  EXPECT_FALSE(testutil::exists(dir + "/port"));
  EXPECT_TRUE(testutil::exists(dir + "/alive"));
  EXPECT_TRUE(base::contains(testutil::readAll(home.path() + "/engine.out"), "не служба:"));
}

TEST(Engine, ServiceEngineIgnoresQuitRequestsButDisconnects) {
  TempDir home;
  StubBin bin;
  EngineProcess e(home.path(), bin, {"--service"}, {{"ProgramData", home.path() + "/pd"}});
  std::string dir = home.path() + "/pd/Nerio";
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(dir + "/port"); }, std::chrono::seconds(10)));
  EXPECT_EQ(testutil::readAll(dir + "/port"), "10815");
  EXPECT_TRUE(engine::apiAlive(10815));
  testutil::writeAll(dir + "/quit", "");
  EXPECT_TRUE(testutil::eventually([&] { return !testutil::exists(dir + "/quit"); }, std::chrono::seconds(4)));
  EXPECT_EQ(testutil::apiCall(10815, "POST", "/api/quit").code, 200);
  EXPECT_FALSE(e.proc().waitFor(std::chrono::milliseconds(2500)));
  EXPECT_TRUE(engine::apiAlive(10815));
  EXPECT_TRUE(base::contains(testutil::readAll(dir + "/journal.txt"), "отключение (connected=false)"));
  EXPECT_TRUE(testutil::readAll(bin.browserLog()).empty()) << "a service opens no window";
}

TEST(Engine, KeyHandOverToTheService) {
  TempDir home;
  StubBin bin;
  const std::string key = "00000000-0000-4000-8000-000000000000";
  std::string userDir = home.path() + "/user";
  ASSERT_FALSE(platform::mkdirAll(userDir));
  testutil::writeAll(userDir + "/state.json", R"({"key":")" + key + R"(","expire":0,"nodes":[],"selected":0})");
  // The service's own activation syncs and connects, which here takes
  // longer than the hand-over waits (its core's download never gets an
  // answer): the key arrives, the user's file stays, and the next launch
  // finds the service holding a key.
  doubles::Listener silent;
  testutil::writeAll(home.path() + "/settings.json",
                     R"({"coreURL":"http://127.0.0.1:)" + std::to_string(silent.port()) + R"(/xray"})");
  EngineProcess svc(home.path(), bin, {"--service"},
                    {{"ProgramData", home.path() + "/pd"},
                     {"NERIO_NO_TUN", "1"},
                     {"NERIO_SETTINGS", home.path() + "/settings.json"}});
  ASSERT_TRUE(testutil::eventually([] { return engine::apiAlive(10815); }, std::chrono::seconds(10)));
  engine::migrateKey(userDir);
  EXPECT_TRUE(testutil::eventually(
      [&] { return base::parseJson(testutil::apiCall(10815, "GET", "/api/state").body)["key"] == key; }));
  EXPECT_TRUE(testutil::exists(userDir + "/state.json"));
  engine::migrateKey(userDir);
  EXPECT_TRUE(testutil::exists(userDir + "/state.json")) << "a service holding a key never touches the file";
}

TEST(Engine, KeyHandOverMovesTheFileWhenTheServiceAnswersInTime) {
  // A stand-in for the service engine that answers at once.
  httplib::Server fake;
  bool hasKey = false;
  std::string got;
  fake.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(base::dumpJson(base::Json{{"version", "2.4.2"}, {"hasKey", hasKey}}), "application/json");
  });
  fake.Post("/api/activate", [&](const httplib::Request& req, httplib::Response& res) {
    got = req.body;
    res.status = 500;  // whatever the answer, an answer it is
  });
  ASSERT_TRUE(fake.bind_to_port("127.0.0.1", 10815));
  std::thread serving([&] { fake.listen_after_bind(); });
  TempDir home;
  std::string userDir = home.path();
  const std::string key = "00000000-0000-4000-8000-000000000000";
  testutil::writeAll(userDir + "/state.json", R"({"key":")" + key + R"("})");
  engine::migrateKey(userDir);
  EXPECT_EQ(got, R"({"key":")" + key + R"("})");
  EXPECT_FALSE(testutil::exists(userDir + "/state.json"));
  EXPECT_TRUE(testutil::exists(userDir + "/state.json.перенесён-в-службу"));

  got.clear();
  hasKey = true;
  testutil::writeAll(userDir + "/state.json", R"({"key":"11111111-2222-4333-8444-555555555555"})");
  engine::migrateKey(userDir);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(testutil::exists(userDir + "/state.json"));
  // Nothing to hand over.
  testutil::writeAll(userDir + "/state.json", R"({"key":""})");
  hasKey = false;
  engine::migrateKey(userDir);
  EXPECT_EQ(got, "");
  fake.stop();
  serving.join();
}

TEST(Launcher, ASecondStartOpensAWindowOnTheRunningEngine) {
  TempDir home;
  StubBin bin;
  EngineProcess e(home.path(), bin);
  int port = e.waitPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(testutil::eventually([&] { return lines(testutil::readAll(bin.browserLog())).size() == 1; }));
  // Role names are compared byte for byte: "--ENGINE" is the launcher.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--ENGINE"}, {"--elevated"}}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(runToEnd(args, home.path(), bin, std::chrono::seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  // The program's own name is no argument: by whatever name it was
  // started, without arguments it is the launcher, not a second engine
  // ("--engine") nor a self-test without its folder ("--selftest").
  for (const char* name : {"--engine", "--selftest", "--elevated"}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(runNamed(name, home.path(), bin, std::chrono::seconds(10)), 0) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << name;
  }
  // Each launcher ends as soon as the browser is started.
  EXPECT_TRUE(testutil::eventually([&] { return lines(testutil::readAll(bin.browserLog())).size() >= 7; }));
  auto opened = lines(testutil::readAll(bin.browserLog()));
  ASSERT_EQ(opened.size(), 7u);
  for (const auto& l : opened)
    EXPECT_TRUE(base::startsWith(l, "--app=http://127.0.0.1:" + std::to_string(port) + "/ ")) << l;
  EXPECT_TRUE(testutil::exists(e.dataDir() + "/port")) << "still the one engine";
}

TEST(Launcher, RolesWithoutWork) {
  TempDir home;
  StubBin bin;
  EXPECT_EQ(runToEnd({"--selftest"}, home.path(), bin, std::chrono::seconds(5)), 2);
  EXPECT_FALSE(testutil::exists(home.path() + "/Nerio/journal.txt"));
  // No service manager here: the tools' answers decide.
  bin.add("sc.exe", "#!/bin/sh\necho '[SC] OpenService FAILED 1060:'\necho\necho 'The specified service does not exist as an installed service.'\nexit 1060\n");
  EXPECT_EQ(runToEnd({"--uninstall"}, home.path(), bin, std::chrono::seconds(10)), 0);
  EXPECT_EQ(runToEnd({"--start"}, home.path(), bin, std::chrono::seconds(5)), 1);
}

TEST(Engine, TheServiceTakesBackAFolderOthersCouldWriteTo) {
  TempDir home;
  StubBin bin;
  // A user got there first: the folder is open to all, with his "core" in
  // it, and the record of an earlier run readable by all.
  std::string dir = home.path() + "/pd/Nerio";
  ASSERT_FALSE(platform::mkdirAll(dir));
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  testutil::writeAll(dir + "/xray", "#!/bin/sh\n");
  ASSERT_EQ(chmod((dir + "/xray").c_str(), 0777), 0);
  testutil::writeAll(dir + "/state.json", "{}");
  ASSERT_EQ(chmod((dir + "/state.json").c_str(), 0644), 0);
  EngineProcess e(home.path(), bin, {"--service"}, {{"ProgramData", home.path() + "/pd"}});
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(dir + "/port"); }, std::chrono::seconds(10)));
  EXPECT_EQ(testutil::modeBits(dir), 0755);
  // Nobody else may change anything inside, or read it.
  EXPECT_EQ(testutil::modeBits(dir + "/xray"), 0700);
  EXPECT_EQ(testutil::modeBits(dir + "/state.json"), 0600);
  EXPECT_EQ(testutil::modeBits(dir + "/journal.txt"), 0600);
  EXPECT_TRUE(base::contains(testutil::readAll(dir + "/journal.txt"),
                             "папка службы: владелец или права были чужими — права установлены заново"));
}

// A folder that is a link, or that somebody else owns, is never used nor
// changed: it goes aside untouched, and the service makes a folder of its
// own. (The service runs as root; the tests do too where they can.)
TEST(Engine, TheServiceMovesAsideAFolderThatIsALinkOrSomebodyElses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to somebody else";
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case& c : {Case{"a link to a folder elsewhere", true}, Case{"a folder of another user", false}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    StubBin bin;
    std::string pd = home.path() + "/pd", dir = pd + "/Nerio", elsewhere = home.path() + "/elsewhere";
    ASSERT_FALSE(platform::mkdirAll(elsewhere));
    testutil::writeAll(elsewhere + "/xray", "#!/bin/sh\n");
    ASSERT_EQ(chmod((elsewhere + "/xray").c_str(), 0777), 0);
    ASSERT_FALSE(platform::mkdirAll(pd));
    if (c.link) {
      ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
    } else {
      ASSERT_EQ(rename(elsewhere.c_str(), dir.c_str()), 0);
      ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown((dir + "/xray").c_str(), 65534, 65534), 0);
    }
    EngineProcess e(home.path(), bin, {"--service"}, {{"ProgramData", pd}});
    ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(dir + "/port"); }, std::chrono::seconds(10)));
    struct stat st{};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(testutil::exists(dir + "/xray"));
    std::string j = testutil::readAll(dir + "/journal.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(j, m, std::regex("папка службы: была ссылкой или чужой — отложена в (\\S+), создана новая")))
        << j;
    std::string aside = m[1];
    EXPECT_TRUE(base::startsWith(aside, dir + ".чужая-")) << aside;
    // What was there is as it was: nothing was done through the link, or
    // to the other user's files.
    const std::string oldCore = c.link ? elsewhere + "/xray" : aside + "/xray";
    EXPECT_EQ(testutil::modeBits(oldCore), 0777);
    if (c.link) {
      ASSERT_EQ(lstat(aside.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      ASSERT_EQ(stat(oldCore.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
    }
  }
}

// A core found in the service's folder runs only when it is the known
// build of the core: a planted one is removed at the first connect and
// never runs (it would run with the service's rights).
TEST(Engine, APlantedCoreInTheServicesFolderNeverRuns) {
  TempDir home;
  StubBin bin;
  std::string pd = home.path() + "/pd", dir = pd + "/Nerio";
  ASSERT_FALSE(platform::mkdirAll(dir));
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string ran = home.path() + "/planted-core-ran";
  testutil::installCoreScript(dir + "/xray", "touch '" + ran + "'\nexec sleep 60");
  testutil::writeAll(dir + "/state.json",
                     R"({"key": "3f8a7c2e-1b4d-4e6f-9a0b-c1d2e3f40516", "syncedAt": 9999999999, "nodes": [)"
                     R"({"tag": "Nerio-A", "host": "127.0.0.2", "port": 9, "uuid": "3f8a7c2e-1b4d-4e6f-9a0b-c1d2e3f40516",)"
                     R"( "net": "raw"}]})");
  // The known build is another one; the download goes nowhere.
  testutil::writeAll(home.file("settings.json"), base::dumpJson(base::Json{
                                                     {"coreSHA256", std::string(64, 'a')},
                                                     {"coreURL", "https://127.0.0.1:9/app/xray.exe"},
                                                 }));
  EngineProcess e(home.path(), bin, {"--service"},
                  {{"ProgramData", pd}, {"NERIO_SETTINGS", home.file("settings.json")}, {"NERIO_NO_TUN", "1"}});
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(dir + "/port"); }, std::chrono::seconds(10)));
  auto r = testutil::apiCall(10815, "POST", "/api/connect", "", std::chrono::seconds(30));
  EXPECT_EQ(base::parseJson(r.body)["connected"], false) << r.body;
  EXPECT_FALSE(testutil::exists(dir + "/xray"));
  EXPECT_FALSE(testutil::exists(ran)) << "the planted core ran";
  std::string j = testutil::readAll(dir + "/journal.txt");
  EXPECT_TRUE(base::contains(j, "ядро: " + dir + "/xray — не известная сборка ядра, скачиваю заново")) << j;
  EXPECT_TRUE(base::contains(j, "отчёт: не удалось подключиться {\"error\":\"core download failed\"}")) << j;
}

TEST(Launcher, InstallIssuesTheServiceCommandsWithTheProgramsOwnPath) {
  TempDir home;
  StubBin bin;
  // A recording "sc.exe": each call's arguments on a line, each argument
  // in brackets; no service yet, and the start is refused, so the install
  // ends before it would poll the service's API.
  const std::string log = home.path() + "/sc.log";
  bin.add("sc.exe", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + log +
                        "'\necho >> '" + log +
                        "'\ncase \"$1\" in query) echo 'FAILED 1060:'; exit 1;; start) echo 'FAILED 5:'; exit 5;; esac\n");
  EXPECT_EQ(runToEnd({"--install"}, home.path(), bin, std::chrono::seconds(10)), 1);
  EXPECT_EQ(testutil::readAll(home.path() + "/engine.out"), "start: FAILED 5:\n\n");
  EXPECT_EQ(lines(testutil::readAll(log)),
            (std::vector<std::string>{
                "[query][NerioVPN]",
                "[create][NerioVPN][binPath=][\"" + std::filesystem::canonical(NERIO_EXE).string() +
                    "\" --service][start=][auto][DisplayName=][Nerio VPN]",
                "[description][NerioVPN][Nerio VPN: защищённое соединение всего компьютера. Перезапускается сама.]",
                "[failure][NerioVPN][reset=][86400][actions=][restart/2000/restart/5000/restart/10000]",
                "[failureflag][NerioVPN][1]",
                "[sdset][NerioVPN][D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;"
                "CCLCSWRPLOCRRC;;;IU)(A;;CCLCSWRPLOCRRC;;;SU)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)]",
                "[start][NerioVPN]",
            }));
}
