// The account client's DNS stub against a real DNS server (dnsmasq). The
// test names end in ".test", which no system resolver knows: an answer
// proves the stub asked dnsmasq.
#include "acct/dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/settings.h"
#include "doubles/service/dns_peer.h"

using namespace nerio;
using std::chrono::milliseconds;

namespace {

class DnsStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.ok()) << peer.error();
    useResolver(peer.resolver());
  }
  void TearDown() override { base::setSettings(saved); }
  void useResolver(const std::string& r) {
    base::Settings s = saved;
    s.dnsResolver = r;
    base::setSettings(s);
  }
  base::Settings saved = base::settings();
  doubles::DnsPeer peer{{"only-dnsmasq.test", "api1.test"}};
};

TEST_F(DnsStubTest, ANameOnlyTheResolverKnowsResolves) {
  auto r = acct::resolveHost("only-dnsmasq.test", milliseconds(5000));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val, (std::vector<std::string>{"127.0.0.1"}));
}

TEST_F(DnsStubTest, AnUnknownNameIsAnError) {
  auto r = acct::resolveHost("nowhere.test", milliseconds(5000));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.str().find("nowhere.test"), std::string::npos) << r.err.str();
}

TEST_F(DnsStubTest, TheHostsFileIsNotAsked) {
  // "localhost" is in every hosts file; dnsmasq runs with --no-hosts and
  // has no upstream, so the stub cannot get it.
  auto r = acct::resolveHost("localhost", milliseconds(3000));
  EXPECT_FALSE(r.ok());
}

TEST_F(DnsStubTest, ASilentResolverEndsAtTheLimit) {
  useResolver("127.0.0.1:" + std::to_string(peer.port() == 65535 ? 65534 : peer.port() + 1));
  auto t0 = std::chrono::steady_clock::now();
  auto r = acct::resolveHost("api1.test", milliseconds(800));
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(DnsStubTest, IpLiteralsNeedNoQuery) {
  useResolver("127.0.0.1:1");
  for (std::string ip : {"192.0.2.7", "::1", "2001:db8::5"}) {
    auto r = acct::resolveHost(ip, milliseconds(100));
    ASSERT_TRUE(r.ok()) << ip << ": " << r.err.str();
    EXPECT_EQ(r.val, (std::vector<std::string>{ip}));
  }
}

// Texts that looser readers take for addresses are not ones (short and
// zero-padded dotted forms, a prefix length, a zone): never returned as
// they are, and an error when no server knows them.
TEST_F(DnsStubTest, OnlyStrictIpLiteralsNeedNoQuery) {
  for (std::string name : {"127.1", "1.2.3", "10", "010.0.0.1", "1.2.3.04", "192.0.2.7/24", "fe80::1%eth0"}) {
    auto r = acct::resolveHost(name, milliseconds(3000));
    EXPECT_FALSE(r.ok()) << name << " resolved to " << (r.val.empty() ? "" : r.val[0]);
    EXPECT_NE(r.err.str().find(name), std::string::npos) << r.err.str();
  }
}

TEST_F(DnsStubTest, UpstreamFallsBackOnlyWhenTheSocketCannotOpen) {
  struct {
    std::string setting;
    std::string want;
  } cases[] = {
      {"127.0.0.1:5353", "127.0.0.1:5353"},
      {"127.0.0.1", "127.0.0.1:53"},
      {"[::1]:5353", "[::1]:5353"},
      // A UDP socket cannot be aimed at the broadcast address without
      // permission to broadcast: the computer's DNS server is used.
      {"255.255.255.255:53", ""},
      {"not-an-address:53", ""},
      {"127.1:53", ""},
      {"010.0.0.1:53", ""},
      {"[fe80::1%lo]:53", ""},
      {"127.0.0.1:99999", ""},
  };
  for (const auto& c : cases) {
    useResolver(c.setting);
    EXPECT_EQ(acct::dnsUpstream(), c.want) << c.setting;
  }
}

TEST_F(DnsStubTest, ConcurrentLookups) {
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (acct::resolveHost(k % 2 ? "api1.test" : "only-dnsmasq.test", milliseconds(5000)).ok()) ++good;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
