// Key activation and the bounded sync it waits for.
#include <thread>

#include "base/strings.h"
#include "engine/app.h"
#include "engine/journal.h"

namespace nerio::engine {

base::Error App::activate(const std::string& key) {
  {
    base::MutexLock l(mu);
    State& s = record_.state();
    // Sub goes only when the key changes; activating the same key again keeps it.
    if (key != s.Key) s.Sub.clear();
    s.Key = key;
    s.Rejected = false;
    s.Selected = 0;
    recompose();
    save();
  }
  syncWithin(std::chrono::seconds(8));
  // Tried even when the sync ran out of time.
  if (base::Error e = connect()) return base::Error::make(base::format("Вход выполнен, но подключиться не удалось: %v", e));
  return {};
}

void App::syncWithin(base::Duration limit) {
  // Shared with the task, because a sync slower than `limit` goes on after this returns and still
  // has to close the signal.
  auto done = std::make_shared<base::Signal>();
  spawn("sync", [this, done] {
    struct Raise {
      std::shared_ptr<base::Signal> s;
      ~Raise() { s->close(); }
    } raise{done};
    sync();
  });
  clock_.wait(*done, limit);
}

}  // namespace nerio::engine

