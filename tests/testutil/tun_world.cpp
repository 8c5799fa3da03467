/*
 * Builds two computers out of one Linux machine. enterComputer moves the test into network and
 * mount namespaces of its own; an Internet object then makes a second pair, joined to the first by
 * a veth wire, and starts web and DNS servers there. enterComputer must succeed first, because the
 * Internet constructor changes links and routes in whatever namespace it runs. Later work on the
 * far side goes through inside(), and pointAt and settingsJson direct the engine's checks to the
 * servers there.
 */
#include "testutil/tun_world.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "acct/dns.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/dial.h"
#include "platform/files.h"

using namespace std::chrono_literals;
using nerio::base::format;

namespace testutil::world {

namespace {

// One string shared by enterComputer and computerUnavailable: empty means the namespaces were
// entered, anything else is the reason they were not.
std::string& unavailable() {
  static std::string why = "not entered";
  return why;
}

// True only for a normal exit with code 0. A shell that could not be started (-1) and one ended by
// a signal both count as failure.
bool shellOK(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The full path of a program on PATH ("" when there is none): processes
// are started without a search.
std::string which(const std::string& name) {
  // The name goes into the shell text unquoted, so it must be a plain program name.
  nerio::platform::ToolResult r = nerio::platform::runTool("sh", {"-c", "command -v " + name});
  return r.err ? "" : nerio::base::trim(r.output);
}

// The link's text names the namespace, as in "net:[4026531992]", so two processes share one
// exactly when their texts are equal. readlink adds no terminating zero, hence the explicit
// length.
std::string nsLink(const std::string& pid, const char* ns) {
  char buf[256];
  std::string path = "/proc/" + pid + "/ns/" + ns;
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The resolver of the computer: the adapter's DNS address only, as a
// Windows computer in whole-computer mode has it. Lives as long as the
// process.
const TempDir& computerFiles() {
  // Never deleted, so the folder's destructor does not run and the file bound over
  // /etc/resolv.conf stays readable to the end.
  static TempDir* d = new TempDir();
  return *d;
}

}  // namespace

// The checks run before anything is changed, and the first reason found is kept. `why` refers to
// the shared string, so each return also records its reason for computerUnavailable.
std::string enterComputer() {
  std::string& why = unavailable();
  why.clear();
  if (geteuid() != 0) why = "needs root to make network namespaces and a TUN adapter";
  for (const char* tool : {"ip", "unshare", "dnsmasq", "curl", "python3", "sleep"})
    if (why.empty() && which(tool).empty()) why = std::string(tool) + " is not installed";
  if (why.empty() && access("/dev/net/tun", R_OK | W_OK) != 0) why = "no /dev/net/tun";
  if (why.empty() && access(nerio::doubles::corePath().c_str(), X_OK) != 0)
    why = "no core at " + nerio::doubles::corePath();
  // Tried in a throwaway child first, since a container may refuse this even to root.
  if (why.empty() && !shellOK("unshare -n -m true")) why = "unshare -n -m is refused here";
  if (!why.empty()) return why;
  // Moves the calling thread only; threads and processes it starts later inherit the new
  // namespaces, while threads already running stay behind. Call it before any are started.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return why = std::string("unshare: ") + std::strerror(errno);
  // Mounts made here stay here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return why = std::string("mount --make-rprivate /: ") + std::strerror(errno);
  std::string resolv = computerFiles().file("resolv.conf");
  writeAll(resolv, "nameserver 172.19.0.2\noptions timeout:2 attempts:1\n");
  // Has to follow the private remount, or the bind could spread to the machine's own
  // /etc/resolv.conf.
  if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return why = std::string("mount --bind resolv.conf: ") + std::strerror(errno);
  if (!shellOK("ip link set lo up")) return why = "ip link set lo up failed";
  return why;
}

const std::string& computerUnavailable() { return unavailable(); }

// Works in stages and stops at the first failure, which stays in error_. The destructor still runs
// on such a half-built object and copes with a missing holder and descriptors.
Internet::Internet() {
  auto fail = [this](const std::string& what) {
    if (error_.empty()) error_ = what;
  };
  // A process that only holds the internet's namespaces.
  nerio::platform::ProcessSpec holder;
  // Without a fork option, unshare turns into sleep under the same process id, so holder_->pid()
  // is the process that sits in the new namespaces.
  holder.exe = which("unshare");
  holder.args = {"-n", "-m", "--propagation", "private", which("sleep"), "1000000"};
  auto started = nerio::platform::startProcess(holder);
  if (started.err) { fail("unshare: " + started.err.str()); return; }
  holder_ = started.val;
  std::string pid = std::to_string(holder_->pid());
  std::string ownNet = nsLink("self", "net"), ownMnt = nsLink("self", "mnt");
  // The child starts in our namespaces and leaves them a moment later. Opening its links before
  // they differ from ours would give descriptors to the computer's own side.
  if (!eventually([&] {
        std::string net = nsLink(pid, "net"), mnt = nsLink(pid, "mnt");
        return !net.empty() && net != ownNet && !mnt.empty() && mnt != ownMnt;
      }))
    { fail("the internet's namespaces did not appear"); return; }
  // The descriptors let inside() enter later; close-on-exec keeps started programs from inheriting
  // them.
  netFd_ = open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  mntFd_ = open(("/proc/" + pid + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  if (netFd_ < 0 || mntFd_ < 0) { fail("cannot open the internet's namespaces"); return; }

  // The wire between the two, and the computer's end of it.
  shellOK(format("ip link del %s", kUplink));
  // The delete above clears a leftover wire that would make the add fail; finding none is no
  // error. The order below matters: a default route is refused until its gateway is reachable
  // through an interface that is up. "nodad" makes the IPv6 address usable at once.
  std::string up = kUplink;
  for (const std::string& cmd :
       {format("ip link add %s type veth peer name inet0 netns %s", up, pid),
        format("ip addr add %s/24 dev %s", kComputer, up), format("ip -6 addr add %s/64 dev %s nodad", kComputer6, up),
        format("ip link set %s up", up), format("ip route add default via %s", kGateway),
        format("ip -6 route add default via %s", kGateway6)})
    if (!shellOK(cmd)) { fail(cmd); return; }

  // The internet's end, its addresses, and its own resolver for the VLESS
  // server's outbound.
  std::string resolv = dir_.file("resolv.conf");
  // Written before the setup runs, because the setup binds this file over the far side's
  // /etc/resolv.conf.
  writeAll(resolv, format("nameserver %s\n", kOtherDNS));
  std::string setup = format(
      "set -e; ip link set lo up; ip addr add %s/24 dev inet0; ip -6 addr add %s/64 dev inet0 nodad;"
      " ip link set inet0 up; for a in %s %s %s %s %s %s; do ip addr add $a/32 dev lo; done;"
      " ip -6 addr add %s/128 dev lo; mount --bind %s /etc/resolv.conf",
      kGateway, kGateway6, kAbroad, kRussian, kTelegram, kServer, kDirectDNS, kOtherDNS, kAbroad6, resolv);
  if (!sh(setup)) { fail("the internet's addresses: " + setup); return; }

  // The sites: one web server for every address (IPv4 and IPv6) on port
  // 80, and Telegram's port 443.
  std::string www = dir_.file("www");
  (void)nerio::platform::mkdirAll(www);  // what fails here shows in the writes into it
  writeAll(www + "/index.html", "a site\n");
  writeAll(www + "/generate_204", "");
  writeAll(www + "/big", std::string(64 * 1024, 'x'));
  std::string python = which("python3"), dnsmasq = which("dnsmasq");
  // Split at spaces further down, one argument for each entry, so no name or address may contain a
  // space. kAbroad6Name appears twice to get both an IPv6 and an IPv4 address.
  std::string names = format(
      "--address=/abroad.example/%s --address=/%s/%s --address=/%s/%s --address=/%s/%s --address=/%s/%s"
      " --address=/%s/%s",
      kAbroad, kAbroad6Name, kAbroad6, kAbroad6Name, kAbroad, kServerName, kServer, kRussianName, kRussian,
      kTelegramName, kTelegram);
  std::vector<std::vector<std::string>> programs = {
      {python, "-m", "http.server", "--bind", "::", "--directory", www, "80"},
      {python, "-m", "http.server", "--bind", "0.0.0.0", "--directory", www, "443"},
  };
  // Each resolver binds its own address only, which lets both use port 53. The empty configuration
  // file keeps the machine's dnsmasq settings out.
  for (const char* dns : {kDirectDNS, kOtherDNS}) {
    std::vector<std::string> d = {dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                  "--no-hosts", "--bind-interfaces", std::string("--listen-address=") + dns,
                                  "--pid-file="};
    for (const auto& w : nerio::base::split(names, " ")) d.push_back(w);
    programs.push_back(d);
  }
  // Started from a thread on the far side, because a child inherits the namespaces of the thread
  // that starts it.
  inside([&] {
    int n = 0;
    for (const auto& p : programs) {
      nerio::platform::ProcessSpec proc;
      proc.exe = p[0];
      proc.args.assign(p.begin() + 1, p.end());
      // Numbered in the order of `programs`: server0.out belongs to the web server on port 80,
      // which the failure message below quotes.
      proc.outputFile = dir_.file(format("server%d.out", n++));
      auto s = nerio::platform::startProcess(proc);
      if (s.err) fail(s.err.str());
      else servers_.push_back(s.val);
    }
  });
  if (!error_.empty()) return;
  // Asked from the computer's side, so it proves the wire and routes as well as the servers. The
  // dials return an error, hence the `!`. The limit is checked between rounds, and a round of five
  // 200 ms waits can run about a second past it.
  bool answers = eventually(
      [] {
        return !nerio::platform::dialTcp(kAbroad, 80, 200ms) && !nerio::platform::dialTcp(kAbroad6, 80, 200ms) &&
               !nerio::platform::dialTcp(kTelegram, 443, 200ms) &&
               nerio::acct::resolveHostOn(kRussianName, std::string(kDirectDNS) + ":53", 200ms).ok() &&
               nerio::acct::resolveHostOn(kAbroadName, std::string(kOtherDNS) + ":53", 200ms).ok();
      },
      10s);
  if (!answers) fail("the internet's servers do not answer: " + readAll(dir_.file("server0.out")));
}

// Programs end first, then the holder, then the descriptors: an open descriptor keeps a namespace
// alive just as a process does.
Internet::~Internet() {
  for (auto& s : servers_) {
    s->kill();
    s->waitFor(2s);
  }
  if (holder_) {
    holder_->kill();
    holder_->waitFor(2s);
  }
  if (netFd_ >= 0) close(netFd_);
  if (mntFd_ >= 0) close(mntFd_);
  // The namespace goes with its last process, and the wire with it.
  shellOK(format("ip link del %s", kUplink));
}

// Entering changes the calling thread alone, so a short-lived thread does it and the test's own
// thread never leaves the computer. The join makes it fine for `fn` to capture locals by
// reference. If entering fails, `fn` does not run and the test is marked failed. An exception
// leaving `fn` would end the whole program.
void Internet::inside(const std::function<void()>& fn) const {
  std::thread t([&] {
    // A thread may change its mount namespace only with file-system
    // attributes of its own.
    if (unshare(CLONE_FS) != 0 || setns(mntFd_, CLONE_NEWNS) != 0 || setns(netFd_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter the internet: " << std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
}

bool Internet::sh(const std::string& cmd) const {
  // Stays false when the far side could not be entered.
  bool ok = false;
  inside([&] { ok = shellOK(cmd); });
  return ok;
}

// Replaces any host the caller set. A socket belongs to the namespace it was created in, so the
// server keeps listening on the far side after the helper thread has ended.
nerio::base::Result<std::unique_ptr<nerio::doubles::VlessServer>> Internet::startServer(
    nerio::doubles::VlessServerOptions opts) {
  opts.host = kServer;
  nerio::base::Result<std::unique_ptr<nerio::doubles::VlessServer>> r;
  inside([&] { r = nerio::doubles::VlessServer::start(opts); });
  return r;
}

// URLs built on an address work without a resolver; russianURL, telegramHost and nameCheckHost
// carry names and need one of the DNS servers to answer.
void pointAt(nerio::base::Settings& s) {
  std::string abroad = format("http://%s", kAbroad);
  s.probeURLs = {abroad + "/generate_204", abroad + "/"};
  s.internetURLs = {format("http://%s/", kRussian), abroad + "/generate_204"};
  s.bigProbeURLs = {abroad + "/big", abroad + "/big", abroad + "/big"};
  s.dnsCheckDomain = "abroad.example";
  s.nameCheckHost = kAbroadName;
  s.connectivityURL = abroad + "/generate_204";
  s.russianURL = format("http://%s/", kRussianName);
  s.telegramHost = kTelegramName;
  s.telegramAddr = format("%s:443", kTelegram);
  s.dnsOther = {kOtherDNS};
  s.dnsDirect = kDirectDNS;
}

// Lists by hand each field that pointAt sets, so a field added there has to be added here too.
std::string settingsJson() {
  nerio::base::Settings s;
  pointAt(s);
  nerio::base::Json j = nerio::base::Json::object();
  j["probeURLs"] = s.probeURLs;
  j["internetURLs"] = s.internetURLs;
  j["bigProbeURLs"] = s.bigProbeURLs;
  j["dnsCheckDomain"] = s.dnsCheckDomain;
  j["nameCheckHost"] = s.nameCheckHost;
  j["connectivityURL"] = s.connectivityURL;
  j["russianURL"] = s.russianURL;
  j["telegramHost"] = s.telegramHost;
  j["telegramAddr"] = s.telegramAddr;
  j["dnsOther"] = s.dnsOther;
  j["dnsDirect"] = s.dnsDirect;
  return j.dump(2);
}

// `argv` must hold at least the program; the rest become its arguments. `code` may be null when
// only the output matters.
std::string run(const std::vector<std::string>& argv, int* code) {
  nerio::platform::ToolResult r =
      nerio::platform::runTool(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (code) *code = r.exitCode;
  return r.output;
}

}  // namespace testutil::world
