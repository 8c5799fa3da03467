// The stand-in core: its inbounds, routing, counters, the server check of
// "proxy" and the fault modes, driven over real loopback sockets.
#include <arpa/inet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace nerio::doubles {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Stands for the VLESS server named by an outbound: it only accepts and
// hangs up, and a test "kills" it by closing the listener.
class FakeServer {
 public:
  // host_ is declared before port_ and so is set first, as freePort(host_) needs. The port is
  // picked once, so a reopened server is found where the core's document says.
  explicit FakeServer(std::string host = "127.0.0.2") : host_(std::move(host)), port_(freePort(host_)) { open(); }
  ~FakeServer() { close(); }
  // Call it only while closed: assigning to thread_ while it is still joinable would end the test
  // program.
  void open() {
    auto l = listenTcp(host_, port_);
    ASSERT_TRUE(l.ok()) << l.err.str();
    fd_ = l.val;
    // The thread takes its own copy of the descriptor, so it does not read fd_ while the test
    // thread changes it.
    thread_ = std::thread([fd = fd_] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  // Does nothing when already closed, so the destructor may follow an explicit close. The shutdown
  // wakes the thread from its blocking accept; closing the descriptor alone would not, and join
  // would hang.
  void close() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    fd_ = -1;
  }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  std::string host_;
  int port_;
  int fd_ = -1;
  std::thread thread_;
};

// Ports for one core, asked for in a single call. `all` must stay the first member, because the
// others are initialised from it in order of declaration.
struct Ports {
  std::vector<int> all = freePorts(4);
  int socks = all[0], http = all[1], metrics = all[2], probe = all[3];
};

// An outbound whose vnext server is the given FakeServer, so closing that server makes the core's
// check of this outbound fail.
Json vlessOutbound(const std::string& tag, const FakeServer& s) {
  Json user = {{"id", "27848739-7e62-4138-9fd3-098a63964b6b"}, {"encryption", "none"}};
  Json server = {{"address", s.host()}, {"port", s.port()}, {"users", Json::array({user})}};
  return {{"tag", tag},
          {"protocol", "vless"},
          {"settings", {{"vnext", Json::array({server})}}},
          {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}}}};
}

// A document in the shape the engine writes, with `rules` as the routing.
// RunningCore points its error log into the core's folder.
Json coreDoc(const Ports& p, const FakeServer& server, Json rules) {
  // "proxy" stands first because traffic that no rule matches goes to the first outbound. The
  // tests read the counters by these tags.
  return {{"inbounds",
           Json::array({{{"listen", "127.0.0.1"}, {"port", p.socks}, {"protocol", "socks"}, {"settings", {{"udp", true}}}},
                        {{"listen", "127.0.0.1"}, {"port", p.http}, {"protocol", "http"}}})},
          {"log", {{"loglevel", "warning"}, {"access", "none"}, {"error", ""}}},
          {"metrics", {{"tag", "metrics"}, {"listen", "127.0.0.1:" + std::to_string(p.metrics)}}},
          {"outbounds", Json::array({vlessOutbound("proxy", server),
                                     {{"tag", "direct"}, {"protocol", "freedom"}},
                                     {{"tag", "block"}, {"protocol", "blackhole"}},
                                     {{"tag", "dns-out"}, {"protocol", "dns"}}})},
          {"routing", {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}}},
          {"stats", Json::object()}};
}

// Builds a rule with one condition. `values` is usually a list, but may be a plain string, as for
// a port range.
Json rule(const std::string& key, Json values, const std::string& outbound) {
  return {{"type", "field"}, {key, std::move(values)}, {"outboundTag", outbound}};
}

