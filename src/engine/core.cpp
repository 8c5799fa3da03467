// The core process: getting the executable, starting it for a server,
// waiting for its port, noticing when it exits on its own, stopping it.
#include "engine/core.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "acct/remote.h"
#include "base/format.h"
#include "base/strings.h"
#include "engine/adapter.h"
#include "engine/app.h"
#include "engine/filename.h"
#include "engine/journal.h"
#include "platform/adapter.h"
#include "platform/dial.h"
#include "platform/files.h"
#include "platform/process.h"

namespace nerio::engine {

namespace {
constexpr int kPortAttempts = 40;
constexpr auto kPortDialTimeout = std::chrono::milliseconds(300);
constexpr auto kPortPause = std::chrono::milliseconds(100);
constexpr size_t kReasonLineBytes = 200;
constexpr size_t kLogTailBytes = 1500;
// Server ids shorter than this are no secret worth the name, and hiding
// them would garble the text around them.
constexpr size_t kMinHiddenId = 8;

// `text` with every occurrence of the ids replaced by "***", the longest
// ids first, so that an id holding another is hidden whole. The servers of
// one account mostly share one id: each is looked for once.
std::string hideIds(std::string text, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    if (id.size() < kMinHiddenId) continue;
    for (size_t p = text.find(id); p != std::string::npos; p = text.find(id, p + 3)) text.replace(p, id.size(), "***");
  }
  return text;
}
}  // namespace

std::string причинаОтказа(const std::string& output) {
  std::string out = base::trim(output);
  if (out.empty()) return "ядро не запустилось и ничего не сказало";
  if (base::contains(out, "geosite.dat") || base::contains(out, "geoip.dat"))
    return "рядом с ядром нет файлов geoip.dat и geosite.dat — переустановите приложение";
  if (base::contains(out, "no effective fields"))
    return "правило маршрутизации получилось пустым — это наша ошибка, сообщите нам";
  if (base::contains(out, "address already in use") || base::contains(out, "Only one usage of each socket address"))
    return "порт занят: возможно, уже запущена вторая копия Nerio";
  return "ядро не запустилось: " + coreErrorCause(out);
}

std::string coreErrorCause(const std::string& output) {
  std::string out = base::trim(output);
  std::string last = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  // The core chains its errors ("Failed to start: main: failed to load
  // config files: [FILE] > … > cause"); the first bytes of the chain say
  // nothing, its last link says what went wrong.
  if (size_t link = last.rfind(" > "); link != std::string::npos) last = last.substr(link + 3);
  last = base::trim(last);
  if (last.size() > kReasonLineBytes) last = last.substr(0, kReasonLineBytes) + "…";
  return last;
}

bool coreRefusedDocument(const std::string& output) {
  // A data file the core cannot open is no fault of the document's.
  if (base::contains(output, "failed to open file: geoip.dat") ||
      base::contains(output, "failed to open file: geosite.dat"))
    return false;
  // The reader fails with the first, the building of inbounds, outbounds,
  // routing and DNS with the second; a port taken fails only at the start
  // that follows ("failed to start server").
  return base::contains(output, "failed to load config files") || base::contains(output, "failed to create server");
}

std::string App::coreLogTail(int n) const {
  auto r = platform::readFile(filename::coreLogPath(dir, portOff));
  if (r.err) return "";
  auto lines = base::split(base::trim(r.val), "\n");
  size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
  std::string out = base::join(std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end()), " | ");
  if (out.size() > kLogTailBytes) out = out.substr(out.size() - kLogTailBytes);
  return out;
}

