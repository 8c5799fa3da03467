#include "engine/lifetime.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "engine/api.h"
#include "engine/app.h"
#include "engine/filename.h"
#include "engine/journal.h"
#include "engine/launcher.h"
#include "engine/sysproxy.h"
#include "engine/window.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/service_dir.h"

namespace nerio::engine {

namespace {
base::Error gSettingsError;

// Objects that live until the process ends (the engine object, its API
// server): requests and background tasks may hold them while it exits.
// Kept here so they stay reachable, not lost.
template <class T>
T& untilExit(T* p) {
  static std::mutex m;
  static std::vector<std::shared_ptr<void>>* keep = new std::vector<std::shared_ptr<void>>;
  std::lock_guard<std::mutex> l(m);
  keep->push_back(std::shared_ptr<void>(p, [](void*) {}));
  return *p;
}
constexpr auto kTick = std::chrono::seconds(2);
constexpr auto kSilence = std::chrono::seconds(15);
constexpr auto kReopenAfter = std::chrono::seconds(8);

std::string crashText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестное исключение";
  }
}

void writeCrash(const std::string& dir, const std::string& value, const std::string& stack) {
  jlogLineDying(base::format("ПАНИКА main: %v", value));
  (void)platform::writeFile(filename::crashPath(dir), value + "\n" + stack);  // dying: nobody is left to tell
}

}  // namespace

void App::autoconnect() {
  {
    // Before the page can act: nothing else holds the engine yet.
    base::MutexLock l(mu);
    conn_.end();
    (void)conn_.begin(Action::Connect, "Подключаемся…");
  }
  base::Error err = connect();
  base::MutexLock l(mu);
  conn_.end();
  if (err) page_.lastErr = "Не удалось подключиться: " + err.str();
}

void App::supervise(int port, base::Signal* stop) {
  // Step order matters: the API answers only once everything it may touch
  // exists; the "port" file is written only for a port that is bound.
  guard("sync", [this] { syncLoop(); });
  // A proxy left pointing at us by a run that ended without disconnecting.
  if (env_.currentProxy() == base::format("127.0.0.1:%d", kHttpPort)) env_.clearSystemProxy();

  ApiServer& api = untilExit(new ApiServer(*this));
  base::Result<int> bound = api.bind(port);
  if (bound.err) {
    jlog("порт %d занят: %v", port, bound.err);
    return;
  }
  // Without the file a launcher does not find this engine and starts its
  // own; the engine serves all the same.
  const std::string portFile = filename::portPath(dir_);
  (void)platform::writeFile(portFile, std::to_string(bound.val));
  struct RemovePort {
    std::string path;
    ~RemovePort() { (void)platform::removeFile(path); }  // best effort on the way out
  } removePort{portFile};

  base::SteadyPoint start = clock_.steady();
  {
    base::MutexLock l(mu);
    page_.lastPing = start;
  }
  api.serveInBackground();
  std::string url = base::format("http://127.0.0.1:%d/", bound.val);

  if (!asService_) {
    openWindowN(env_, url, 1);
  } else {
    bool restore = false;
    {
      base::MutexLock l(mu);
      restore = record_.state().WantConnected && !record_.state().Key.empty();
    }
    if (restore) {
      jlog("восстанавливаю подключение после запуска службы");
      spawn("autoconnect", [this] { autoconnect(); });
    }
  }

  bool silent = false;
  bool reopened = false;
  base::Signal never;
  std::string quitFile = filename::quitPath(dir_);
  for (;;) {
    if (clock_.wait(stop ? *stop : never, kTick)) {
      jlog("служба: просьба остановиться");
      disconnect();
      aliveMark(dir_, false);
      return;
    }
    base::SteadyPoint now = clock_.steady();
    bool polled = false;
    base::Duration sincePing{};
    bool quitAsked = false;
    {
      base::MutexLock l(mu);
      polled = page_.lastPing > start;
      sincePing = now - page_.lastPing;
      quitAsked = page_.quitAsked;
      if (!asService_ && !polled && windowViaDesktop && !reopened && now - start > kReopenAfter) {
        // A window started with the desktop user's token never reached us:
        // from now on windows are started directly.
        desktopLaunchOff = true;
        page_.lastPing = now;
        l.unlock();
        openWindowN(env_, url, 1);
        reopened = true;
        continue;
      }
    }
    bool nowSilent = sincePing > kSilence;
    if (nowSilent != silent) {
      jlog(nowSilent ? "окно замолчало — продолжаю работать без него" : "окно снова на связи");
      silent = nowSilent;
    }
    bool quitFileSeen = platform::fileExists(quitFile);
    // One that stays is removed by the next engine's start.
    if (quitFileSeen) (void)platform::removeFile(quitFile);
    if ((quitAsked || quitFileSeen) && !asService_) {
      jlog("выход по просьбе");
      disconnect();
      aliveMark(dir_, false);
      return;
    }
  }
}

void setStartupSettingsError(const base::Error& e) { gSettingsError = e; }

void runEngine(const std::string& dir, int port, bool asService, base::Signal* stop, Env& env) {
  // The service runs the core from its folder with the system's rights, so
  // nobody else may have written there.
  base::Result<platform::SecuredDir> secured{{}, {}};
  if (asService) secured = platform::secureServiceDir(dir);
  // A folder that cannot be made leaves the engine without its files; it
  // serves all the same, and its journal is the first to be missed.
  else (void)platform::mkdirAll(dir);
  std::string xray = corePath(dir);
  // The engine object lives until the process ends: API requests and
  // background tasks may still hold it while the process exits.
  App& app = untilExit(new App(dir, xray, asService, env));
  (void)platform::removeFile(filename::quitPath(dir));  // a request to quit left by the last engine, if any
  app.load();

  std::string journal = filename::journalPath(dir);
  (void)platform::renameReplace(journal, filename::journalPrevPath(dir));  // none on a first start
  journalInit(dir);
  bool tunOff = false;
  {
    base::MutexLock l(app.mu);
    tunOff = app.stateLocked().TunOff;
  }
  jlog("=== запуск Nerio %s · служба: %v · tun выключен с сервера: %v", kVersion, asService, tunOff);
  if (gSettingsError) jlog("настройки сборки: %v", gSettingsError);
  if (!secured.ok()) jlog("папка службы: права не установлены: %v", secured.err);
  if (secured.val.mended) jlog("папка службы: владелец или права были чужими — права установлены заново");
  if (!secured.val.movedTo.empty())
    jlog("папка службы: была ссылкой или чужой — отложена в %s, создана новая", secured.val.movedTo);
  // What holds the key or the session is the service's alone to read.
  if (asService) platform::restrictSecretFiles(dir, {std::begin(filename::kSecretFiles), std::end(filename::kSecretFiles)});
  guard("report-queue", [&app] { app.reportSender(); });
  app.previousSessionReport();
  aliveMark(dir, true);

  // From here a crash of this thread is written down; the alive mark stays
  // so that the next start reports it too.
  platform::onFatalFault({filename::crashPath(dir), filename::journalPath(dir), "ПАНИКА main: "});
  try {
    app.supervise(port, stop);
  } catch (...) {
    (void)platform::removeFile(filename::portPath(dir));  // best effort on the way down
    writeCrash(dir, crashText(std::current_exception()), platform::stackTrace());
  }
}

}  // namespace nerio::engine
