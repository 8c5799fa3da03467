// The one interface between the engine and the operating system.
//
// Windows is the product's platform; every Windows-only facility (process
// creation with hidden windows, the registry and service tools, the shell,
// elevation, desktop-token launch, WinINet, network interfaces, known
// folders) is reached through here. posix/ holds the small implementation
// that lets the engine build, run and be tested on Linux; it answers
// honestly where a facility does not exist (no service manager, no
// elevation prompt). Tests substitute what they need through PATH (the
// `reg` and `sc.exe` stand-ins) rather than through fakes of this layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace nerio::platform {

// ---- Environment and folders -------------------------------------------

// Value of an environment variable, "" when unset.
std::string env(const char* name);
// The folder for temporary files of this user.
std::string tempDir();
// Full path of the running executable; "" when it cannot be determined.
std::string selfExePath();
// Base folder under which the per-user "Nerio" folder lives: LOCALAPPDATA
// when set; else Windows uses the temporary folder and POSIX the XDG data
// home (never a folder in a shared /tmp).
std::string userDataBase();
// Base folder of the service's "Nerio" folder (ProgramData); "" when unset.
std::string serviceDataBase();
// File name of the proxy core: "xray.exe" on Windows, "xray" elsewhere.
const char* coreFileName();
// Path separator of this platform.
char pathSep();
// Joins two path pieces with the platform separator.
std::string joinPath(const std::string& a, const std::string& b);
// The folder part of a path ("" when it has none).
std::string dirName(const std::string& path);

// ---- Rights and TUN -----------------------------------------------------

// The process has administrator rights (IsUserAnAdmin; effective uid 0).
bool isAdmin();
// The adapter driver the core needs for TUN mode is available for a core in
// `coreDir`: "wintun.dll" beside it on Windows, /dev/net/tun elsewhere.
bool tunDriverPresent(const std::string& coreDir);

// ---- Files --------------------------------------------------------------

bool fileExists(const std::string& path);  // exists and is not a folder
bool dirExists(const std::string& path);
base::Error mkdirAll(const std::string& path);
// Reads a whole file. `maxBytes` caps what is read (0: no cap).
base::Result<std::string> readFile(const std::string& path, size_t maxBytes = 0);
// Writes a whole file readable and writable by the owner only (0600 where
// permission bits apply), creating or truncating it. With `durable` the data
// is flushed to the disk before the call returns.
base::Error writeFile(const std::string& path, const std::string& data, bool durable = false);
// Appends to a file (created owner-only when missing).
base::Error appendFile(const std::string& path, const std::string& data);
// Moves `from` over `to`, replacing it.
base::Error renameReplace(const std::string& from, const std::string& to);
base::Error removeFile(const std::string& path);
// Size of a file, -1 when it does not exist.
int64_t fileSize(const std::string& path);
// Flushes the folder entry of a renamed file (no-op where not needed).
void syncDir(const std::string& dir);

// An open file that only this process appends to; used by the journal.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // One write of the whole buffer.
  virtual void write(const std::string& data) = 0;
};
std::unique_ptr<AppendFile> openAppend(const std::string& path);

// ---- Processes ----------------------------------------------------------

struct ProcessSpec {
  std::string exe;
  std::vector<std::string> args;  // without the program name
  std::string workDir;            // "" = the current folder
  // Standard output and standard error both go to this file, created or
  // truncated owner-only; "" sends them nowhere.
  std::string outputFile;
  // Appended to the process's own environment as the last entries, so they
  // win over an earlier entry of the same name.
  std::vector<std::pair<std::string, std::string>> extraEnv;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual int64_t pid() const = 0;
  // Ends the process at once (TerminateProcess; SIGKILL). Result ignored.
  virtual void kill() = 0;
  // Waits at most `limit` for the exit; true once it has been collected.
  virtual bool waitFor(std::chrono::milliseconds limit) = 0;
  // Blocks until the process has exited; returns its exit result: nil for a
  // clean exit (code 0), else an error such as "exit status 1" or
  // "signal: killed".
  virtual base::Error wait() = 0;
  virtual bool exited() = 0;
};

base::Result<std::shared_ptr<Process>> startProcess(const ProcessSpec& procSpec);

struct ToolResult {
  std::string output;  // standard output and standard error together
  int exitCode = -1;
  base::Error err;  // failed to run, or a non-zero exit code
};
// Runs a system tool ("reg", "sc.exe") found on the search path, with its
// window hidden, waits for it and collects its output.
ToolResult runTool(const std::string& exe, const std::vector<std::string>& args);

// Quotes one argument by the standard Windows command-line rules.
std::string quoteWindowsArg(const std::string& arg);

// ---- Shell, elevation, desktop launch -----------------------------------