base::Error App::startXray(const chans::Node& node) {
  // The core is fetched before the lock is taken (ensureCore); one that is
  // gone by now was removed from outside.
  if (!haveCore()) {
    jlog("ядро: нет файла %s", xrayPath);
    return base::Error::make("core download failed");
  }
  // Checked when it was fetched; read again only if it changed since.
  if (!coreTrusted()) {
    jlog("ядро: %s — не известная сборка ядра, не запускаю", xrayPath);
    return base::Error::make("core download failed");
  }
  bool tun = false;
  bool refusedBefore = false;
  std::string settings;
  {
    base::MutexLock l(mu);
    tun = useTun;
    settings = state.Settings;
    refusedBefore = refusedSettings && *refusedSettings == settings;
  }
  // In whole-computer mode the core's connections leave through the
  // interface of the default route, which the adapter never replaces.
  if (tun) {
    base::Result<std::string> uplink = platform::defaultRouteInterface(kAdapterName);
    if (uplink.err) {
      jlog("ядро: %v", uplink.err);
      return uplink.err;
    }
    base::MutexLock l(mu);
    tunUplink = uplink.val;
  }
  if (refusedBefore) {
    jlog("ядро: настройки сервиса оно уже отвергло — запуск с настройками по умолчанию");
    return launchCore(node, Tuning::Defaults).err;
  }
  CoreLaunch first = launchCore(node, Tuning::Service);
  // One value the core refuses would stop every client that received it:
  // such a document gets one more start without the service's tuning.
  // Settings that equal the defaults have nothing to take away.
  if (!first.err || !coreRefusedDocument(first.output)) return first.err;
  {
    base::MutexLock l(mu);
    if (remoteLocked() == acct::BuiltinRemote()) return first.err;
  }
  CoreLaunch second = launchCore(node, Tuning::Defaults);
  if (second.err) return second.err;
  {
    base::MutexLock l(mu);
    refusedSettings = settings;
  }
  report("ядро отвергло настройки сервиса — запущено с настройками по умолчанию",
         base::Json{{"channel", node.Tag}, {"error", coreErrorCause(first.output)}});
  return {};
}

namespace {
// The core's own line once all its inbounds listen:
// "[Warning] core: Xray 26.3.27 started".
bool saysStarted(const std::string& log) {
  for (const std::string& line : base::split(log, "\n"))
    if (base::contains(line, "] core: ") && base::endsWith(base::trimView(line), " started")) return true;
  return false;
}
}  // namespace

App::CoreLaunch App::launchCore(const chans::Node& node, Tuning tuning) {
  stopXray();
  bool tun = false;
  // The core's refusal may name a server id; those of this engine are
  // hidden from it.
  std::vector<std::string> ids;
  {
    base::MutexLock l(mu);
    if (base::Error e = writeConfig(node, tuning)) return {e, ""};
    tun = useTun;
    ids = {node.UUID, state.Key};
    for (const chans::Node& n : state.Nodes) ids.push_back(n.UUID);
  }
  // Best effort: a log left from the last start only lengthens the tail
  // that a failure shows.
  (void)platform::writeFile(filename::coreLogPath(dir, portOff), "");

  platform::ProcessSpec procSpec;
  procSpec.exe = xrayPath;
  procSpec.args = {"run", "-c", filename::coreConfigPath(dir)};
  procSpec.workDir = dir;
  procSpec.outputFile = platform::joinPath(dir, base::format("core%d.out", portOff));
  procSpec.extraEnv = {{"XRAY_LOCATION_ASSET", platform::dirName(xrayPath)}};
  // Without the engine nobody would stop it, and it would hold its ports.
  procSpec.endsWithUs = true;
  base::Result<std::shared_ptr<platform::Process>> started = platform::startProcess(procSpec);
  if (started.err) {
    jlog("ядро НЕ запустилось: %v", started.err);
    return {started.err, ""};
  }
  std::shared_ptr<platform::Process> p = started.val;
  {
    base::MutexLock l(mu);
    cmd = p;
  }
  jlog("ядро запущено: %s (tun=%v, порт +%d)", node.Tag, tun, portOff);
  std::string tag = node.Tag;
  spawn("core-wait", [this, p, tag] { watchExit(p, tag); });

  // The core opens its inbounds one after another and gives up on all of
  // them when one of its ports is taken: the SOCKS5 port may accept for a
  // moment before the core ends. It says "started" in its log once every
  // inbound listens; a log that cannot be read (or a core that says
  // nothing) leaves the open port and a living process as the answer.
  const int port = kSocksPort + portOff;
  const std::string logPath = filename::coreLogPath(dir, portOff);
  bool portOpen = false;
  for (int i = 0; i < kPortAttempts; ++i) {
    portOpen = !platform::dialTcp("127.0.0.1", port, kPortDialTimeout);
    if (portOpen && saysStarted(platform::readFile(logPath, 1 << 16).val)) break;
    if (p->exited()) {
      portOpen = false;
      break;
    }
    std::this_thread::sleep_for(kPortPause);
  }
  if (portOpen && !p->exited()) return {tun ? finishAdapter() : base::Error{}, ""};
  // The process is left running: the caller's next start or stop ends it.
  // A core that refuses a server id names it ("invalid UUID: …"); the
  // reason goes to the journal, the page and a report, none of which may
  // carry the access key, so the ids of this engine are hidden first.
  std::string out = hideIds(platform::readFile(procSpec.outputFile, 1 << 20).val, std::move(ids));
  std::string reason = причинаОтказа(out);
  jlog("ядро не открыло порт: %s", reason);
  return {base::Error::make(reason), std::move(out)};
}