// One fakecore process in a folder of its own; the document's error log is
// pointed into that folder.
class RunningCore {
 public:
  // Takes the document by value, since it sets the log path in it. EXPECT is used because gtest's
  // ASSERT macros cannot be used in a constructor.
  explicit RunningCore(Json doc, std::vector<std::pair<std::string, std::string>> env = {}) {
    doc["log"]["error"] = dir.file("core.log");
    testutil::writeAll(dir.file("config.json"), base::dumpJson(doc, 2));
    platform::ProcessSpec procSpec;
    procSpec.exe = fakecorePath();
    procSpec.args = {"run", "-c", dir.file("config.json")};
    procSpec.workDir = dir.path();
    procSpec.outputFile = dir.file("core.out");
    procSpec.extraEnv = std::move(env);
    auto p = platform::startProcess(procSpec);
    EXPECT_TRUE(p.ok()) << p.err.str();
    proc = p.val;
  }
  // Kills the process and waits for it here, before the members are destroyed, so it is not still
  // writing into the folder when `dir` goes. The null check covers a failed start.
  ~RunningCore() {
    if (proc) {
      proc->kill();
      proc->waitFor(5s);
    }
  }
  // Holds both streams of the core: the banner goes to its standard output and the failure
  // messages to its standard error.
  std::string output() const { return testutil::readAll(dir.file("core.out")); }
  std::string log() const { return testutil::readAll(dir.file("core.log")); }

  testutil::TempDir dir;
  std::shared_ptr<platform::Process> proc;
};

// An empty `proxy` means a direct request, as for the metrics listener. The body limit of 64 << 20
// is 64 MiB, far above what these tests fetch.
base::Result<base::HttpResponse> fetch(const std::string& url, const std::string& proxy,
                                        std::chrono::milliseconds timeout = 5000ms) {
  base::HttpRequest req;
  req.url = url;
  req.proxy = proxy;
  req.timeout = timeout;
  req.maxBody = 64 << 20;
  return base::httpDo(req);
}

