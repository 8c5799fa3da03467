// The adapter's set-up and the default route's interface, on interfaces of
// a private network namespace that this test process enters before any
// thread exists (namespaces belong to threads). As root; skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "platform/adapter.h"
#include "platform/process.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace {

std::string& unavailable() {
  static std::string why = "not entered";
  return why;
}

bool sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string out(const std::vector<std::string>& args) { return platform::runTool("ip", args).output; }

void enterNamespace() {
  std::string& why = unavailable();
  if (geteuid() != 0) why = "needs root to make a network namespace";
  else if (!sh("command -v ip")) why = "ip is not installed";
  else if (unshare(CLONE_NEWNET) != 0) why = "unshare -n is refused here";
  else if (!sh("ip link set lo up")) why = "ip link set lo up failed";
  // A TUN interface as the core makes one, and veth pairs for uplinks.
  else if (!sh("ip tuntap add probe0 mode tun && ip link del probe0")) why = "no TUN interfaces here";
  else if (!sh("ip link add probe0 type veth peer name probe1 && ip link del probe0")) why = "no veth pairs here";
  else why.clear();
}

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unavailable().empty()) GTEST_SKIP() << unavailable();
    // An uplink with its default route, as the computer has it.
    ASSERT_TRUE(sh(uplink("up0", "23.0.0.2/24") + " && ip route add default via 23.0.0.1 dev up0"));
  }
  void TearDown() override {
    if (!unavailable().empty()) return;
    for (const char* dev : {"up0", "up1", "Nerio"}) sh(std::string("ip link del ") + dev);
  }
  // A veth pair of which `name` is this computer's end, with `address`.
  static std::string uplink(const std::string& name, const std::string& address) {
    return "ip link add " + name + " type veth peer name " + name + "p && ip link set " + name + "p up && ip addr add " +
           address + " dev " + name + " && ip link set " + name + " up";
  }
  static platform::AdapterSetup nerio(std::chrono::milliseconds within = 2s) {
    return {.name = "Nerio", .address = "172.19.0.1", .prefixLength = 30, .dnsServer = "172.19.0.2",
            .appearWithin = within};
  }
};

// An interface that shows up a little after the call gets its address and
// both halves of IPv4, and the default route stays; set up again, nothing
// changes and nothing fails.
TEST_F(Adapter, AnInterfaceThatAppearsLaterIsSetUpAndTheDefaultRouteStays) {
  std::thread later([] {
    std::this_thread::sleep_for(300ms);
    sh("ip tuntap add Nerio mode tun");
  });
  base::Error err = platform::setUpAdapter(nerio());
  later.join();
  ASSERT_FALSE(err) << err.str();
  for (int round = 0; round < 2; ++round) {
    std::string addr = out({"-4", "addr", "show", "dev", "Nerio"});
    EXPECT_TRUE(base::contains(addr, "inet 172.19.0.1/30")) << addr;
    EXPECT_TRUE(base::contains(addr, ",UP")) << addr;
    std::string routes = out({"-4", "route", "show", "dev", "Nerio"});
    EXPECT_TRUE(base::contains(routes, "0.0.0.0/1 scope link")) << routes;
    EXPECT_TRUE(base::contains(routes, "128.0.0.0/1 scope link")) << routes;
    EXPECT_EQ(base::trim(out({"-4", "route", "show", "default"})), "default via 23.0.0.1 dev up0") << round;
    // Where would an address abroad go now? Into the adapter.
    EXPECT_TRUE(base::contains(out({"-4", "route", "get", "93.184.216.34"}), "dev Nerio"));
    err = platform::setUpAdapter(nerio());
    EXPECT_FALSE(err) << err.str();
  }
  // The adapter gone, its routes went with it: traffic takes the default
  // route again.
  ASSERT_TRUE(sh("ip link del Nerio"));
  EXPECT_TRUE(base::contains(out({"-4", "route", "get", "93.184.216.34"}), "dev up0"));
}

// What cannot be done is an error that names it, and the wait for a
// missing interface ends on time.
TEST_F(Adapter, FailuresNameTheirStep) {
  auto t = std::chrono::steady_clock::now();
  base::Error err = platform::setUpAdapter(nerio(300ms));
  auto waited = std::chrono::steady_clock::now() - t;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), "интерфейс Nerio не появился");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 1500ms);

  ASSERT_TRUE(sh("ip tuntap add Nerio mode tun"));
  platform::AdapterSetup bad = nerio();
  bad.address = "172.19.0.300";
  err = platform::setUpAdapter(bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::startsWith(err.str(), "ip -4 addr replace 172.19.0.300/30 dev Nerio: ")) << err.str();
}

// The default route of lowest metric names the uplink; the adapter itself
// never does; without a default route there is none.
TEST_F(Adapter, TheDefaultRoutesInterface) {
  auto r = platform::defaultRouteInterface("Nerio");
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val, "up0");

  ASSERT_TRUE(sh(uplink("up1", "10.9.0.2/24") +
                 " && ip route add default via 10.9.0.1 dev up1 metric 50 && ip route del default via 23.0.0.1 dev up0 && "
                 "ip route add default via 23.0.0.1 dev up0 metric 100"));
  struct Case {
    const char* except;
    const char* want;
  } cases[] = {{"Nerio", "up1"}, {"up1", "up0"}};
  for (const auto& c : cases) {
    r = platform::defaultRouteInterface(c.except);
    ASSERT_TRUE(r.ok()) << c.except << ": " << r.err.str();
    EXPECT_EQ(r.val, c.want) << c.except;
  }

  ASSERT_TRUE(sh("ip -4 route flush exact 0.0.0.0/0"));
  r = platform::defaultRouteInterface("Nerio");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.str(), "нет интерфейса с маршрутом по умолчанию");
}

}  // namespace

int main(int argc, char** argv) {
  enterNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
