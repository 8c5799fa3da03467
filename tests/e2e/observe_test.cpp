// The traffic observer on a live channel: the byte counters of the real
// Xray core (its metrics listener, with real VLESS servers on loopback) and
// of the stand-in core, real sockets through the core's SOCKS5 inbound, a
// scripted list of network interfaces, and the engine's clock running ten
// times faster than real time (the observer's 2 s tick is 200 ms, its
// minute 6 s).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/loopback.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/probe.h"
#include "engine/state.h"
#include "platform/net.h"
#include "testutil/channel.h"

using namespace nerio;
using namespace std::chrono_literals;
using testutil::ChannelTest;

namespace {

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

platform::Interface iface(const std::string& name, std::array<uint8_t, 4> ip) {
  platform::Interface it;
  it.name = name;
  it.up = true;
  platform::IPv4Net net{};
  for (int i = 0; i < 4; ++i) {
    net.ip[i] = ip[static_cast<size_t>(i)];
    net.mask[i] = i < 3 ? 255 : 0;
  }
  it.v4 = {net};
  return it;
}

const std::vector<platform::Interface> kHome = {iface("eth0", {10, 1, 2, 3})};
const std::vector<platform::Interface> kWifi = {iface("wlan0", {192, 168, 5, 7})};
const std::vector<platform::Interface> kMobile = {iface("wwan0", {10, 64, 0, 9})};
constexpr const char* kHomeNet = "eth0=10.1.2.0";

bool recvExactly(int fd, size_t n, std::string* out = nullptr) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  if (out) *out = std::move(buf);
  return true;
}

// A connection through the core's SOCKS5 inbound to 127.0.0.1:`port`, as
// a browser makes it; reads give up after 5 s. -1 on failure.
int socksDial(int port) {
  auto d = doubles::dialTcp("127.0.0.1", engine::kSocksPort, 2000ms);
  if (!d.ok()) return -1;
  int fd = d.val;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  std::string reply;
  if (!doubles::sendAll(fd, req, sizeof req) || !recvExactly(fd, 12, &reply) || reply[1] != 0 || reply[3] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server of small conversations. A connection that starts with "G" gets
// 2 KiB back at once; one that starts with "D" gets data without end from
// the first moment on (a download the server never keeps waiting); any
// other is read to its end and never answered.
class Talk {
 public:
  Talk() {
    auto l = doubles::listenTcp("127.0.0.1", 0);
    EXPECT_TRUE(l.ok()) << l.err.str();
    fd_ = l.val;
    port_ = doubles::localPort(fd_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c);
        threads_.emplace_back([c] {
          char first = 0;
          if (::recv(c, &first, 1, 0) != 1) return;
          if (first == 'G') {
            std::string reply(2048, 'r');
            doubles::sendAll(c, reply.data(), reply.size());
          } else if (first == 'D') {
            std::string chunk(16384, 'd');
            while (doubles::sendAll(c, chunk.data(), chunk.size())) {
            }
            return;
          }
          char buf[4096];
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
        });
      }
    });
  }
  ~Talk() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// A download through the core's SOCKS5 inbound (without end from a Talk
// server), read as fast as it comes until the object ends or the connection
// does.
class Download {
 public:
  // `request`: what opens the download ("D" for a Talk server, an HTTP
  // request for a page server).
  explicit Download(int port, const std::string& request = "D") : fd_(socksDial(port)) {
    if (fd_ < 0) return;
    doubles::sendAll(fd_, request.data(), request.size());
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (!stop_) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) got_ += n;
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return;
      }
    });
  }
  ~Download() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int64_t got() const { return got_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> got_{0};
  std::thread thread_;
};

class ObserveTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    env.setInterfaces([this] { return interfaces(); });
  }

  // What the computer's interface list shows: the next glimpse once, else
  // the network it is on.
  std::vector<platform::Interface> interfaces() {
    std::lock_guard<std::mutex> l(netMu_);
    if (!glimpses_.empty()) {
      auto g = std::move(glimpses_.front());
      glimpses_.pop_front();
      return g;
    }
    return network_;
  }
  void moveTo(std::vector<platform::Interface> network) {
    std::lock_guard<std::mutex> l(netMu_);
    network_ = std::move(network);
  }
  // Networks that single looks at the list see, one each, before it shows
  // the network it is on again.
  void glimpse(std::vector<std::vector<platform::Interface>> networks) {
    std::lock_guard<std::mutex> l(netMu_);
    for (auto& n : networks) glimpses_.push_back(std::move(n));
  }
  bool glimpsesSeen() {
    std::lock_guard<std::mutex> l(netMu_);
    return glimpses_.empty();
  }

  // Connects on the home network with the watch loop's own download check
  // off (its bursts would blur the rates measured here) and an install id
  // in place (so reports never save the state), and waits for the connect's
  // background work, after which only the observer looks at the network.
  // `at`: the engine's clock then.
  ::testing::AssertionResult connectSettled(base::SteadyPoint& at) {
    moveTo(kHome);
    {
      base::MutexLock l(app->mu);
      app->stateLocked().BigProbeSec = 0;
      app->stateLocked().InstallID = "observe-test";
    }
    auto r = connect();
    if (!r) return r;
    at = clock.steady();
    bool remembered = testutil::eventually([&] {
      base::MutexLock l(app->mu);
      return !app->stateLocked().GoodHere.empty();
    });
    if (!remembered) return ::testing::AssertionFailure() << "the server was never remembered";
    return ::testing::AssertionSuccess();
  }

  // Waits in real time until the engine's clock reaches `t`.
  void until(base::SteadyPoint t) {
    while (clock.steady() < t) std::this_thread::sleep_for(5ms);
  }

  std::optional<engine::Observed> observed(const std::string& key) {
    base::MutexLock l(app->mu);
    auto it = app->stateLocked().Observed.find(key);
    if (it == app->stateLocked().Observed.end()) return std::nullopt;
    return it->second;
  }
  std::optional<engine::Observed> observedOnDisk(const std::string& key) {
    engine::State s = engine::stateFromJson(testutil::readAll(dir.file("state.json")));
    auto it = s.Observed.find(key);
    if (it == s.Observed.end()) return std::nullopt;
    return it->second;
  }

  // The fields of the journal's last report line of `event`.
  base::Json reportFields(const std::string& text, const std::string& event) {
    std::string prefix = "отчёт: " + event + " ";
    size_t p = text.rfind(prefix);
    if (p == std::string::npos) return nullptr;
    p += prefix.size();
    return base::parseJson(text.substr(p, text.find('\n', p) - p));
  }

  std::mutex netMu_;
  std::vector<platform::Interface> network_ = kHome;
  std::deque<std::vector<platform::Interface>> glimpses_;
};

