// Connecting and disconnecting.
#include "acct/remote.h"
#include "base/format.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/env.h"
#include "engine/journal.h"
#include "engine/order.h"
#include "engine/probe.h"
#include "engine/sysproxy.h"

namespace nerio::engine {

bool App::disconnectLocked() {
  jlog("отключение (connected=%v)", conn_.connected());
  if (conn_.connected()) {
    const chans::Node* sel = record_.selected();
    report("отключено", base::Json{{"channel", sel ? sel->Tag : std::string()}});
  }
  // Also when this run never set one: a proxy left on would cut the
  // user's programs off.
  return conn_.down();
}

void App::disconnect() {
  base::MutexLock run(runMu);
  bool clearProxy = false;
  {
    base::MutexLock l(mu);
    clearProxy = disconnectLocked();
  }
  if (clearProxy) env_.clearSystemProxy();
  stopXray();
}

const base::Error errCanceled = base::Error::make("отменено");

namespace {
// The core accepts on its port before its outbound is ready to carry.
constexpr auto kProbeSettle = std::chrono::milliseconds(900);
constexpr auto kProbeTimeout = std::chrono::seconds(6);
constexpr auto kLastPassPause = std::chrono::seconds(3);
constexpr auto kAdapterCheck = std::chrono::seconds(8);
constexpr size_t kAltPortNodes = 3;

std::string proxyAddress() { return base::format("127.0.0.1:%d", kHttpPort); }
}  // namespace

App::Attempt App::attempt(const chans::Node& node, uint64_t g, base::Error& last) {
  {
    base::MutexLock run(runMu);
    {
      base::MutexLock l(mu);
      if (conn_.generation() != g) return Attempt::Cancelled;
      conn_.trying(base::format("Подключаемся… (%s)", base::displayTag(node.Tag)));
    }
    if (base::Error e = startXray(node)) {
      last = e;
      return Attempt::Failed;
    }
  }
  clock_.sleep(kProbeSettle);
  if (!probeMain(node, kProbeTimeout)) {
    last = base::Error::make(base::format("канал %s подключился, но трафик не идёт", node.Tag));
    return Attempt::Failed;
  }
  base::MutexLock l(mu);
  return conn_.generation() == g ? Attempt::Running : Attempt::Cancelled;
}

base::Result<std::string> App::tryOrder(const std::vector<int>& order, int skip, uint64_t g) {
  std::vector<chans::Node> nodes;
  {
    base::MutexLock l(mu);
    nodes = record_.state().Nodes;
  }
  if (nodes.empty()) return {"", base::Error::make("нет ни одного канала — обновите серверы в меню")};
  const int n = static_cast<int>(nodes.size());
  std::vector<int> fresh, bad;
  for (int i : order) {
    if (i < 0 || i >= n || (n > 1 && i == skip)) continue;
    // A server without a name could not be found again once the lock is
    // let go.
    if (nodes[static_cast<size_t>(i)].Tag.empty()) continue;
    (isBad(nodes[static_cast<size_t>(i)].Tag) ? bad : fresh).push_back(i);
  }
  std::vector<int> cands = std::move(fresh);
  cands.insert(cands.end(), bad.begin(), bad.end());

  base::Error last;
  for (int i : cands) {
    const chans::Node& node = nodes[static_cast<size_t>(i)];
    Attempt a = attempt(node, g, last);
    if (a == Attempt::Cancelled) return {"", errCanceled};
    if (a == Attempt::Running) return {node.Tag, {}};
  }

  // Blocked ports are common; the same server often still answers on
  // another of its ports.
  acct::Remote remote;
  {
    base::MutexLock l(mu);
    remote = remoteLocked();
  }
  size_t triedNodes = 0;
  for (int i : cands) {
    if (triedNodes >= kAltPortNodes) break;
    const chans::Node& node = nodes[static_cast<size_t>(i)];
    if (node.Security.empty()) continue;
    for (int64_t port : remote.altPorts) {
      if (port == node.Port) continue;
      chans::Node alt = node;
      alt.Port = port;
      Attempt a = attempt(alt, g, last);
      if (a == Attempt::Cancelled) return {"", errCanceled};
      if (a == Attempt::Failed) continue;
      {
        base::MutexLock l(mu);
        State& s = record_.state();
        if (std::optional<size_t> at = indexOf(s.Nodes, node.Tag)) s.Nodes[*at].Port = port;
      }
      report("канал ожил на запасном порту", base::Json{{"channel", node.Tag}, {"port", port}});
      return {node.Tag, {}};
    }
    ++triedNodes;
  }
  {
    // The last attempt may have failed only because a disconnect stopped
    // its core under it.
    base::MutexLock l(mu);
    if (conn_.generation() != g) return {"", errCanceled};
  }
  if (!last) last = base::Error::make("ни один канал не подошёл");
  return {"", last};
}

base::Result<std::string> App::tryNodes(int start, int skip, uint64_t g) {
  int n = 0;
  {
    base::MutexLock l(mu);
    n = static_cast<int>(record_.state().Nodes.size());
  }
  std::vector<int> order;
  if (n > 0) {
    int s = ((start % n) + n) % n;
    for (int k = 0; k < n; ++k) order.push_back((s + k) % n);
  }
  return tryOrder(order, skip, g);
}

base::Error App::connect() {
  uint64_t g = 0;
  bool tun = false;
  bool anyServer = false;
  {
    base::MutexLock l(mu);
    State& s = record_.state();
    if (s.Nodes.empty() && !s.Key.empty()) recompose();
    g = conn_.generation();
    anyServer = !s.Nodes.empty();
  }
  // On a fresh computer the core is downloaded first, which can take
  // minutes on a slow line: without the lock, so that the window keeps
  // answering, and a disconnect meanwhile ends the download.
  if (anyServer) {
    if (base::Error e = ensureCore([this, g] {
          base::MutexLock l(mu);
          return conn_.generation() != g;
        })) {
      if (e == errCanceled) return {};
      jlog("ядро: %v", e);
      report("не удалось подключиться", base::Json{{"error", e.str()}});
      return e;
    }
  }
  {
    base::MutexLock l(mu);
    if (conn_.generation() != g) return {};
    conn_.useTun = !record_.state().TunOff && canTun(env_, xrayPath());
    conn_.adapterDown();
    tun = conn_.useTun;
  }
  std::vector<int> order = orderForConnect(true);
  base::Result<std::string> r = tryOrder(order, -1, g);
  if (r.err && r.err != errCanceled && tun) {
    report("режим «весь компьютер» не включился", base::Json{{"error", r.err.str()}});
    {
      base::MutexLock l(mu);
      conn_.useTun = false;
    }
    r = tryOrder(order, -1, g);
  }
  if (r.err && r.err != errCanceled) {
    clock_.sleep(kLastPassPause);
    r = tryOrder(orderForConnect(false), -1, g);
  }

  chans::Node node;
  {
    base::MutexLock run(runMu);
    base::MutexLock l(mu);
    if (conn_.generation() != g || r.err == errCanceled) {
      l.unlock();
      stopXray();
      return {};
    }
    // A sync may have rebuilt the list meanwhile: the server is found again
    // by its tag, and one no longer listed is not selected.
    State& s = record_.state();
    std::optional<size_t> at;
    if (!r.err) at = indexOf(s.Nodes, r.val);
    if (!r.err && !at) r = {"", base::Error::make("ни один канал не подошёл")};
    if (r.err) {
      conn_.failed();
      l.unlock();
      stopXray();
      report("не удалось подключиться", base::Json{{"error", r.err.str()}});
      return r.err;
    }
    s.Selected = static_cast<int64_t>(*at);
    save();
    node = s.Nodes[*at];
    tun = conn_.useTun;
  }

  if (tun && !env_.directWorks(kAdapterCheck)) {
    report("режим «весь компьютер»: канал жив, а через адаптер не идёт", base::Json{{"channel", node.Tag}});
    base::MutexLock run(runMu);
    bool current = false;
    {
      base::MutexLock l(mu);
      current = conn_.generation() == g;
      if (current) conn_.useTun = false;
    }
    if (!current) {
      stopXray();
      return {};
    }
    tun = false;
    if (base::Error e = startXray(node)) {
      // No later step would stop a core that never opened its port.
      stopXray();
      return e;
    }
  }

  const std::string fingerprint = netFingerprint(env_);
  // The commit and the system proxy under the core runner: a disconnect
  // that comes meanwhile waits, and then undoes both.
  base::MutexLock run(runMu);
  {
    base::MutexLock l(mu);
    if (conn_.generation() != g) {
      l.unlock();
      stopXray();
      return {};
    }
    if (tun) page_.note = "Весь компьютер через Nerio";
    conn_.up(tun);
    startWatch(fingerprint);
    jlog("ПОДКЛЮЧЕНО: %s tun=%v", node.Tag, tun);
  }
  if (!tun) env_.setSystemProxy(proxyAddress());
  report("подключено", base::Json{{"channel", node.Tag}});
  std::string tag = node.Tag;
  spawn("rememberGood", [this, tag] { rememberGood(tag); });
  return {};
}

base::Error App::toProxyMode(const chans::Node& node) {
  {
    base::MutexLock l(mu);
    conn_.useTun = false;
  }
  if (base::Error e = startXray(node)) return e;
  {
    base::MutexLock l(mu);
    conn_.adapterDown();
    page_.note = "Работаем через системный прокси";
  }
  env_.setSystemProxy(proxyAddress());
  return {};
}

}  // namespace nerio::engine
