#include "testutil/netns.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "testutil/cores.h"
#include "testutil/testutil.h"

namespace testutil {

namespace {

bool shellOK(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Runs inside the namespace: loopback up with the world's addresses on it,
// the resolver of the namespace's own /etc/resolv.conf on the adapter's
// address, then the web servers and dnsmasq, then the command. dnsmasq
// binds the adapter's address whenever an adapter brings it.
const char* kWorldScript = R"(#!/bin/sh
dir=$1; shift
ip link set lo up || exit 97
for a in 10.200.0.1 10.200.0.2 10.200.0.3; do ip addr add $a/32 dev lo || exit 97; done
printf 'nameserver 172.19.0.1\n' > "$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf || exit 97
mkdir -p "$dir/www"
py=/usr/bin/python3; [ -x $py ] || py=python3
$py -m http.server --bind 0.0.0.0 --directory "$dir/www" 80 >/dev/null 2>&1 & web=$!
dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-dynamic \
  --listen-address=172.19.0.1 --address=/telegram.test/10.200.0.3 --address=/check.test/10.200.0.1 \
  --pid-file= >/dev/null 2>&1 & dns=$!
trap 'kill $web $dns 2>/dev/null' EXIT
i=0
until curl -s -o /dev/null http://10.200.0.1/; do
  i=$((i+1)); [ $i -lt 200 ] || exit 97; sleep 0.02
done
"$@"
exit $?
)";

}  // namespace

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string netnsUnavailable() {
  if (geteuid() != 0) return "needs root to make a network namespace and a TUN adapter";
  for (const char* tool : {"ip", "unshare", "dnsmasq", "curl", "python3", "setpriv"})
    if (!shellOK(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
  if (!shellOK("unshare -n -m true")) return "unshare -n -m is refused here";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return "";
}

std::string enterPrivateNetwork() {
  if (geteuid() != 0) return "needs root to make a network namespace";
  if (!shellOK("command -v ip")) return "ip is not installed";
  if (!shellOK("unshare -n true")) return "unshare -n is refused here";
  if (unshare(CLONE_NEWNET) != 0) return "unshare -n failed";
  if (!shellOK("ip link set lo up && ip link add uplink0 type veth peer name uplink0p && ip link set uplink0p up && "
               "ip addr add 198.18.0.2/24 dev uplink0 && ip link set uplink0 up && "
               "ip route add default via 198.18.0.1"))
    return "the namespace's uplink could not be made";
  return "";
}

void installTunCore(const std::string& path, const TunCore& core) {
  // The phase is the first outbound's protocol in the configuration the
  // self-test wrote ("-c PATH").
  std::string body =
      "proto=$(sed -n '/\"outbounds\"/,$p' \"$3\" | grep -m1 -o '\"protocol\": *\"[a-z]*\"' | cut -d'\"' -f4)\n";
  if (!core.says.empty()) body += "echo " + shellQuote(core.says) + " \"$proto\"\n";
  body +=
      "ip tuntap add dev Nerio mode tun 2>/dev/null && ip addr add 172.19.0.1/30 dev Nerio 2>/dev/null\n"
      "ip link set Nerio up 2>/dev/null\n";
  if (!core.leaks)
    body += "[ \"$proto\" = blackhole ] && ip route replace blackhole 10.200.0.1 table local 2>/dev/null\n";
  // What the system does for a real core when it dies (its adapter and
  // routes go with it), a watcher does here, as the core is killed outright.
  std::string after = "ip route replace local 10.200.0.1 dev lo table local";
  if (!core.leavesAdapter) after = "ip link del Nerio; " + after;
  body += "me=$$\n"
          "sh -c \"while kill -0 $me 2>/dev/null; do sleep 0.05; done; " +
          after +
          "\" </dev/null >/dev/null 2>&1 &\n"
          "exec sleep 600";
  installCoreScript(path, body);
}

NetnsWorld::NetnsWorld(const std::string& dir)
    : dir_(dir), settings_(dir + "/settings.json"), script_(dir + "/world.sh") {
  writeAll(script_, kWorldScript);
  std::string abroad = std::string("http://") + kAbroadAddr;
  writeAll(settings_, std::string("{") +
                          "\"connectivityURL\": \"" + abroad + "/generate_204\"," +
                          "\"russianURL\": \"http://" + kRussianAddr + "/ru\"," +
                          "\"probeURLs\": [\"" + abroad + "/probe\"]," +
                          "\"telegramHost\": \"" + kTelegramHost + "\"," +
                          "\"telegramAddr\": \"" + kTelegramAddr + "\"," +
                          "\"dnsCheckDomain\": \"check.test\"," +
                          "\"tunDNS\": \"" + kAdapterAddr + ":53\"}");
  // The self-test may run as a user without rights.
  setModeBits(dir, 0755);
  setModeBits(settings_, 0644);
}

int NetnsWorld::run(const std::vector<std::string>& cmd, const std::vector<std::string>& env,
                    std::string& out) const {
  std::string line = "unshare -n -m env";
  for (const auto& e : env) line += " " + shellQuote(e);
  line += " NERIO_SETTINGS=" + shellQuote(settings_) + " sh " + shellQuote(script_) + " " + shellQuote(dir_);
  for (const auto& c : cmd) line += " " + shellQuote(c);
  std::string outFile = dir_ + "/run.out";
  int rc = std::system((line + " >" + shellQuote(outFile) + " 2>/dev/null </dev/null").c_str());
  out = readAll(outFile);
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) == 97) return -1;
  return WEXITSTATUS(rc);
}

}  // namespace testutil
