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

// Runs inside the namespace, the computer's: its loopback with the
// Russian address, its resolver on the adapter's DNS address, then the
// internet in a namespace of its own behind the uplink, then the command.
// The internet holds the site for the connectivity check, which the
// computer reaches by its uplink, and, for traffic that arrives through an
// adapter only, the site of the probes, Telegram and dnsmasq (which binds
// the adapter's DNS address whenever an adapter brings it there). What the
// uplink cannot reach is refused at once (the internet forwards, and so
// answers "unreachable"), not left silent.
const char* kWorldScript = R"SH(#!/bin/sh
dir=$1; shift
ip link set lo up || exit 97
ip addr add 10.200.0.2/32 dev lo || exit 97
printf 'nameserver 172.19.0.2\noptions timeout:1 attempts:1\n' > "$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf || exit 97
mkdir -p "$dir/www"
py=/usr/bin/python3; [ -x $py ] || py=python3
unshare -n sleep 1000000 </dev/null >/dev/null 2>&1 & inet=$!
trap 'kill $inet $web $ru $dns 2>/dev/null' EXIT
i=0
until [ "$(readlink /proc/$inet/ns/net)" != "$(readlink /proc/self/ns/net)" ]; do
  i=$((i+1)); [ $i -lt 200 ] || exit 97; sleep 0.01
done
in="nsenter -t $inet -n"
ip link add uplink0 type veth peer name inet0 netns $inet || exit 97
ip addr add 198.18.0.2/24 dev uplink0 && ip link set uplink0 up && ip route add default via 198.18.0.1 || exit 97
$in sh -c 'ip link set lo up && ip addr add 198.18.0.1/24 dev inet0 && ip link set inet0 up &&
  for a in 10.200.0.1 10.200.0.3 10.200.0.4; do ip addr add $a/32 dev lo || exit 1; done &&
  echo 1 >/proc/sys/net/ipv4/ip_forward && echo 0 >/proc/sys/net/ipv4/icmp_ratelimit &&
  ip rule add pref 100 lookup local && ip rule del pref 0 &&
  for a in 10.200.0.3 10.200.0.4 172.19.0.0/24; do ip rule add pref 10 iif inet0 to $a unreachable || exit 1; done' ||
  exit 97
$in $py -m http.server --bind 0.0.0.0 --directory "$dir/www" 80 >/dev/null 2>&1 & web=$!
$py -m http.server --bind 10.200.0.2 --directory "$dir/www" 80 >/dev/null 2>&1 & ru=$!
$in dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-dynamic \
  --listen-address=172.19.0.2 --address=/telegram.test/10.200.0.3 --address=/check.test/10.200.0.1 \
  --pid-file= >/dev/null 2>&1 & dns=$!
export NERIO_TEST_INTERNET=$inet
i=0
until curl -s -o /dev/null http://10.200.0.1/ && curl -s -o /dev/null http://10.200.0.2/; do
  i=$((i+1)); [ $i -lt 200 ] || exit 97; sleep 0.02
done
"$@"
exit $?
)SH";

}  // namespace

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string netnsUnavailable() {
  if (geteuid() != 0) return "needs root to make a network namespace and a TUN adapter";
  for (const char* tool : {"ip", "unshare", "nsenter", "dnsmasq", "curl", "python3", "setpriv"})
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

std::string adapterLines(bool carries) {
  if (!carries) return "ip tuntap add dev Nerio mode tun 2>/dev/null\n";
  // The internet's end answers for the adapter's DNS address.
  return "ip link add Nerio type veth peer name nerio-in netns \"$" + std::string(kInternetVar) +
         "\" 2>/dev/null &&\n"
         "  nsenter -t \"$" + kInternetVar + "\" -n sh -c 'ip addr add 172.19.0.2/30 dev nerio-in && ip link set nerio-in up'\n";
}

void installTunCore(const std::string& path, const TunCore& core) {
  // The phase is the first outbound's protocol in the configuration the
  // self-test wrote ("-c PATH").
  std::string body =
      "proto=$(sed -n '/\"outbounds\"/,$p' \"$3\" | grep -m1 -o '\"protocol\": *\"[a-z]*\"' | cut -d'\"' -f4)\n";
  if (!core.says.empty()) body += "echo " + shellQuote(core.says) + " \"$proto\"\n";
  if (!core.noAdapter) {
    // An adapter an earlier core left behind is taken over, made anew.
    body += "ip link del Nerio 2>/dev/null\n";
    body += "if [ \"$proto\" = freedom ]; then\n" + adapterLines(!core.carriesNothing) + "else\n" +
            adapterLines(core.leaks) + "fi\n";
    // Its address and routes are the self-test's to set, as the engine's.
    body += "ip link set Nerio up 2>/dev/null\n";
  }
  // What the system does for a real core when it dies (its adapter goes
  // with it), a watcher does here, as the core is killed outright. A
  // stale adapter stays, down, and its routes go.
  std::string after = core.leavesAdapter ? "ip link set Nerio down" : "ip link del Nerio";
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
                          "\"probeURLs\": [\"http://" + kProbeAddr + "/probe\"]," +
                          "\"telegramHost\": \"" + kTelegramHost + "\"," +
                          "\"telegramAddr\": \"" + kTelegramAddr + "\"," +
                          "\"dnsCheckDomain\": \"check.test\"," +
                          "\"tunDNS\": \"" + kAdapterDNS + ":53\"}");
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
