// Key activation, the account sync and the local sign-out.
#include <thread>

#include "base/strings.h"
#include "engine/app.h"
#include "engine/journal.h"

namespace nerio::engine {

base::Error App::activate(const std::string& key) {
  {
    base::MutexLock l(mu);
    if (key != state.Key) state.Sub.clear();
    state.Key = key;
    state.Rejected = false;
    state.Selected = 0;
    recompose();
    save();
  }
  syncWithin(std::chrono::seconds(8));
  if (base::Error e = connect()) return base::Error::New(base::format("Вход выполнен, но подключиться не удалось: %v", e));
  return {};
}

void App::syncWithin(base::Duration limit) {
  auto done = std::make_shared<base::Signal>();
  guard("sync", [this, done] {
    struct Raise {
      std::shared_ptr<base::Signal> s;
      ~Raise() { s->close(); }
    } raise{done};
    sync();
  });
  clock.wait(*done, limit);
}

void App::sync() {
  // The service client arrives with the account work; until then a sync
  // only rebuilds the list from what is stored.
  base::MutexLock l(mu);
  if (state.Key.empty()) return;
  state.SyncedAt = base::unixSeconds(clock.now());
  recompose();
  save();
}

void App::logout(bool tellServer) {
  std::string token;
  {
    base::MutexLock l(mu);
    token = state.Token;
    disconnectLocked();
    state = State{};
    lastErr.clear();
    note.clear();
    save();
  }
  (void)tellServer;
}

}  // namespace nerio::engine

namespace nerio::engine {

void App::syncLoop() {
  for (;;) {
    int64_t syncedAt = 0;
    {
      base::MutexLock l(mu);
      syncedAt = state.SyncedAt;
    }
    // A failed sync also records its time, so it is retried in an hour,
    // not in five minutes (the user can always refresh).
    if (base::unixSeconds(clock.now()) - syncedAt > 3600) sync();
    clock.sleep(std::chrono::seconds(300));
  }
}

}  // namespace nerio::engine
