/*
 * Opens the engine's page as an app-mode window in the first candidate browser that exists and
 * starts, or hands the URL to the system's default handler when none does. openWindowN clears what
 * the previous window left before trying, so afterwards either windowViaDesktop is set, a process
 * is stored, or neither after the fallback. The stored process is shared between threads under
 * gWindowMu, while the two flags are atomics.
 */
#include "engine/window.h"

#include <mutex>

#include "base/strings.h"
#include "engine/launcher.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace nerio::engine {

std::atomic<bool> windowViaDesktop{false};
std::atomic<bool> desktopLaunchOff{false};

namespace {
std::mutex gWindowMu;
std::shared_ptr<platform::Process> gWindowProcess;

void setWindowProcess(std::shared_ptr<platform::Process> p) {
  std::lock_guard<std::mutex> l(gWindowMu);
  gWindowProcess = std::move(p);
}
}  // namespace

std::string windowProfile(int n) {
  return platform::joinPath(userDir(), "window" + std::to_string(n));
}

std::vector<std::string> windowArgs(const std::string& url, const std::string& profile) {
  return {"--app=" + url,
          "--window-size=460,820",
          "--user-data-dir=" + profile,
          "--disable-features=Translate",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-session-crashed-bubble",
          "--hide-crash-restore-bubble"};
}

// Nobody waits on the shell's answer: a link it does not open leaves
// nothing to undo, and the user can ask again.
void openExternal(Env& env, const std::string& link) { (void)env.openExternal(link); }

// Hands out a shared copy, so the process object stays alive for the caller even if openWindowN
// replaces the stored one meanwhile.
std::shared_ptr<platform::Process> windowProcess() {
  std::lock_guard<std::mutex> l(gWindowMu);
  return gWindowProcess;
}

// Kills outside the lock, on its own copy; does nothing after a desktop-user launch, which stores
// no process.
void terminateWindowProcess() {
  if (auto p = windowProcess()) p->kill();
}

void openWindowN(Env& env, const std::string& url, int n) {
  windowViaDesktop = false;
  setWindowProcess(nullptr);
  std::string profile = windowProfile(n);
  (void)platform::mkdirAll(profile);  // the browser makes its profile folder itself otherwise
  std::vector<std::string> args = windowArgs(url, profile);
  for (const auto& browser : platform::browserCandidates()) {
    if (!platform::fileExists(browser)) continue;
    if (env.isAdmin() && !desktopLaunchOff) {
      // An elevated engine must not give the user an elevated browser.
      std::vector<std::string> quoted;
      // The launch takes one command line, so an unquoted profile path with a space would split
      // into two arguments.
      for (const auto& a : args) quoted.push_back(platform::quoteWindowsArg(a));
      // A false result means the browser started.
      if (!env.startAsDesktopUser(browser, base::join(quoted, " "))) {
        windowViaDesktop = true;
        return;
      }
    }
    platform::ProcessSpec procSpec;
    procSpec.exe = browser;
    procSpec.visible = true;
    procSpec.args = args;
    auto r = platform::startProcess(procSpec);
    if (r.ok()) {
      setWindowProcess(r.val);
      return;
    }
  }
  openExternal(env, url);
}

}  // namespace nerio::engine
