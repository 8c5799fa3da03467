/*
 * Runs a private dnsmasq on loopback for as long as a DnsPeer object lives. The constructor draws
 * a port free for TCP and UDP, starts the process with a log in a temporary folder, and probes the
 * port until something listens there. Failure is reported through error_ instead of an exception,
 * so callers check ok() before using the address. The destructor stops the process, then deletes
 * the folder.
 */
#include "doubles/service/dns_peer.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sock.h"

namespace nerio::doubles {

namespace {

// A loopback port that is free for TCP and UDP now, drawn where other
// tests' system-chosen ports never land.
int freeTcpAndUdpPort() {
  for (int i = 0; i < 50; ++i) {
    int port = doubles::freePort("127.0.0.1");
    // No candidate at all ends the search, while a port whose UDP side is taken only draws
    // another, up to 50 times.
    if (port == 0) return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Closed at once so dnsmasq can bind the port; another process may take it in between, which
    // is one reason the constructor makes several attempts.
    close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace

struct DnsPeer::State {
  std::string dir;
  std::shared_ptr<platform::Process> proc;
};

DnsPeer::DnsPeer(const std::vector<std::string>& names, const std::vector<std::string>& missing)
    : st_(std::make_unique<State>()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nerio-dns-XXXXXX").string();
  // mkdtemp writes the final name over the X's in tmpl; if it fails, dir stays empty and the
  // destructor has no folder to remove.
  if (char* p = mkdtemp(tmpl.data())) st_->dir = p;
  const std::string exe = "/usr/sbin/dnsmasq";
  if (!platform::fileExists(exe)) {
    error_ = exe + " is missing (package dnsmasq-base)";
    return;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeTcpAndUdpPort();
    if (!port_) continue;
    platform::ProcessSpec procSpec;
    procSpec.exe = exe;
    // Staying in the foreground keeps the started process the one that serves, so kill() reaches
    // it. The machine's own resolver, hosts and configuration files are left out so they cannot
    // change the answers.
    procSpec.args = {"--keep-in-foreground", "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
                 "--log-facility=-"};
    for (const auto& n : names) procSpec.args.push_back("--address=/" + n + "/127.0.0.1");
    // An address left out is dnsmasq's "no such name".
    for (const auto& n : missing) procSpec.args.push_back("--address=/" + n + "/");
    procSpec.outputFile = st_->dir.empty() ? "" : st_->dir + "/dnsmasq.log";
    auto r = platform::startProcess(procSpec);
    if (r.err) {
      error_ = r.err.str();
      return;
    }
    st_->proc = r.val;
    // Ready once its sockets are bound: our own bind then fails.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && !st_->proc->exited()) {
      if (platform::probeListen("127.0.0.1", port_)) {
        // An earlier attempt may have left its message here, and ok() is judged by error_ alone.
        error_.clear();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    st_->proc->kill();
    (void)st_->proc->wait();  // killed: its exit says nothing
    st_->proc.reset();
    error_ = "dnsmasq did not start: " + platform::readFile(procSpec.outputFile).val;
  }
  // Reached when the attempts are used up; a message from a dnsmasq that did not start is kept as
  // the more telling one.
  if (error_.empty()) error_ = "no free loopback port for dnsmasq";
}

DnsPeer::~DnsPeer() {
  if (st_->proc) {
    st_->proc->kill();
    (void)st_->proc->wait();  // killed: its exit says nothing
  }
  if (!st_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(st_->dir, ec);
  }
}

}  // namespace nerio::doubles