// Opens a link or file with the system's default handler. Result ignored.
void openExternal(const std::string& link);
// Asks the shell to run `exe` elevated ("runas") with `params`; returns the
// shell's result code (greater than 32 on success).
int shellRunAs(const std::string& exe, const std::string& params, int showCommand);
// Starts `exe` with `argText` in the interactive user's desktop with that
// user's unelevated token.
base::Error startAsDesktopUser(const std::string& exe, const std::string& argText);
// Browser executables to try for the application window, in order.
std::vector<std::string> browserCandidates();

// ---- Windows service ----------------------------------------------------

// Runs the service control dispatcher for `name`: reports start pending,
// runs `engine` in a background task with the stop signal (closed once on a
// stop or shutdown control), reports running at once, and stopped when
// `engine` returns. Returns when the service has stopped, or an error at
// once when this process was not started by a service manager.
base::Error runServiceDispatcher(const std::string& name, std::function<void(base::Signal& stop)> engine);

// ---- Network interfaces -------------------------------------------------

struct IPv4Net {
  uint8_t ip[4];
  uint8_t mask[4];
};
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<IPv4Net> v4;
};
std::vector<Interface> interfaces();

// ---- System proxy notification ------------------------------------------

// Tells running programs that the Internet settings changed (WinINet options
// 39 and 37). Nothing to do elsewhere.
void notifyProxyChanged();

// ---- Crash capture ------------------------------------------------------

// The calling thread's stack as text.
std::string stackTrace();
// The stack at the point where the exception being handled on this thread
// was thrown, when the platform records it; else "".
std::string thrownStack();
// Calls `handler` with a short description when the process receives a
// fatal fault (segmentation fault, abort …), then lets the process die.
void onFatalFault(std::function<void(const std::string& what, const std::string& stack)> handler);

}  // namespace nerio::platform

namespace nerio::platform {
// Broken-down local time of a Unix time, and the offset from UTC in
// seconds that applied at that moment.
struct LocalTime {
  int year, month, day, hour, minute, second;  // month 1–12
  long utcOffset;
};
LocalTime localTime(int64_t unixSeconds);
}  // namespace nerio::platform

namespace nerio::platform {
// Tries to listen on host:port and returns why that fails, in the form
// "listen tcp HOST:PORT: bind: address already in use"; nil when it works
// (the socket is closed again at once).
base::Error probeListen(const std::string& host, int port);
}  // namespace nerio::platform

namespace nerio::platform {
// Opens a UDP socket aimed at ip:port (an IPv4 or IPv6 literal; nothing is
// sent) and closes it again: nil when that works, else why it does not.
base::Error probeUdp(const std::string& ip, int port);
// Whether the stream socket with the native handle `sock` has a connected
// peer (its TCP handshake has completed).
bool socketConnected(int64_t sock);
}  // namespace nerio::platform

namespace nerio::platform {
// Opens a TCP connection to host:port within `timeout` and closes it at
// once; nil when the connection was made.
base::Error dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout);
}  // namespace nerio::platform

namespace nerio::platform {
// One destination of measureConnects: a host name or an IPv4/IPv6 literal
// (brackets around an IPv6 literal are allowed) and a port.
struct ConnectTarget {
  std::string host;
  int64_t port = 0;
};
// Opens a TCP connection to every target at once and closes each as soon as
// it is made. All connections are driven by the calling thread (non-blocking
// connects multiplexed on one wait); host names are resolved by at most a
// few helper threads, each distinct name once. Returns, per target and in
// the same order, the time its connection took (from its first connect, or
// for a host name from the call's start, the lookup included), or -1 ns for
// a target that failed or was not reached within `timeout` of the call's
// start. The call returns within `timeout` (plus scheduling slack) whatever
// the number of targets.
std::vector<std::chrono::nanoseconds> measureConnects(const std::vector<ConnectTarget>& targets,
                                                      std::chrono::milliseconds timeout);
}  // namespace nerio::platform

namespace nerio::platform {
// A file being written piece by piece.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  virtual bool write(std::string_view data) = 0;
  // Flushes and closes; false when that failed.
  virtual bool close() = 0;
};
// Creates a new file with the permission bits `mode` (where they apply);
// fails when the file already exists.
base::Result<std::unique_ptr<WriteFile>> createExclusive(const std::string& path, unsigned mode);
}  // namespace nerio::platform

namespace nerio::platform {
// Options for a listening socket before it is bound: the address may be
// reused after a restart, but never shared with another listener.
void prepareListenSocket(int64_t sock);
// Lets `backlog` connections wait to be accepted on a listening socket
// (where the system allows changing it after listen).
void widenBacklog(int64_t sock, int backlog);
}  // namespace nerio::platform