// The "h" in socks5h leaves name resolution to the proxy, so the core gets the host name and not
// an address.
std::string socksProxy(int port) { return "socks5h://127.0.0.1:" + std::to_string(port); }
std::string httpProxy(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The downlink byte counter of each outbound, from the metrics listener.
Json counters(int metricsPort) {
  // On failure the result is the error text, the status code or null instead of an object. Callers
  // test is_object(), and a failed check can print the reason.
  auto r = fetch("http://127.0.0.1:" + std::to_string(metricsPort) + "/debug/vars", "");
  if (!r.ok()) return Json(r.err.str());
  if (r.val.code != 200) return Json(r.val.code);
  Json doc = base::parseJson(r.val.body);
  if (doc.is_discarded() || !doc.contains("stats")) return Json();
  return doc["stats"]["outbound"];
}

// Gives -1 when the counters cannot be read or lack the tag, so that this is not mistaken for a
// count of 0.
long long downlink(int metricsPort, const std::string& tag) {
  Json c = counters(metricsPort);
  if (!c.is_object() || !c.contains(tag)) return -1;
  return c[tag]["downlink"].get<long long>();
}

// Reads until the peer closes or `limit` passes.
std::string readUntilClose(int fd, std::chrono::milliseconds limit = 5000ms) {
  // Splits the limit into seconds and microseconds: 1500 ms gives 1 and 500000. The socket applies
  // it to each recv, so it bounds one silent wait and not the whole read.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A close, an error and a timeout all end the read, and the bytes received so far are returned
    // in each case.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A SOCKS5 CONNECT by hand, so each address type is exercised on purpose.
// Returns the connected socket, or -1.
int socksConnect(int proxyPort, uint8_t atyp, const std::string& host, int port) {
  // Sends greeting and request together without waiting for the chosen method, then reads both
  // answers at once. The caller owns the returned socket.
  auto d = dialTcp("127.0.0.1", proxyPort, 2000ms);
  if (!d.ok()) return -1;
  int fd = d.val;
  // Version 5 and one offered method, 0 for no authentication. Written as a list of characters
  // because a string literal would stop at the zero.
  std::string req = {5, 1, 0};
  req += std::string{5, 1, 0, static_cast<char>(atyp)};
  unsigned char addr[16];
  // An address of type 1 or 4 goes out as its raw 4 or 16 bytes. Type 3, or text that does not
  // parse, is sent as a length byte and the name.
  if (atyp == 1 && inet_pton(AF_INET, host.c_str(), addr) == 1) req.append(reinterpret_cast<char*>(addr), 4);
  else if (atyp == 4 && inet_pton(AF_INET6, host.c_str(), addr) == 1) req.append(reinterpret_cast<char*>(addr), 16);
  else req += static_cast<char>(host.size()) + host;
  // High byte first: port 8080 is 0x1F90 and goes out as 0x1F, 0x90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  sendAll(fd, req.data(), req.size());
  // Two bytes of method choice and ten of reply make 12. Reading exactly that many leaves anything
  // the destination sends for the caller.
  unsigned char reply[12];
  size_t got = 0;
  while (got < 12) {
    ssize_t n = recv(fd, reply + got, 12 - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Bytes 0 and 1 are the method choice, bytes 2 and 3 the reply's version and status. A status of
  // 0 does not yet prove that the destination was reached, since the core answers before it dials.
  if (got != 12 || reply[0] != 5 || reply[1] != 0 || reply[2] != 5 || reply[3] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Asks for Connection: close because the response is read until the peer hangs up; a kept-open
// connection would cost the full read timeout. The socket stays open for the caller to close.
std::string getOver(int fd, const std::string& hostHeader, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n";
  sendAll(fd, req.data(), req.size());
  return readUntilClose(fd);
}

// gtest builds a new fixture for each test, so each has its own ports, server and page. Cores are
// locals of the test bodies and end before these members are destroyed.
class FakecoreTest : public ::testing::Test {
 protected:
  // Done here and not in a constructor, so that ASSERT can stop the test when the page cannot
  // start.
  void SetUp() override {
    auto p = PageServer::start("127.0.0.1");
    ASSERT_TRUE(p.ok()) << p.err.str();
    page = std::move(p.val);
  }
  // Starts a core over `rules` and waits for its SOCKS port.
  std::unique_ptr<RunningCore> start(Json rules = Json::array(),
                                     std::vector<std::pair<std::string, std::string>> env = {}) {
    auto core = std::make_unique<RunningCore>(coreDoc(ports, server, std::move(rules)), std::move(env));
    EXPECT_TRUE(waitForPort("127.0.0.1", ports.socks, 5000ms)) << core->output();
    // Every port is bound before any is served; a core that could not bind
    // one has said so and ended by now.
    EXPECT_TRUE(waitForPort("127.0.0.1", ports.metrics, 5000ms)) << core->output();
    // An open port shows only that something listens there; this checks that the core itself is
    // alive.
    EXPECT_FALSE(core->proc->exited()) << core->output();
    return core;
  }
  // start() builds the document from this member, so a test that wants other ports assigns to it
  // first.
  Ports ports;
  FakeServer server;
  std::unique_ptr<PageServer> page;
};

TEST_F(FakecoreTest, PrintsBannerAndLogsStart) {
  auto core = start();
  EXPECT_TRUE(base::startsWith(core->output(), "Fakecore")) << core->output();
  // The core starts its servers before it writes this line, so an open port does not mean the line
  // is there yet.
  EXPECT_TRUE(testutil::eventually([&] { return base::contains(core->log(), "started"); })) << core->log();
}

// `atyp` is the SOCKS5 address type: 1 for IPv4, 4 for IPv6, 3 for a host name.
struct SocksCase {
  const char* name;
  uint8_t atyp;
  const char* pageHost;  // where the page listens
  const char* dest;      // what the client names
};

TEST_F(FakecoreTest, SocksConnectByEveryAddressType) {
  // Started before the core, so a machine without IPv6 loopback skips the test without launching
  // one.
  auto v6 = PageServer::start("::1");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.err.str();
  auto core = start();
  const SocksCase cases[] = {
      {"IPv4", 1, "127.0.0.1", "127.0.0.1"},
      {"IPv6", 4, "::1", "::1"},
      {"host name", 3, "127.0.0.1", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The IPv6 page is a separate server with its own port; the other two cases share the
    // fixture's page.
    int port = std::string(c.pageHost) == "::1" ? v6.val->port() : page->port();
    int fd = socksConnect(ports.socks, c.atyp, c.dest, port);
    ASSERT_GE(fd, 0);
    std::string resp = getOver(fd, joinHostPort(c.dest, port), "/page");
    close(fd);
    EXPECT_TRUE(base::startsWith(resp, "HTTP/1.1 200")) << resp;
    EXPECT_TRUE(base::endsWith(resp, kPageBody)) << resp;
  }
  // The way the engine probes: curl with the name resolved by the proxy.
  auto r = fetch("http://localhost:" + std::to_string(page->port()) + "/page", socksProxy(ports.socks));
  // Unlike the cases above, this goes through the real HTTP client, so its SOCKS dialogue is
  // covered too.
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, kPageBody);
}

TEST_F(FakecoreTest, HttpProxyAbsoluteUriAndConnect) {
  auto core = start();
  auto r = fetch(page->url("/page"), httpProxy(ports.http));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.code, 200);
  EXPECT_EQ(r.val.body, kPageBody);

  // CONNECT is written by hand so that plain HTTP can be sent through the tunnel and compared with
  // the same page.
  auto d = dialTcp("127.0.0.1", ports.http, 2000ms);
  ASSERT_TRUE(d.ok());
  std::string target = "localhost:" + std::to_string(page->port());
  std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  sendAll(d.val, connect.data(), connect.size());
  char buf[128];
  // Nothing but the proxy's own answer can arrive here: the page has not been asked for anything
  // until getOver sends the request.
  ssize_t n = recv(d.val, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(base::startsWith(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 200")) << std::string(buf, n);
  std::string resp = getOver(d.val, target, "/page");
  close(d.val);
  EXPECT_TRUE(base::endsWith(resp, kPageBody)) << resp;
}

// Each bad request goes over its own connection. One normal fetch at the end shows that none of
// them stopped the core.
TEST_F(FakecoreTest, HostileInputLeavesTheCoreServing) {
  auto core = start();
  struct Hostile {
    int port;
    std::string bytes;
    std::string answerPrefix;  // "" when the core just hangs up
  };
  // Byte strings with zeros in them carry an explicit length, as the literal would otherwise end
  // at the first zero. The 70000 letters have no blank line and pass the 65536-byte head limit, so
  // the core hangs up without an answer.
  const Hostile cases[] = {
      {ports.http, "GET /page HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {ports.http, "garbage\r\n\r\n", "HTTP/1.1 400"},
      {ports.http, "CONNECT nohostport HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {ports.http, "GET http://user@h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {ports.http, std::string(70000, 'A'), ""},
      {ports.socks, std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), ""},  // SOCKS4
      {ports.socks, std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},      // password only
      {ports.socks, std::string("\x05\x01\x00\x05\x01\x00\x09", 7), std::string("\x05\x00\x05\x08", 4)},
      {ports.socks, std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x00\x05\x07", 4)},  // BIND
      {ports.socks, std::string("\x05\x01\x00\x05\x01\x00\x03\x00", 8), std::string("\x05\x00", 2)},
      {ports.metrics, "GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto d = dialTcp("127.0.0.1", cases[i].port, 2000ms);
    ASSERT_TRUE(d.ok());
    sendAll(d.val, cases[i].bytes.data(), cases[i].bytes.size());
    // Ends the sending side, so a core still waiting for the rest of a short request sees the end
    // at once and not after its ten-second timeout.
    shutdown(d.val, SHUT_WR);
    std::string answer = readUntilClose(d.val);
    close(d.val);
    // An empty prefix matches any answer, so those cases check only that the exchange ends and the
    // core goes on.
    EXPECT_TRUE(base::startsWith(answer, cases[i].answerPrefix)) << answer;
  }
  auto r = fetch(page->url("/page"), socksProxy(ports.socks));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, kPageBody);
  EXPECT_FALSE(core->proc->exited());
}

TEST_F(FakecoreTest, MetricsCountBytesPerOutbound) {
  // 127.0.0.3 goes direct, everything else through "proxy".
  auto direct = PageServer::start("127.0.0.3");
  ASSERT_TRUE(direct.ok());
  auto core = start(Json::array({rule("ip", {"127.0.0.3"}, "direct")}));
  // The core creates a counter for each outbound before it serves, so the tags are present with 0
  // before any traffic.
  Json zero = counters(ports.metrics);
  ASSERT_TRUE(zero.is_object()) << zero;
  EXPECT_EQ(zero["proxy"]["uplink"], 0);
  EXPECT_EQ(zero["proxy"]["downlink"], 0);

  auto r = fetch(page->url("/bytes/100000"), socksProxy(ports.socks));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, patternBytes(100000));
  // The echo sends the 50000 bytes both ways, so it adds to uplink and downlink alike.
  base::HttpRequest post;
  post.method = "POST";
  post.url = page->url("/echo");
  post.body = std::string(50000, 'u');
  post.proxy = httpProxy(ports.http);
  auto e = base::httpDo(post);
  ASSERT_TRUE(e.ok()) << e.err.str();
  EXPECT_EQ(e.val.body.size(), 50000u);

  // No waiting is needed: the relay counts bytes before it passes the answer to the client.
  // Downlink is 100000 + 50000 plus two response heads; uplink is 50000 plus two request heads.
  Json after = counters(ports.metrics);
  EXPECT_GT(after["proxy"]["downlink"].get<long long>(), 150000);
  EXPECT_LT(after["proxy"]["downlink"].get<long long>(), 152000);  // the two response heads
  EXPECT_GT(after["proxy"]["uplink"].get<long long>(), 50000);
  EXPECT_LT(after["proxy"]["uplink"].get<long long>(), 51000);
  EXPECT_EQ(after["direct"]["downlink"], 0);

  auto rd = fetch(direct.val->url("/bytes/1000"), socksProxy(ports.socks));
  ASSERT_TRUE(rd.ok()) << rd.err.str();
  Json last = counters(ports.metrics);
  EXPECT_GT(last["direct"]["downlink"].get<long long>(), 1000);
  // The direct fetch must leave the proxy counter exactly as it was.
  EXPECT_EQ(last["proxy"]["downlink"], after["proxy"]["downlink"]);
}

TEST_F(FakecoreTest, ProxyCarriesOnlyWhileTheServerListens) {
  auto core = start();
  auto ok = fetch(page->url("/page"), socksProxy(ports.socks));
  ASSERT_TRUE(ok.ok()) << ok.err.str();

  // The page itself still runs, so the failures below come from the core's check of the outbound's
  // server.
  server.close();
  auto viaSocks = fetch(page->url("/page"), socksProxy(ports.socks));
  // The client is told that it is connected and then cut off without a response, which the fetch
  // reports as an error.
  EXPECT_FALSE(viaSocks.ok());
  auto viaHttp = fetch(page->url("/page"), httpProxy(ports.http));
  EXPECT_FALSE(viaHttp.ok());
  EXPECT_TRUE(base::contains(core->log(), "connection refused")) << core->log();

  // Same port as before, and the core is not restarted: it dials the server anew for each
  // connection, so traffic comes back by itself.
  server.open();
  auto back = fetch(page->url("/page"), socksProxy(ports.socks));
  ASSERT_TRUE(back.ok()) << back.err.str();
  EXPECT_EQ(back.val.body, kPageBody);
}

// `rules` replaces the whole rule list of the document, so each case needs a core of its own.
struct RouteCase {
  const char* name;
  Json rules;
  std::string host;      // as the client names the destination
  const char* expected;  // outbound whose counter grows; "" when refused
};

TEST_F(FakecoreTest, RoutingRulesPickTheOutbound) {
  // Only the "::1" case needs this page. Without IPv6 that case alone is passed over and the
  // others still run.
  auto v6 = PageServer::start("::1");
  // The cases ending in "proxy" show a rule that does not match, as traffic then falls to the
  // first outbound. The port range case relies on the page's port being above 1024.
  const RouteCase cases[] = {
      {"no rule: the first outbound", Json::array(), "127.0.0.1", "proxy"},
      {"exact address", Json::array({rule("ip", {"127.0.0.1"}, "direct")}), "127.0.0.1", "direct"},
      {"CIDR", Json::array({rule("ip", {"127.0.0.0/8"}, "direct")}), "127.0.0.1", "direct"},
      {"CIDR elsewhere", Json::array({rule("ip", {"10.0.0.0/8"}, "direct")}), "127.0.0.1", "proxy"},
      {"geoip never matches", Json::array({rule("ip", {"geoip:private"}, "direct")}), "127.0.0.1", "proxy"},
      {"full name", Json::array({rule("domain", {"full:localhost"}, "direct")}), "localhost", "direct"},
      {"name rule on an address", Json::array({rule("domain", {"full:localhost"}, "direct")}), "127.0.0.1", "proxy"},
      {"geosite never matches", Json::array({rule("domain", {"geosite:private"}, "direct")}), "localhost", "proxy"},
      {"port range", Json::array({rule("port", "1-1024", "direct")}), "127.0.0.1", "proxy"},
      {"unknown condition", Json::array({rule("protocol", {"bittorrent"}, "direct")}), "127.0.0.1", "proxy"},
      {"first match wins",
       Json::array({rule("ip", {"127.0.0.1"}, "block"), rule("ip", {"127.0.0.1"}, "direct")}), "127.0.0.1", ""},
      {"IPv6 blocked", Json::array({rule("ip", {"::/0"}, "block")}), "::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host == "::1" && !v6.ok()) continue;
    Ports own;
    // Replaces the fixture's ports, which start() reads. New ones for each case mean a core need
    // not bind what the last one has just left.
    ports = own;
    auto core = start(c.rules);
    int port = c.host == "::1" ? v6.val->port() : page->port();
    auto r = fetch("http://" + joinHostPort(c.host, port) + "/page", socksProxy(ports.socks), 3000ms);
    Json cnt = counters(ports.metrics);
    // A blocked connection is closed before any relay starts, so neither counter may move.
    if (std::string(c.expected).empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(cnt["proxy"]["downlink"], 0);
      EXPECT_EQ(cnt["direct"]["downlink"], 0);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err.str();
    EXPECT_EQ(r.val.body, kPageBody);
    // Both tags are checked, so traffic counted on the wrong outbound fails the case as well.
    for (const char* tag : {"proxy", "direct"})
      EXPECT_EQ(cnt[tag]["downlink"].get<long long>() > 0, std::string(tag) == c.expected) << tag << " " << cnt;
  }
}

// The failover group's document: the probe inbound always uses "proxy",
// everything else the balancer, which falls back to "reserve" while the
// main server is down.
TEST_F(FakecoreTest, MainProbeInboundAndBalancer) {
  // Listens on an address of its own, so closing the main server does not touch it.
  FakeServer reserve("127.0.0.4");
  Json doc = coreDoc(ports, server, Json::array());
  // Inserted second, so "proxy" stays the first outbound.
  doc["outbounds"].insert(doc["outbounds"].begin() + 1, vlessOutbound("reserve", reserve));
  doc["inbounds"].push_back({{"tag", "main-probe"},
                             {"listen", "127.0.0.1"},
                             {"port", ports.probe},
                             {"protocol", "socks"},
                             {"settings", {{"auth", "noauth"}, {"udp", false}}}});
  doc["routing"]["balancers"] = Json::array(
      {{{"tag", "main-or-reserve"}, {"selector", {"proxy"}}, {"fallbackTag", "reserve"}, {"strategy", {{"type", "random"}}}}});
  // The order matters: the second rule matches all tcp and udp traffic, so placed first it would
  // send the probe to the balancer as well.
  doc["routing"]["rules"] = Json::array(
      {{{"type", "field"}, {"inboundTag", {"main-probe"}}, {"outboundTag", "proxy"}},
       {{"type", "field"}, {"network", "tcp,udp"}, {"balancerTag", "main-or-reserve"}}});
  // Built directly because start() makes its own document. The probe inbound comes last in the
  // list and ports are bound in order, so the SOCKS and HTTP ports are open once it answers.
  RunningCore core(doc);
  ASSERT_TRUE(waitForPort("127.0.0.1", ports.probe, 5000ms)) << core.output();

  auto both = fetch(page->url("/page"), socksProxy(ports.probe));
  ASSERT_TRUE(both.ok()) << both.err.str();
  ASSERT_TRUE(fetch(page->url("/page"), socksProxy(ports.socks)).ok());
  Json c1 = counters(ports.metrics);
  EXPECT_GT(c1["proxy"]["downlink"].get<long long>(), 0);
  EXPECT_EQ(c1["reserve"]["downlink"], 0);

  // With the main server gone the probe must fail, as its rule names "proxy" outright, while
  // ordinary traffic moves to the reserve.
  server.close();
  EXPECT_FALSE(fetch(page->url("/page"), socksProxy(ports.probe)).ok());
  auto viaReserve = fetch(page->url("/page"), socksProxy(ports.socks));
  ASSERT_TRUE(viaReserve.ok()) << viaReserve.err.str();
  EXPECT_EQ(viaReserve.val.body, kPageBody);
  EXPECT_GT(counters(ports.metrics)["reserve"]["downlink"].get<long long>(), 0);
}

TEST_F(FakecoreTest, FreezeStopsAConnectionAfterNBytes) {
  auto direct = PageServer::start("127.0.0.3");
  ASSERT_TRUE(direct.ok());
  auto core = start(Json::array({rule("ip", {"127.0.0.3"}, "direct")}), {{kFakecoreFreezeAfter, "1000"}});
  // The frozen connection is held open, so the fetch ends only through its own timeout; a short
  // one keeps the test quick.
  auto r = fetch(page->url("/bytes/100000"), socksProxy(ports.socks), 1500ms);
  EXPECT_FALSE(r.ok());
  // Exact, because the relay trims its last read to the limit. The 1000 bytes include the response
  // head.
  EXPECT_EQ(downlink(ports.metrics, "proxy"), 1000);
  // The direct route is not the channel and keeps working.
  auto d = fetch(direct.val->url("/bytes/100000"), socksProxy(ports.socks));
  ASSERT_TRUE(d.ok()) << d.err.str();
  EXPECT_EQ(d.val.body.size(), 100000u);
}

TEST_F(FakecoreTest, ThrottleLimitsTheRate) {
  // 40000 bytes a second for a body of 60000 takes about 1.5 seconds. The check below asks for 1.2
  // to leave some slack, and the client may wait up to 10.
  auto core = start(Json::array(), {{kFakecoreThrottle, "40000"}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = fetch(page->url("/bytes/60000"), socksProxy(ports.socks), 10000ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, patternBytes(60000));
  EXPECT_GE(took, 1200ms);
}

struct ExitCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  const char* outputHas;  // "" : nothing at all is printed
};

// Covers the starts that end before the document is read. A silent exit comes ahead of the banner,
// while the other two print it first.
TEST_F(FakecoreTest, FailingStartsExitWithStatusOne) {
  const ExitCase cases[] = {
      {"message", {{kFakecoreExit, "listen tcp 127.0.0.1:10809: bind: address already in use"}},
       "address already in use"},
      {"silent", {{kFakecoreSilentExit, "1"}}, ""},
      {"bad number", {{kFakecoreFreezeAfter, "soon"}}, "FAKECORE_FREEZE_AFTER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly, since start() waits for a port that these cores do not open.
    RunningCore core(coreDoc(ports, server, Json::array()), c.env);
    ASSERT_TRUE(core.proc->waitFor(5000ms));
    EXPECT_EQ(core.proc->wait().str(), "exit status 1");
    // Where output is expected, its last line is compared, because the banner stands above the
    // failure message.
    std::string out = core.output();
    if (*c.outputHas == 0) EXPECT_EQ(out, "");
    else EXPECT_TRUE(base::contains(base::split(base::trim(out), "\n").back(), c.outputHas)) << out;
    EXPECT_FALSE(waitForPort("127.0.0.1", ports.socks, 100ms));
  }
}

TEST_F(FakecoreTest, NoPortRunsWithoutListening) {
  RunningCore core(coreDoc(ports, server, Json::array()), {{kFakecoreNoPort, "1"}});
  // There is no port to wait for, so the log line tells when the start is complete. Checking
  // sooner could pass merely because the core was still loading.
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(core.log(), "started"); }));
  EXPECT_FALSE(waitForPort("127.0.0.1", ports.socks, 300ms));
  EXPECT_FALSE(waitForPort("127.0.0.1", ports.http, 100ms));
  EXPECT_FALSE(waitForPort("127.0.0.1", ports.metrics, 100ms));
  EXPECT_FALSE(core.proc->exited());
}

TEST_F(FakecoreTest, TakenPortEndsTheStartLikeXray) {
  // Holds the second port the core binds. Its SOCKS port is bound before that, yet must be closed
  // again once the start has failed.
  auto taken = listenTcp("127.0.0.1", ports.http);
  ASSERT_TRUE(taken.ok());
  RunningCore core(coreDoc(ports, server, Json::array()));
  ASSERT_TRUE(core.proc->waitFor(5000ms));
  // Released only after the core has ended, so the port is taken for the whole of its start.
  close(taken.val);
  EXPECT_EQ(core.proc->wait().str(), "exit status 1");
  EXPECT_TRUE(base::contains(core.output(), "address already in use")) << core.output();
  EXPECT_FALSE(waitForPort("127.0.0.1", ports.socks, 100ms));
}

TEST_F(FakecoreTest, BadDocumentEndsTheStart) {
  // Each pair is a document and a piece of the message it must cause. They run from text that is
  // not JSON to valid JSON with a bad port, address or rule.
  const std::pair<const char*, const char*> cases[] = {
      {"", "failed to load config"},
      {"{", "failed to load config"},
      {"[1,2]", "failed to load config"},
      {R"({"inbounds": [{"protocol": "socks", "port": "x"}]})", "invalid port"},
      {R"({"metrics": {"listen": "nowhere"}})", "invalid metrics listen"},
      {R"({"routing": {"rules": [{"type": "field", "outboundTag": "direct"}]}})", "no effective fields"},
      {R"({"routing": {"rules": [{"type": "field", "domain": [], "outboundTag": "direct"}]}})", "no effective fields"},
      {R"({"routing": {"rules": [{"type": "field", "ip": 5, "outboundTag": "direct"}]}})", "invalid field rule"},
      {R"({"routing": {"rules": [{"type": "field", "port": "0-99999", "outboundTag": "direct"}]}})",
       "invalid field rule"},
  };
  for (const auto& [text, says] : cases) {
    SCOPED_TRACE(text);
    testutil::TempDir dir;
    // Written and started by hand because RunningCore sets a log path in the document, which a
    // broken text cannot take.
    testutil::writeAll(dir.file("config.json"), text);
    platform::ProcessSpec procSpec{fakecorePath(), {"run", "-c", dir.file("config.json")}, dir.path(), dir.file("out"), {}};
    auto p = platform::startProcess(procSpec);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.val->waitFor(5000ms));
    // Status 23 marks a document that cannot be loaded; a bad environment value or a taken port
    // gives 1.
    EXPECT_EQ(p.val->wait().str(), "exit status 23");
    std::string out = testutil::readAll(dir.file("out"));
    EXPECT_TRUE(base::contains(out, "Failed to start")) << out;
    EXPECT_TRUE(base::contains(out, says)) << out;
  }
}

// A "tun" inbound makes the adapter of its name, up, for as long as the
// core lives, as Xray's does; the engine finishes its set-up.
TEST_F(FakecoreTest, ATunInboundMakesItsAdapterForTheCoresLife) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
    GTEST_SKIP() << "an adapter needs root and /dev/net/tun";
  // A name of its own, so that nothing of the computer's is touched.
  const std::string name = "nerio-fc" + std::to_string(getpid() % 10000);
  Json doc = coreDoc(ports, server, Json::array());
  // The name has at most 8 + 4 = 12 characters, within the 15 that the core copies into the
  // request, so it is not cut short.
  doc["inbounds"].push_back({{"tag", "tun"}, {"protocol", "tun"}, {"port", 0}, {"settings", {{"name", name}, {"mtu", 1500}}}});
  // Held by pointer so that the test can end the core midway and then look for the adapter.
  auto core = std::make_unique<RunningCore>(doc);
  ASSERT_TRUE(waitForPort("127.0.0.1", ports.socks, 5000ms)) << core->output();
  // Made before any port opens.
  unsigned index = if_nametoindex(name.c_str());
  // if_nametoindex gives 0 when there is no interface of that name.
  ASSERT_NE(index, 0u);
  platform::ToolResult link = platform::runTool("ip", {"link", "show", name});
  // The comma keeps LOWER_UP, a different flag in the same list, from matching.
  EXPECT_TRUE(base::contains(link.output, ",UP")) << link.output;
  // Kills the core; the kernel then closes its descriptor and removes the adapter. That can take a
  // moment, hence the polling below.
  core.reset();
  EXPECT_TRUE(testutil::eventually([&] { return if_nametoindex(name.c_str()) == 0; }, 2000ms));
}

TEST_F(FakecoreTest, SigtermEndsIt) {
  auto core = start();
  // Sent directly and not through proc->kill(), as this test is about the orderly stop. The core
  // blocks SIGTERM before it starts threads, so its main thread takes it with sigwait.
  ASSERT_EQ(::kill(static_cast<pid_t>(core->proc->pid()), SIGTERM), 0);
  ASSERT_TRUE(core->proc->waitFor(3000ms));
  // The orderly stop exits with status 0, where the failed starts above give 1 or 23.
  EXPECT_TRUE(core->proc->wait().ok());
  EXPECT_TRUE(base::contains(core->log(), "stopping")) << core->log();
  EXPECT_FALSE(waitForPort("127.0.0.1", ports.socks, 100ms));
}

}  // namespace
}  // namespace nerio::doubles