TEST_F(ObserveTest, ANetworkChangeCountsWhenTheNextTickStillSeesIt) {
  struct Case {
    const char* name;
    const char* remote;
    std::vector<std::vector<platform::Interface>> glimpses;
    std::vector<platform::Interface> settles;  // the network it stays on
    const char* journalled;                     // nullptr: nothing
    bool restarts;
  };
  const Case cases[] = {
      {"a flap that one tick sees", R"({"measureOrder":false})", {kWifi}, kHome, nullptr, false},
      {"flaps that two ticks in a row see, each elsewhere", R"({"measureOrder":false})", {kWifi, kMobile}, kHome,
       nullptr, false},
      {"a move to another network", R"({"measureOrder":false})", {}, kWifi, "сеть: eth0=10.1.2.0 → wlan0=192.168.5.0\n",
       true},
      {"every network gone", R"({"measureOrder":false})", {}, {}, "сеть: eth0=10.1.2.0 → \n", false},
      {"a move with restarts on network changes off", R"({"measureOrder":false,"restartCoreOnNetworkChange":false})",
       {}, kWifi, "сеть: eth0=10.1.2.0 → wlan0=192.168.5.0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doubles::Listener a("127.0.0.3", 4096);
    makeApp({plainNode("Nerio-A", "127.0.0.3", a.port())}, c.remote, Core::Fake);
    base::SteadyPoint at;
    ASSERT_TRUE(connectSettled(at));
    const std::string restarted = R"(отчёт: сеть сменилась — перезапускаю ядро {"channel":"Nerio-A","ok":true})";
    std::string before = journal();
    size_t start = before.size();
    glimpse(c.glimpses);
    moveTo(c.settles);
    ASSERT_TRUE(testutil::eventually([&] { return glimpsesSeen(); }));
    if (c.journalled) {
      ASSERT_TRUE(waitJournal(c.journalled, 10s, count(before, c.journalled) + 1)) << journal().substr(start);
    }
    if (c.restarts) {
      ASSERT_TRUE(waitJournal(restarted, 10s, count(before, restarted) + 1)) << journal().substr(start);
    }
    // Four more ticks: nothing more comes of it.
    until(clock.steady() + 8s);
    std::string j = journal().substr(start);
    EXPECT_EQ(count(j, "сеть: "), c.journalled ? 1 : 0) << j;
    if (c.journalled) {
      EXPECT_EQ(count(j, c.journalled), 1) << j;
    }
    EXPECT_EQ(count(j, "сторож: просьба restart (сеть сменилась — перезапускаю ядро)"), c.restarts ? 1 : 0) << j;
    EXPECT_EQ(count(j, "ядро запущено: Nerio-A"), c.restarts ? 1 : 0) << j;
    EXPECT_EQ(fetchVia(page->url("/page")), doubles::kPageBody);
    dropApp();
  }
}

TEST_F(ObserveTest, RequestsThatGoOutWithoutAnswersLeaveTheServer) {
  struct Case {
    const char* name;
    size_t upload;
    bool leaves;
  };
  for (const Case& c : {Case{"4 KiB out, 1 KiB back", 4096, true}, Case{"2 KiB out, 1 KiB back", 2048, false}}) {
    SCOPED_TRACE(c.name);
    Talk talk;
    doubles::Listener a("127.0.0.3", 4096), b("127.0.0.4", 4096);
    // Every connection through the server stops after its first KiB back.
    makeApp({plainNode("Nerio-A", "127.0.0.3", a.port()), plainNode("Nerio-B", "127.0.0.4", b.port())},
            R"({"measureOrder":false})", Core::Fake, std::string(doubles::kFakecoreFreezeAfter) + "=1024");
    base::SteadyPoint at;
    ASSERT_TRUE(connectSettled(at));
    size_t start = journal().size();
    int switches = count(journal(), "сторож: итог перебора");
    // Past the observer's first 20 s: a page's answer stops after its
    // first KiB, then a 4 KiB request gets no answer at all. The answer is
    // in before the request goes, so that every reading sees it.
    until(at + 22s);
    int answer = socksDial(talk.port());
    ASSERT_GE(answer, 0);
    ASSERT_TRUE(doubles::sendAll(answer, "G", 1));
    ASSERT_TRUE(recvExactly(answer, 1024));
    int request = socksDial(talk.port());
    ASSERT_GE(request, 0);
    std::string body = "P" + std::string(c.upload - 1, 'u');
    ASSERT_TRUE(doubles::sendAll(request, body.data(), body.size()));
    if (c.leaves) {
      ASSERT_TRUE(waitJournal("сторож: итог перебора", 30s, switches + 1)) << journal().substr(start);
      until(clock.steady() + 6s);
      std::string j = journal().substr(start);
      EXPECT_EQ(count(j, "человек ждёт: ушло 4 КБ, пришло 1 КБ, 64 КБ качаются: false"), 1) << j;
      EXPECT_EQ(count(j, "сторож: просьба switch (запросы уходят, ответов нет — ухожу)"), 1) << j;
      EXPECT_TRUE(base::contains(j, "сторож: ухожу с Nerio-A (frozen=true, запросы уходят, ответов нет — ухожу)")) << j;
      EXPECT_TRUE(base::contains(
          j, R"(отчёт: запросы уходят, ответов нет — ухожу {"channel":"Nerio-A","down_kb":1,"up_kb":4})"))
          << j;
      EXPECT_TRUE(app->isBad("Nerio-A"));
      EXPECT_EQ(selected(), 1);
    } else {
      // Twice the window.
      until(clock.steady() + 20s);
      std::string j = journal().substr(start);
      EXPECT_FALSE(base::contains(j, "человек ждёт")) << j;
      EXPECT_FALSE(base::contains(j, "сторож: просьба")) << j;
      EXPECT_FALSE(app->isBad("Nerio-A"));
      EXPECT_EQ(selected(), 0);
    }
    dropApp();
    ::close(answer);
    ::close(request);
  }
}

TEST_F(ObserveTest, AChannelAtAThirdOfItsUsualRateIsLeft) {
  // The observer's rate is bytes per second of the engine's clock: a tenth
  // of what the stand-in lets through per real second. 900 KB/s is usual
  // here; the channel is left below a third of it. The two rates lie well
  // on either side of 300 KB/s, so that the wobble of real-time rates never
  // decides.
  struct Case {
    const char* name;
    int64_t kbs;  // in the engine's time
    bool leaves;
  };
  const std::string key = std::string(kHomeNet) + "|Nerio-A";
  for (const Case& c : {Case{"about 200 KB/s", 200, true}, Case{"about 400 KB/s", 400, false}}) {
    SCOPED_TRACE(c.name);
    Talk talk;
    doubles::Listener a("127.0.0.3", 4096), b("127.0.0.4", 4096);
    makeApp({plainNode("Nerio-A", "127.0.0.3", a.port()), plainNode("Nerio-B", "127.0.0.4", b.port())},
            R"({"measureOrder":false,"slowSwitchEverySec":60})", Core::Fake,
            base::format("%s=%d", doubles::kFakecoreThrottle, c.kbs * 1024 * static_cast<int64_t>(testutil::kClockFactor)));
    const engine::Observed usual{900 * 1024, base::unixSeconds(clock.wall()) - 3600};
    {
      base::MutexLock l(app->mu);
      app->stateLocked().Observed[key] = usual;
    }
    base::SteadyPoint at;
    ASSERT_TRUE(connectSettled(at));
    size_t start = journal().size();
    int switches = count(journal(), "сторож: итог перебора");
    // A request without an answer: the waiting check's download test
    // passes, as the channel is slow, not dead.
    until(at + 22s);
    int post = socksDial(talk.port());
    ASSERT_GE(post, 0);
    std::string body = "P" + std::string(4095, 'u');
    ASSERT_TRUE(doubles::sendAll(post, body.data(), body.size()));
    ASSERT_TRUE(waitJournal("человек ждёт: ушло 4 КБ, пришло 0 КБ, 64 КБ качаются: true", 10s))
        << journal().substr(start);
    // The download test's bytes land in the next tick; the long download
    // starts after it, so that no tick counts both.
    std::this_thread::sleep_for(300ms);
    Download download(talk.port());
    ASSERT_TRUE(download.ok());
    if (c.leaves) {
      ASSERT_TRUE(waitJournal("сторож: итог перебора", 30s, switches + 1)) << journal().substr(start);
      until(clock.steady() + 6s);
      std::string j = journal().substr(start);
      EXPECT_EQ(count(j, "сторож: просьба switch (канал придушен, ухожу с него)"), 1) << j;
      EXPECT_TRUE(base::contains(j, "сторож: ухожу с Nerio-A (frozen=true, канал придушен, ухожу с него)")) << j;
      base::Json f = reportFields(j, "канал придушен, ухожу с него");
      ASSERT_TRUE(f.is_object()) << j;
      EXPECT_EQ(f.value("channel", ""), "Nerio-A");
      EXPECT_EQ(f.value("usual_kbs", int64_t{0}), 900);
      int64_t now = f.value("now_kbs", int64_t{-1});
      EXPECT_GE(now, 150) << j;
      EXPECT_LT(now, 300) << j;
      EXPECT_TRUE(app->isBad("Nerio-A"));
      EXPECT_EQ(selected(), 1);
    } else {
      // Past the first minute, with the download running since 25 s.
      until(at + 72s);
      EXPECT_GT(download.got(), 4 << 20);
      std::string j = journal().substr(start);
      EXPECT_FALSE(base::contains(j, "сторож: просьба")) << j;
      EXPECT_EQ(observed(key), usual) << "a lower rate does not replace a fresh entry";
      EXPECT_EQ(selected(), 0);
    }
    dropApp();
    ::close(post);
  }
}

TEST_F(ObserveTest, ACoreRestartStartsTheWaitingWindowAnew) {
  doubles::Listener a("127.0.0.3", 4096);
  makeApp({plainNode("Nerio-A", "127.0.0.3", a.port())}, R"({"measureOrder":false})", Core::Fake);
  base::SteadyPoint at;
  ASSERT_TRUE(connectSettled(at));
  size_t start = journal().size();
  // Much comes back before the restart, little goes out: every reading in
  // the window at the restart holds the download...
  ASSERT_EQ(fetchVia(page->url("/bytes/1048576")).size(), 1048576u);
  until(at + 22s);
  int starts = count(journal(), "ядро запущено: Nerio-A");
  std::shared_ptr<platform::Process> core = app->coreProcess();
  ASSERT_TRUE(core);
  const int64_t pid = core->pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(waitJournal("ядро запущено: Nerio-A", 10s, starts + 1)) << journal().substr(start);
  ASSERT_TRUE(testutil::eventually([&] { return fetchVia(page->url("/page"), engine::kSocksPort, 2s) == doubles::kPageBody; }));
  // ...and after it 4 KiB go out and more comes back: a healthy exchange,
  // which the counters before the restart must not turn into unanswered
  // requests.
  base::HttpRequest post;
  post.method = "POST";
  post.url = page->url("/echo");
  post.body = std::string(4096, 'e');
  post.proxy = base::format("socks5h://127.0.0.1:%d", engine::kSocksPort);
  post.timeout = 5000ms;
  auto echoed = base::httpDo(post);
  ASSERT_TRUE(echoed.ok()) << echoed.err.str();
  ASSERT_EQ(echoed.val.body, *post.body);
  ASSERT_EQ(fetchVia(page->url("/bytes/16384")).size(), 16384u);
  // Past the window twice over.
  until(clock.steady() + 20s);
  std::string j = journal().substr(start);
  EXPECT_TRUE(base::contains(j, "сторож: просьба restart (ядро умерло — перезапускаю)")) << j;
  EXPECT_FALSE(base::contains(j, "человек ждёт")) << j;
  EXPECT_EQ(selected(), 0);
}

TEST_F(ObserveTest, TheBestRateOfAMinuteIsRememberedForTheNetworkAndServer) {
  doubles::Listener a("127.0.0.3", 4096);
  makeApp({plainNode("Nerio-A", "127.0.0.3", a.port())}, R"({"measureOrder":false})", Core::Fake);
  const std::string key = std::string(kHomeNet) + "|Nerio-A";
  base::SteadyPoint at;
  ASSERT_TRUE(connectSettled(at));
  // The first minute carries 1 MiB, less than the 2 MiB a record needs.
  ASSERT_EQ(fetchVia(page->url("/bytes/1048576")).size(), 1048576u);
  until(at + 66s);
  EXPECT_FALSE(observed(key).has_value());
  EXPECT_FALSE(observedOnDisk(key).has_value());

  // A fresh entry above anything this channel does stays as it is, and
  // the state is saved all the same: the file shows the entry that was only
  // put in memory.
  const engine::Observed fresh{100 << 20, base::unixSeconds(clock.wall()) - 3600};
  {
    base::MutexLock l(app->mu);
    app->stateLocked().Observed[key] = fresh;
  }
  ASSERT_EQ(fetchVia(page->url("/bytes/2097152")).size(), 2097152u);
  ASSERT_TRUE(testutil::eventually([&] { return observedOnDisk(key) == fresh; }, 15s))
      << testutil::readAll(dir.file("state.json"));
  EXPECT_EQ(observed(key), fresh);

  // An entry 72 hours old gives way to the minute's best rate, however
  // much higher it was.
  const engine::Observed stale{100 << 20, base::unixSeconds(clock.wall()) - 72 * 3600};
  {
    base::MutexLock l(app->mu);
    app->stateLocked().Observed[key] = stale;
  }
  ASSERT_EQ(fetchVia(page->url("/bytes/1048576")).size(), 1048576u);
  ASSERT_TRUE(testutil::eventually([&] { return observed(key) != stale; }, 15s));
  auto got = observed(key);
  ASSERT_TRUE(got.has_value());
  EXPECT_GT(got->Bps, 0);
  EXPECT_LT(got->Bps, stale.Bps);
  EXPECT_LE(got->At, base::unixSeconds(clock.wall()));
  EXPECT_GE(got->At, base::unixSeconds(clock.wall()) - 120);
  EXPECT_TRUE(testutil::eventually([&] { return observedOnDisk(key) == got; }));
}

TEST_F(ObserveTest, OnAReserveServerAReturnIsAskedForEveryFiveMinutes) {
  struct Case {
    const char* name;
    const char* remote;
    bool reserve;  // the server is one of State.Reserve
    bool asks;
  };
  const Case cases[] = {
      {"a reserve server", R"({"measureOrder":false})", true, true},
      {"a reserve server, returns switched off", R"({"measureOrder":false,"reserveReturn":false})", true, false},
      {"a main server", R"({"measureOrder":false})", false, false},
  };
  const std::string ask = "сторож: просьба reserve ()";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doubles::Listener r("127.0.0.6", 4096);
    makeApp({plainNode("Nerio-R", "127.0.0.6", r.port())}, c.remote, Core::Fake);
    if (c.reserve) {
      base::MutexLock l(app->mu);
      app->stateLocked().Reserve = {"R"};
    }
    base::SteadyPoint before = clock.steady();
    base::SteadyPoint at;
    ASSERT_TRUE(connectSettled(at));
    size_t start = journal().size();
    int asked = count(journal(), ask);
    // Up to five minutes after the start: nothing.
    clock.jump(before + 290s - clock.steady());
    until(clock.steady() + 6s);
    EXPECT_EQ(count(journal().substr(start), ask), 0) << journal().substr(start);
    // Five minutes on, a return is asked for once; five more, once again.
    clock.jump(at + 302s - clock.steady());
    if (c.asks) {
      ASSERT_TRUE(waitJournal(ask, 5s, asked + 1)) << journal().substr(start);
      until(clock.steady() + 6s);
      EXPECT_EQ(count(journal().substr(start), ask), 1) << journal().substr(start);
      clock.jump(300s);
      ASSERT_TRUE(waitJournal(ask, 5s, asked + 2)) << journal().substr(start);
      until(clock.steady() + 6s);
      EXPECT_EQ(count(journal().substr(start), ask), 2) << journal().substr(start);
    } else {
      until(clock.steady() + 6s);
      EXPECT_EQ(count(journal().substr(start), ask), 0) << journal().substr(start);
    }
    // No return was found (no main server): the connection stays.
    EXPECT_EQ(selected(), 0);
    EXPECT_TRUE(connected());
    dropApp();
  }
}

