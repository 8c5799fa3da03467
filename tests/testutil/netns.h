// A private network namespace in which the self-test meets a world of its
// own: the computer, whose default route leads through a veth pair
// "uplink0" into an "internet" namespace; there the site of the
// connectivity check answers whoever asks, while the site of the probes,
// Telegram and the DNS server on the adapter's DNS address answer only
// traffic that came through an adapter, as if they lay beyond a VPN
// server; a "Russian" web server on the computer's own loopback; and a
// stand-in core that makes the adapter "Nerio". Every check of the
// "freedom" phase thus passes only through an adapter that carries
// traffic. Linux, as root.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// The world's addresses, as the settings file gives them to the self-test.
inline constexpr const char* kAbroadAddr = "10.200.0.1";
inline constexpr const char* kRussianAddr = "10.200.0.2";
// Reached only through an adapter, as are Telegram and the adapter's DNS.
inline constexpr const char* kProbeAddr = "10.200.0.4";
inline constexpr const char* kTelegramAddr = "10.200.0.3:80";
inline constexpr const char* kTelegramHost = "telegram.test";
inline constexpr const char* kAdapterDNS = "172.19.0.2";
// The variable that tells the world's programs the process id that holds
// the internet's namespace.
inline constexpr const char* kInternetVar = "NERIO_TEST_INTERNET";

// Empty when namespaces can be made here and the programs the world runs
// on are installed; otherwise why not.
std::string netnsUnavailable();

// How the stand-in core behaves. Without a fault its adapter carries the
// "freedom" phase's traffic into the internet (a veth pair whose other end
// lies there, as a real core's adapter carries it to its server) and drops
// the "blackhole" phase's (a TUN adapter that nobody reads).
struct TunCore {
  bool leaks = false;           // "blackhole" lets traffic out, as "freedom" does
  bool leavesAdapter = false;   // the adapter stays after the core is killed (down, carrying nothing)
  bool noAdapter = false;       // no adapter at all
  bool carriesNothing = false;  // the "freedom" adapter drops everything too
  std::string says;             // printed with the phase's protocol; "" for silence
};
// The shell lines that make the adapter "Nerio" as the stand-in core
// does: one that carries traffic into the world's internet, or one that
// drops it. Run inside the world (they need kInternetVar).
std::string adapterLines(bool carries);
// Installs the stand-in core at `path`, padded past 1,000,000 bytes as a
// real core is.
void installTunCore(const std::string& path, const TunCore& core);

// The world in a folder of its own: the servers' script and the settings
// file (settingsPath()) that points the self-test at them. Every run gets
// a world of its own.
class NetnsWorld {
 public:
  explicit NetnsWorld(const std::string& dir);
  const std::string& settingsPath() const { return settings_; }
  // Runs `cmd` in a fresh namespace once the world answers, with `env`
  // ("NAME=value") added; its standard output in `out`, its exit code
  // returned (-1 when the world could not be set up).
  int run(const std::vector<std::string>& cmd, const std::vector<std::string>& env, std::string& out) const;

 private:
  std::string dir_;
  std::string settings_;
  std::string script_;
};

// Gives this process a network namespace of its own; call it from main()
// before any thread exists (namespaces belong to threads). Loopback is up,
// and a veth pair "uplink0" carries a default route to a gateway that
// nothing answers for: whole-computer mode can come up there (with the
// stand-in core, whose adapter carries nothing) without touching the
// computer's own routes, and the core's fixed ports are this process's
// alone. Empty when done; otherwise why not, and nothing changed (as a user
// without rights, whole-computer mode is refused anyway).
std::string enterPrivateNetwork();

// The command line word for word, quoted for the shell.
std::string shellQuote(const std::string& s);

}  // namespace testutil
