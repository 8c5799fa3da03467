#include "engine/selftest.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "acct/remote.h"
#include "base/format.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/strings.h"
#include "engine/adapter.h"
#include "engine/app.h"
#include "engine/core_document.h"
#include "engine/filename.h"
#include "engine/probe.h"
#include "platform/adapter.h"
#include "platform/dial.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"

namespace nerio::engine {

namespace {

constexpr auto kCoreSettle = std::chrono::seconds(5);
constexpr auto kAfterStop = std::chrono::seconds(3);
// The adapter is already there when the set-up begins.
constexpr auto kAdapterSetUpWithin = std::chrono::seconds(1);

bool adapterPresent() {
  for (const auto& i : platform::interfaces())
    if (i.name == kAdapterName) return true;
  return false;
}

// The server of every phase: it is never reached, as the phase's outbound
// replaces the one made for it.
chans::Node dummyNode() {
  chans::Node n;
  n.Tag = "TEST";
  n.Host = "192.0.2.1";
  n.Port = 443;
  n.UUID = "11111111-2222-3333-4444-555555555555";
  n.Net = "xhttp";
  n.Path = "/x";
  n.SNI = "example.com";
  return n;
}

std::string errText(const base::Error& e) { return e ? e.str() : "<nil>"; }

std::string hostOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.rfind(':') == std::string::npos ? rest.size() : rest.rfind(':'));
}

class Run {
 public:
  Run(const std::string& dir, const std::string& corePath, Env& env, const SelftestPrint& print)
      : dir_(dir), core_(corePath), env_(env), print_(print) {}

  int all() {
    const base::Settings& cfg = base::settings();
    print(base::format("версия %s\n", kVersion));
    bool ok = check("права администратора", env_.isAdmin(), "");
    ok = check("режим TUN доступен (права + wintun.dll)", canTun(env_, core_), "") && ok;
    ok = check("интернет до старта", getOK(cfg.connectivityURL, std::chrono::seconds(10)), "") && ok;
    for (const char* phase : {"freedom", "blackhole"}) {
      std::optional<bool> held = runPhase(phase);
      if (!held) return 1;
      ok = *held && ok;
    }
    print(ok ? "ИТОГ: ВСЁ ХОРОШО\n" : "ИТОГ: ЕСТЬ ПРОБЛЕМЫ\n");
    return ok ? 0 : 1;
  }

 private:
  void print(const std::string& s) { print_(s); }

  bool check(const std::string& label, bool passed, const std::string& detail) {
    print(base::format("%s %s %s\n", passed ? "ДА " : "НЕТ", label, detail));
    return passed;
  }