// ---- The real core's counters ----

// With the real core the watch loop's own tick comes only every 12 s
// (120 s of the engine's clock), so that what a test sees is the
// observer's doing, not the loop's probes finding a frozen server first.
constexpr const char* kQuietLoop = R"({"measureOrder":false,"watchdogTickSec":120})";

// The kinds of server the service runs, and raw without security.
const doubles::VlessServerOptions kReality{.uuid = testutil::kChannelUuid,
                                           .security = doubles::Security::Reality,
                                           .flow = "xtls-rprx-vision"};
const doubles::VlessServerOptions kXhttpTls{.uuid = testutil::kChannelUuid,
                                            .transport = doubles::Transport::Xhttp,
                                            .path = "/x",
                                            .security = doubles::Security::Tls};
const doubles::VlessServerOptions kWs{.uuid = testutil::kChannelUuid, .transport = doubles::Transport::Ws};
const doubles::VlessServerOptions kRaw{.uuid = testutil::kChannelUuid};

// A server of the kind `opts` on `host`.
std::unique_ptr<doubles::VlessServer> serverOf(doubles::VlessServerOptions opts, const std::string& host) {
  opts.host = host;
  auto s = doubles::VlessServer::start(opts);
  EXPECT_TRUE(s.ok()) << s.err.str();
  return s.ok() ? std::move(s.val) : nullptr;
}

