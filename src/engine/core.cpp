// The engine's own core: its document from the record and the connection,
// its starts (whole-computer mode's uplink and adapter, the report of a
// refused tuning), and what an exit means. The process itself is the core
// runner's; the reasons a core gives are read here.
#include "engine/core.h"

#include "acct/remote.h"
#include "base/format.h"
#include "base/strings.h"
#include "engine/adapter.h"
#include "engine/app.h"
#include "engine/filename.h"
#include "engine/journal.h"
#include "platform/adapter.h"

namespace nerio::engine {

namespace {
constexpr size_t kReasonLineBytes = 200;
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

CoreDocument App::documentLocked(const chans::Node& node, Tuning tuning) {
  CoreDocument doc;
  doc.node = node;
  doc.tuning = tuning;
  doc.remote = tuning == Tuning::Defaults ? acct::BuiltinRemote() : remoteLocked();
  doc.partner = failoverBackup(node, doc.remote);
  doc.nodes = record_.state().Nodes;
  doc.tun = conn_.useTun;
  doc.uplink = conn_.tunUplink;
  doc.key = record_.state().Key;
  conn_.failoverName = doc.partner ? doc.partner->Tag : std::string();
  return doc;
}

CoreDocument App::document(const chans::Node& node, Tuning tuning) {
  base::MutexLock l(mu);
  return documentLocked(node, tuning);
}

base::Error App::writeConfig(const chans::Node& node, Tuning tuning) {
  return writeCoreDocument(core_.place(), document(node, tuning));
}

base::Error App::startXray(const chans::Node& node) {
  bool tun = false;
  {
    base::MutexLock l(mu);
    tun = conn_.useTun;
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
    conn_.tunUplink = uplink.val;
  }
  CoreRunner::Start started = core_.start([&](Tuning tuning) {
    base::MutexLock l(mu);
    CoreDocument doc = documentLocked(node, tuning);
    tun = doc.tun;
    return doc;
  });
  if (started.err) return started.err;
  if (tun) {
    if (base::Error e = finishAdapter()) return e;
  }
  if (!started.refusedCause.empty())
    report("ядро отвергло настройки сервиса — запущено с настройками по умолчанию",
           base::Json{{"channel", node.Tag}, {"error", started.refusedCause}});
  return {};
}

CoreRunner::Launch App::launchCore(const chans::Node& node, Tuning tuning) {
  CoreDocument doc = document(node, tuning);
  CoreRunner::Launch launched = core_.launch(doc);
  if (!launched.err && doc.tun) launched.err = finishAdapter();
  return launched;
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
    uplink = conn_.tunUplink;
  }
  jlog("адаптер %s настроен, ядро выходит через %s", kAdapterName, uplink);
  return {};
}

void App::watchExit(const std::shared_ptr<platform::Process>& p, const std::string& tag, const base::Error& result) {
  CoreRunner::Exit exit;
  bool wasConnected = false;
  {
    // After any start or stop under way: a restart that a probe began
    // before this exit was seen has replaced the core by then, and the
    // exit is told from that.
    base::MutexLock run(runMu);
    exit = core_.claimExit(p.get());
    base::MutexLock l(mu);
    jlog("ядро %s завершилось (%v), наше: %v", tag, result, exit.current || exit.endedFirst);
    wasConnected = conn_.connected();
  }
  // A core that the engine stopped is no longer current by then; only an
  // exit of the current core while connected is a crash, or that of one
  // which died before the engine, restarting it, came to stop it.
  if (!(exit.current || exit.endedFirst) || !wasConnected) return;
  jlog("ЯДРО ЗАВЕРШИЛОСЬ САМО: %v | %s", result, coreLogTail(5));
  report("ядро завершилось само", base::Json{{"channel", tag}, {"err", result.str()}, {"core_log", coreLogTail(6)}});
  // A replaced core has its successor already.
  if (exit.current) kickWatch(WatchRequest::Restart, "ядро умерло — перезапускаю", false, nullptr);
}

}  // namespace nerio::engine