  // Nothing when the phase could not start its core (the test ends there).
  std::optional<bool> runPhase(const std::string& phase) {
    const base::Settings& cfg = base::settings();
    std::string configPath = filename::coreConfigPath(dir_);
    // The core's own connections leave through the interface of the
    // default route, as the engine's do; without one there is nothing to
    // bind them to.
    std::string uplink = platform::defaultRouteInterface(kAdapterName).val;
    {
      // The engine's own document for a server in whole-computer mode, with
      // the built-in tuning; its first outbound is replaced below.
      CoreDocument doc;
      doc.node = dummyNode();
      doc.remote = acct::BuiltinRemote();
      doc.tun = true;
      doc.uplink = uplink;
      if (base::Error e = writeCoreDocument(CorePlace{dir_, core_, env_.portOffset()}, doc)) {
        check("конфиг", false, e.str());
        return std::nullopt;
      }
    }
    if (base::Error e = replaceFirstOutbound(configPath, phase, uplink)) {
      check("конфиг", false, e.str());
      return std::nullopt;
    }
    // The core's output is collected in a file of its own, outside the folder.
    std::string outFile = platform::joinPath(
        platform::tempDir(),
        base::format("nerio-selftest-%d.out", std::chrono::steady_clock::now().time_since_epoch().count()));
    platform::ProcessSpec coreRun;
    coreRun.exe = core_;
    coreRun.args = {"run", "-c", configPath};
    coreRun.outputFile = outFile;
    coreRun.extraEnv = {{"XRAY_LOCATION_ASSET", platform::dirName(core_)}};
    // A self-test ended by Ctrl-C leaves no core with an adapter behind.
    coreRun.endsWithUs = true;
    auto started = platform::startProcess(coreRun);
    if (started.err) {
      check("ядро запустилось", false, started.err.str());
      (void)platform::removeFile(outFile);  // best effort: the next phase writes it anew
      return std::nullopt;
    }
    env_.clock().sleep(kCoreSettle);
    // The core only makes its adapter; the rest is set up as the engine
    // does. An adapter that is there but could not be set up fails its
    // check, with the reason. Without an uplink nothing is routed into it:
    // the core's own connections would follow.
    bool present = adapterPresent();
    base::Error setUp = present && !uplink.empty() ? setUpAdapter(kAdapterSetUpWithin) : base::Error{};
    print("── фаза " + phase + "\n");
    bool ok = check("адаптер Nerio появился", present && !setUp, setUp ? setUp.str() : "");
    if (phase == "freedom") {
      ok = check("сайт за границей через адаптер", env_.directWorks(std::chrono::seconds(15)), "") && ok;
      base::Error looked = platform::lookupHost(cfg.telegramHost);
      ok = check("имена (DNS) через адаптер", !looked, errText(looked)) && ok;
      ok = check("DNS адаптера напрямую, мимо кэша Windows", tunDNSWorks(std::chrono::seconds(5)), "") && ok;
      ok = check("адрес без прокси через адаптер (проверка сторожа)", tunIPWorks(std::chrono::seconds(8)), "") && ok;
      base::Error dialed = dialAddress(cfg.telegramAddr);
      ok = check("Telegram (" + cfg.telegramAddr + ") через адаптер", !dialed, errText(dialed)) && ok;
    } else {
      ok = check("заграничное НЕ идёт мимо адаптера (утечки нет)",
                 !getOK(cfg.connectivityURL, std::chrono::seconds(8)), "") &&
           ok;
      ok = check("российское (" + hostOf(cfg.russianURL) + ") идёт напрямую",
                 getOK(cfg.russianURL, std::chrono::seconds(15)), "") &&
           ok;
    }
    started.val->kill();
    (void)started.val->wait();  // killed: its exit says nothing
    env_.clock().sleep(kAfterStop);
    ok = check("после остановки адаптер исчез", !adapterPresent(), "") && ok;
    ok = check("после остановки интернет как был", getOK(cfg.connectivityURL, std::chrono::seconds(15)), "") && ok;
    std::string out = base::trim(platform::readFile(outFile, 1 << 20).val);
    (void)platform::removeFile(outFile);  // best effort: the next phase writes it anew
    if (!out.empty())
      for (const auto& line : base::split(out, "\n")) print("   ядро: " + line + "\n");
    return ok;
  }

  // The phase's own outbound in place of the server's: "freedom" lets
  // everything out, "blackhole" drops it.
  static base::Error replaceFirstOutbound(const std::string& path, const std::string& phase,
                                          const std::string& uplink) {
    auto text = platform::readFile(path);
    if (text.err) return text.err;
    base::Json doc = base::parseJson(text.val);
    if (!doc.is_object() || !doc.contains("outbounds") || !doc["outbounds"].is_array() || doc["outbounds"].empty())
      return base::Error::make("в конфиге нет исходящих");
    doc["outbounds"][0] = base::Json{{"tag", "proxy"}, {"protocol", phase}};
    // "freedom" leaves the computer itself, so it must not loop either.
    bindToUplink(doc["outbounds"], uplink);
    // The JSON library keeps members in alphabetical order.
    return platform::writeFile(path, doc.dump(2));
  }

  static base::Error dialAddress(const std::string& hostPort) {
    size_t colon = hostPort.rfind(':');
    long long port = 0;
    if (colon == std::string::npos || !base::parseInt64(hostPort.substr(colon + 1), port))
      return base::Error::make("bad address " + hostPort);
    return platform::dialTcp(hostPort.substr(0, colon), static_cast<int>(port), std::chrono::seconds(10));
  }

  std::string dir_;
  std::string core_;
  Env& env_;
  const SelftestPrint& print_;
};

}  // namespace

int selftest(const std::string& dir, const std::string& corePath, Env& env, const SelftestPrint& print) {
  return Run(dir, corePath, env, print).all();
}

int selftest(const std::string& dir, const std::string& corePath) {
  return selftest(dir, corePath, realEnv(), [](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  });
}

}  // namespace nerio::engine