// A conversation through the core with a Talk server that has begun: a
// request and its 2 KiB answer. Another request on it then has a way to its
// server made and trusted already (a transport's handshake, the
// protocol's header), as with a page that stops answering halfway.
int talking(const Talk& talk) {
  int fd = socksDial(talk.port());
  if (fd < 0) return -1;
  if (!doubles::sendAll(fd, "G", 1) || !recvExactly(fd, 2048)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ObserveTest, TheRealCoresCountersFollowTheUsersTraffic) {
  struct Case {
    const char* name;
    doubles::VlessServerOptions opts;
  };
  // What the core counts is what it writes to and reads from its
  // connection to the server: the payload and a little of the protocol's
  // own (the vision flow's padding). Raw without security leaves the first
  // write of each connection (the request of a page, here) uncounted.
  constexpr int64_t kSlack = 16 << 10;
  for (const Case& c : {Case{"raw, Reality, vision", kReality}, Case{"xhttp over TLS", kXhttpTls}, Case{"ws", kWs},
                        Case{"raw", kRaw}}) {
    SCOPED_TRACE(c.name);
    auto a = serverOf(c.opts, "127.0.0.3");
    ASSERT_TRUE(a);
    testutil::ScopedEnv trust("SSL_CERT_FILE", a->caFile());
    makeApp({nodeFor("Nerio-A", *a)}, kQuietLoop);
    base::SteadyPoint at;
    ASSERT_TRUE(connectSettled(at));
    engine::Traffic t0 = engine::coreTraffic(engine::kMetricsPort);
    ASSERT_TRUE(t0.found);
    ASSERT_EQ(fetchVia(page->url("/bytes/1048576")).size(), 1048576u);
    engine::Traffic t1 = engine::coreTraffic(engine::kMetricsPort);
    ASSERT_TRUE(t1.found);
    EXPECT_GE(t1.down - t0.down, 1 << 20);
    EXPECT_LT(t1.down - t0.down, (1 << 20) + kSlack);
    EXPECT_GE(t1.up - t0.up, 0);
    EXPECT_LT(t1.up - t0.up, kSlack);

    base::HttpRequest post;
    post.method = "POST";
    post.url = page->url("/echo");
    post.body = std::string(256 << 10, 'e');
    post.proxy = base::format("socks5h://127.0.0.1:%d", engine::kSocksPort);
    post.timeout = 10000ms;
    auto echoed = base::httpDo(post);
    ASSERT_TRUE(echoed.ok()) << echoed.err.str();
    ASSERT_EQ(echoed.val.body.size(), post.body->size());
    engine::Traffic t2 = engine::coreTraffic(engine::kMetricsPort);
    ASSERT_TRUE(t2.found);
    EXPECT_GE(t2.up - t1.up, (256 << 10) - kSlack);
    EXPECT_LT(t2.up - t1.up, (256 << 10) + kSlack);
    EXPECT_GE(t2.down - t1.down, 256 << 10);
    EXPECT_LT(t2.down - t1.down, (256 << 10) + kSlack);
    dropApp();
  }
}

TEST_F(ObserveTest, RequestsIntoAFrozenServerLeaveItOnTheRealCoresCounters) {
  struct Case {
    const char* name;
    doubles::VlessServerOptions opts;
    size_t upload;
    bool leaves;
  };
  const Case cases[] = {
      {"raw, Reality, vision: 4 KiB out", kReality, 4096, true},
      {"xhttp over TLS: 4 KiB out", kXhttpTls, 4096, true},
      {"ws: 2 KiB out", kWs, 2048, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Talk talk;
    auto a = serverOf(c.opts, "127.0.0.3");
    auto b = vless("127.0.0.4");
    ASSERT_TRUE(a && b);
    testutil::ScopedEnv trust("SSL_CERT_FILE", a->caFile());
    makeApp({nodeFor("Nerio-A", *a), nodeFor("Nerio-B", *b)}, kQuietLoop);
    base::SteadyPoint at;
    ASSERT_TRUE(connectSettled(at));
    size_t start = journal().size();
    int switches = count(journal(), "сторож: итог перебора");
    // Past the observer's first 20 s the server hangs in the middle of a
    // conversation, and the user sends a request into it: the system
    // still takes the bytes on the server's behalf, so the core counts them
    // as sent, and nothing comes back.
    until(at + 22s);
    int request = talking(talk);
    ASSERT_GE(request, 0);
    a->pause();
    std::string body(c.upload, 'u');
    ASSERT_TRUE(doubles::sendAll(request, body.data(), body.size()));
    if (c.leaves) {
      ASSERT_TRUE(waitJournal("сторож: итог перебора", 30s, switches + 1)) << journal().substr(start);
      std::string j = journal().substr(start);
      EXPECT_EQ(count(j, "человек ждёт: ушло "), 1) << j;
      EXPECT_TRUE(base::contains(j, "64 КБ качаются: false")) << j;
      EXPECT_EQ(count(j, "сторож: просьба switch (запросы уходят, ответов нет — ухожу)"), 1) << j;
      EXPECT_TRUE(base::contains(j, "сторож: ухожу с Nerio-A (frozen=true, запросы уходят, ответов нет — ухожу)")) << j;
      // The observer noticed the freeze before the loop's own probes did (on
      // a loaded computer a tick of the loop may still fall between its
      // finding and the switch).
      const size_t strike = j.find("сторож: неудача");
      EXPECT_TRUE(strike == std::string::npos || strike > j.find("человек ждёт: ушло ")) << j;
      // The request and the answer before it, with a little of the
      // transport's own.
      base::Json f = reportFields(j, "запросы уходят, ответов нет — ухожу");
      ASSERT_TRUE(f.is_object()) << j;
      EXPECT_EQ(f.value("channel", ""), "Nerio-A");
      int64_t up = f.value("up_kb", int64_t{-1}), down = f.value("down_kb", int64_t{-1});
      EXPECT_GE(up, 4) << j;
      EXPECT_LE(up, 6) << j;
      EXPECT_GE(down, 2) << j;
      EXPECT_LT(down, up) << j;
      EXPECT_TRUE(app->isBad("Nerio-A"));
      EXPECT_EQ(selected(), 1);
      EXPECT_EQ(fetchVia(page->url("/page")), doubles::kPageBody);
    } else {
      // Twice the window.
      until(clock.steady() + 20s);
      std::string j = journal().substr(start);
      EXPECT_FALSE(base::contains(j, "человек ждёт")) << j;
      EXPECT_FALSE(base::contains(j, "сторож:")) << j;
      EXPECT_FALSE(app->isBad("Nerio-A"));
      EXPECT_EQ(selected(), 0);
    }
    a->resume();
    dropApp();
    ::close(request);
  }
}

TEST_F(ObserveTest, AChannelAtAThirdOfItsUsualRateIsLeftOnTheRealCoresCounters) {
  // The page comes at a fixed real rate: ten times the rate in the
  // engine's time. The usual 900 KB/s is left below a third of it.
  struct Case {
    const char* name;
    int64_t kbs;  // in the engine's time
    bool leaves;
  };
  const std::string key = std::string(kHomeNet) + "|Nerio-A";
  for (const Case& c : {Case{"about 100 KB/s", 100, true}, Case{"about 500 KB/s", 500, false}}) {
    SCOPED_TRACE(c.name);
    Talk talk;
    auto a = vless("127.0.0.3");
    auto b = vless("127.0.0.4");
    ASSERT_TRUE(a && b);
    makeApp({nodeFor("Nerio-A", *a), nodeFor("Nerio-B", *b)},
            R"({"measureOrder":false,"watchdogTickSec":120,"slowSwitchEverySec":60})");
    const engine::Observed usual{900 * 1024, base::unixSeconds(clock.wall()) - 3600};
    {
      base::MutexLock l(app->mu);
      app->stateLocked().Observed[key] = usual;
    }
    base::SteadyPoint at;
    ASSERT_TRUE(connectSettled(at));
    size_t start = journal().size();
    int switches = count(journal(), "сторож: итог перебора");
    // A request without an answer on a live channel: the waiting check's
    // download test passes. (Raw without security leaves the
    // conversation's first request out of its count: 4 KB out, the 2 KiB
    // answer in.)
    until(at + 22s);
    int post = talking(talk);
    ASSERT_GE(post, 0);
    std::string body(4096, 'u');
    ASSERT_TRUE(doubles::sendAll(post, body.data(), body.size()));
    ASSERT_TRUE(waitJournal("человек ждёт: ушло 4 КБ, пришло 2 КБ, 64 КБ качаются: true", 10s))
        << journal().substr(start);
    // The download test's bytes land in the next tick; the slow page starts
    // after it, so that no tick counts both.
    std::this_thread::sleep_for(300ms);
    const int64_t realRate = c.kbs * 1024 * static_cast<int64_t>(testutil::kClockFactor);
    Download download(page->port(), base::format("GET /slow/%d/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                                 realRate * 8, realRate));
    ASSERT_TRUE(download.ok());
    if (c.leaves) {
      ASSERT_TRUE(waitJournal("сторож: итог перебора", 30s, switches + 1)) << journal().substr(start);
      std::string j = journal().substr(start);
      EXPECT_EQ(count(j, "сторож: просьба switch (канал придушен, ухожу с него)"), 1) << j;
      EXPECT_TRUE(base::contains(j, "сторож: ухожу с Nerio-A (frozen=true, канал придушен, ухожу с него)")) << j;
      base::Json f = reportFields(j, "канал придушен, ухожу с него");
      ASSERT_TRUE(f.is_object()) << j;
      EXPECT_EQ(f.value("channel", ""), "Nerio-A");
      EXPECT_EQ(f.value("usual_kbs", int64_t{0}), 900);
      int64_t now = f.value("now_kbs", int64_t{-1});
      EXPECT_GE(now, 50) << j;
      EXPECT_LT(now, 300) << j;
      EXPECT_TRUE(app->isBad("Nerio-A"));
      EXPECT_EQ(selected(), 1);
    } else {
      // Past the first minute, with the page coming since 25 s.
      until(at + 72s);
      EXPECT_GT(download.got(), 8 << 20);
      std::string j = journal().substr(start);
      EXPECT_FALSE(base::contains(j, "сторож:")) << j;
      EXPECT_EQ(observed(key), usual) << "a lower rate does not replace a fresh entry";
      EXPECT_EQ(selected(), 0);
    }
    dropApp();
    ::close(post);
  }
}

}  // namespace
