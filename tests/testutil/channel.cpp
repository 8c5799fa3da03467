/*
 * Builds an engine wired to local doubles, runs it and takes it down again. SetUp starts two page
 * servers and puts their URLs in the process-wide settings, makeApp installs a core and seeds the
 * engine's state, and connect runs one action on it. The settings exist twice, as the fixture's
 * copy and as the global one, and applySettings overwrites the global one with the copy. Waiting
 * and failure messages both rest on the journal text read back from the data folder.
 */
#include "testutil/channel.h"

#include "base/format.h"
#include "base/http.h"
#include "base/strings.h"
#include "engine/journal.h"
#include "platform/dial.h"
#include "platform/files.h"
#include "platform/sock.h"
#include "testutil/cores.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace testutil {

// Tries each of the four ports as p and as p + 30, and gives up at the first one that cannot be
// listened on.
bool corePortsFree() {
  for (int off : {0, 30})
    for (int p : {engine::kSocksPort, engine::kHttpPort, engine::kMetricsPort, engine::kMainProbePort})
      if (platform::probeListen("127.0.0.1", p + off)) return false;
  return true;
}

void ChannelTest::SetUp() {
  ASSERT_TRUE(eventually(corePortsFree, 60s)) << "another core holds the ports";
  auto pg = doubles::PageServer::start();
  ASSERT_TRUE(pg.ok()) << pg.err.str();
  page = std::move(pg.val);
  auto net = doubles::PageServer::start();
  ASSERT_TRUE(net.ok()) << net.err.str();
  internet = std::move(net.val);
  settings = base::defaultSettings();
  settings.probeURLs = {page->url("/page"), page->url("/page")};
  settings.internetURLs = {internet->url("/page"), internet->url("/page")};
  std::string big = page->url("/bytes/65536");
  settings.bigProbeURLs = {big, big, big};
  applySettings();
  engine::journalInit(dir.path());
}

// The engine goes first, while the journal is still open and the test's settings are in force.
// dropApp accepts a missing engine, so this also works after a SetUp that stopped at a failed
// assertion.
void ChannelTest::TearDown() {
  dropApp();
  engine::journalClose();
  base::setSettings(base::defaultSettings());
}

void ChannelTest::applySettings() { base::setSettings(settings); }

// A failed start is recorded as a test failure and gives null, so check the pointer before handing
// the server to nodeFor.
std::unique_ptr<doubles::VlessServer> ChannelTest::vless(const std::string& host) {
  auto s = doubles::VlessServer::start({.host = host, .uuid = kChannelUuid});
  EXPECT_TRUE(s.ok()) << s.err.str();
  return s.ok() ? std::move(s.val) : nullptr;
}

chans::Node ChannelTest::nodeFor(const std::string& tag, const doubles::VlessServer& server) {
  return server.node(tag);
}

chans::Node ChannelTest::plainNode(const std::string& tag, const std::string& host, int port) {
  chans::Node n;
  n.Tag = tag;
  n.Host = host;
  n.Port = port;
  n.UUID = kChannelUuid;
  n.Net = "raw";
  return n;
}

engine::App& ChannelTest::makeApp(std::vector<chans::Node> nodes, const std::string& remote, Core core,
                                  const std::string& fakeEnv) {
  // The previous engine must be gone before another core takes its place at the same path.
  dropApp();
  if (core == Core::Xray)
    installXrayCore(dir.file("xray"));
  else
    installFakeCore(dir.file("xray"), fakeEnv);
  // The core just installed is the known one; a later applySettings keeps it.
  settings.coreSHA256 = base::settings().coreSHA256;
  app = std::make_unique<engine::App>(dir.path(), dir.file("xray"), false, env);
  // Key, servers and remote settings go straight into the state, so no login or refresh is needed
  // before connect().
  base::MutexLock l(app->mu);
  app->stateLocked().Key = kChannelUuid;
  app->stateLocked().Nodes = std::move(nodes);
  app->stateLocked().Settings = remote;
  return *app;
}

::testing::AssertionResult ChannelTest::connect() {
  if (!app) return ::testing::AssertionFailure() << "no engine object";
  // As the local API runs it: an action that holds the engine throughout.
  {
    base::MutexLock l(app->mu);
    if (!app->beginActionLocked(engine::Action::Connect, "Подключаемся…"))
      return ::testing::AssertionFailure() << "another action holds the engine";
  }
  base::Error err = app->connect();
  {
    // Comes before the error is looked at, so that a failed connect also releases the engine for
    // the next action.
    base::MutexLock l(app->mu);
    app->endActionLocked();
  }
  if (err) return ::testing::AssertionFailure() << err.str() << "\n" << journal();
  if (!connected()) return ::testing::AssertionFailure() << "not connected\n" << journal();
  return ::testing::AssertionSuccess();
}

void ChannelTest::dropApp() {
  if (!app) return;
  app->disconnect();
  app.reset();
}

std::string ChannelTest::journal() const { return readAll(dir.file("journal.txt")); }

bool ChannelTest::waitJournal(const std::string& part, std::chrono::milliseconds limit, int times) const {
  return eventually(
      [&] {
        // Rereads the file at each try and counts matches that do not overlap: "aa" is found twice
        // in "aaaa". `part` must not be empty, since the search advances by its length.
        std::string j = journal();
        int n = 0;
        for (size_t p = j.find(part); p != std::string::npos; p = j.find(part, p + part.size())) ++n;
        return n >= times;
      },
      limit);
}

int64_t ChannelTest::selected() {
  base::MutexLock l(app->mu);
  return app->stateLocked().Selected;
}

std::string ChannelTest::note() { return app->status().note; }

bool ChannelTest::connected() { return app->status().connected(); }

std::string ChannelTest::fetchVia(const std::string& url, int port, std::chrono::milliseconds limit) {
  base::HttpRequest req;
  req.url = url;
  // With socks5h the proxy resolves the host name, not this process.
  req.proxy = base::format("socks5h://127.0.0.1:%d", port);
  req.timeout = limit;
  req.maxBody = 64 << 20;
  auto r = base::httpDo(req);
  return r.ok() ? r.val.body : "ERROR: " + r.err.str();
}

int ChannelTest::coreProcesses() const { return static_cast<int>(coreProcessIds(dir.path()).size()); }

}  // namespace testutil