base::Error App::finishAdapter() {
  // The core makes the adapter and brings it up, nothing more.
  if (base::Error e = setUpAdapter(kAdapterAppearWithin)) {
    jlog("адаптер %s не настроен: %v", kAdapterName, e);
    return base::Error::make(base::format("адаптер %s не настроен: %s", kAdapterName, e.str()));
  }
  std::string uplink;
  {
    base::MutexLock l(mu);
    uplink = tunUplink;
  }
  jlog("адаптер %s настроен, ядро выходит через %s", kAdapterName, uplink);
  return {};
}

void App::watchExit(std::shared_ptr<platform::Process> p, const std::string& tag) {
  base::Error result = p->wait();
  bool ours = false;
  bool replaced = false;
  bool wasConnected = false;
  {
    // After any start or stop under way: a restart that a probe began
    // before this exit was seen has replaced the core by then, and the
    // exit is told from that.
    base::MutexLock run(runMu);
    base::MutexLock l(mu);
    ours = cmd == p;
    auto it = std::find(endedBeforeStop.begin(), endedBeforeStop.end(), p.get());
    replaced = it != endedBeforeStop.end();
    if (replaced) endedBeforeStop.erase(it);
    jlog("ядро %s завершилось (%v), наше: %v", tag, result, ours || replaced);
    if (ours) cmd.reset();
    wasConnected = connected;
  }
  // A core that the engine stopped is no longer current by then; only an
  // exit of the current core while connected is a crash, or that of one
  // which died before the engine, restarting it, came to stop it.
  if (!(ours || replaced) || !wasConnected) return;
  jlog("ЯДРО ЗАВЕРШИЛОСЬ САМО: %v | %s", result, coreLogTail(5));
  report("ядро завершилось само", base::Json{{"channel", tag}, {"err", result.str()}, {"core_log", coreLogTail(6)}});
  // A replaced core has its successor already.
  if (ours) kickWatch(WatchRequest::Restart, "ядро умерло — перезапускаю", false, nullptr);
}

void App::stopXray() {
  std::shared_ptr<platform::Process> p;
  {
    base::MutexLock l(mu);
    if (!cmd) return;
    // Cleared before the kill: the exit watcher then sees that the process
    // is no longer current and takes the exit for a planned one.
    p = std::move(cmd);
    cmd.reset();
    if (p->exited()) endedBeforeStop.push_back(p.get());
  }
  p->kill();
  // Until the process is gone, not merely on its way out: its ports close
  // on the way, and the next core or the user's next start needs them.
  for (int i = 0; i < 20 && !p->waitFor(std::chrono::milliseconds(50)); ++i) {
  }
}

}  // namespace nerio::engine

