// Connecting and disconnecting.
#include "base/strings.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "engine/sysproxy.h"

namespace nerio::engine {

void App::disconnectLocked() {
  jlog("отключение (connected=%v)", connected);
  if (connected) {
    std::string tag;
    if (state.Selected >= 0 && state.Selected < static_cast<int64_t>(state.Nodes.size()))
      tag = state.Nodes[static_cast<size_t>(state.Selected)].Tag;
    report("отключено", base::Json{{"channel", tag}});
  }
  ++gen;
  if (watchStop) {
    watchStop->close();
    watchStop.reset();
  }
  // Also when this run never set one: a proxy left on would cut the
  // user's programs off.
  if (!tunUp) clearSystemProxy();
  kick.reset();
  stopXray();
  connected = false;
  tunUp = false;
}

void App::kickWatch(const std::string& kind, const std::string& event, bool markBad, const base::Json& extra) {
  std::shared_ptr<base::Mailbox<KickReq>> q;
  {
    base::MutexLock l(mu);
    q = kick;
  }
  if (!q) return;
  q->tryPut(KickReq{kind, event, markBad, extra});
}

}  // namespace nerio::engine

namespace nerio::engine {

base::Error App::connect() {
  return base::Error::New("подключение ещё не готово в этой сборке");
}

}  // namespace nerio::engine
