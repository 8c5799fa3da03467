/*
 * Builds and tears down the engine, fills its record from disk and copies its status out under one
 * hold of `mu`, so the fields of a Status belong to the same moment. Teardown signals the watch
 * loop first, then stops the core, then waits for background tasks and exit watchers, which may
 * still use the engine's members.
 */
#include "engine/app.h"

#include "engine/journal.h"
#include "platform/env.h"

namespace nerio::engine {

// `dir_` is declared before `core_`, so it copies `dir` before the move empties it; `record_`
// therefore takes `dir_`.
App::App(std::string dir, std::string xrayPath, bool asService, Env& env)
    : env_(env),
      clock_(env.clock()),
      dir_(dir),
      asService_(asService),
      core_(CorePlace{std::move(dir), std::move(xrayPath), env.portOffset()},
            [this](const std::shared_ptr<platform::Process>& p, const std::string& tag, const base::Error& result) {
              watchExit(p, tag, result);
            }),
      record_(dir_) {}

App::~App() {
  {
    base::MutexLock run(runMu);
    {
      base::MutexLock l(mu);
      // The watch loop and the observer end with their stop signal.
      conn_.stopWatch();
    }
    core_.stop();
  }
  // Both locks are released by now: a task that needs `runMu` or `mu` to finish would otherwise
  // never end.
  tasks_.wait();
  // A task may have started a core before it ended; its exit watcher reads
  // the engine's data, which must outlive it.
  core_.stop();
  core_.waitForExits();
}

Status App::status() {
  base::MutexLock l(mu);
  Status s;
  s.phase = conn_.phase();
  s.generation = conn_.generation();
  s.action = conn_.action();
  s.busy = conn_.busy();
  s.note = page_.note;
  s.lastErr = page_.lastErr;
  s.pendingLogin = page_.pendingLogin;
  s.quitAsked = page_.quitAsked;
  s.uiSeen = page_.uiSeen;
  s.useTun = conn_.useTun;
  s.failoverName = conn_.failoverName;
  s.watched = conn_.watched();
  return s;
}

uint64_t App::connectedForTesting(std::shared_ptr<WatchQueue> queue) {
  base::MutexLock l(mu);
  conn_.up(false);
  conn_.watch(std::make_shared<base::Signal>(), std::move(queue));
  return conn_.generation();
}

void App::throughAdapterForTesting(bool useTun) {
  base::MutexLock l(mu);
  conn_.useTun = useTun;
  conn_.up(true);
}

void App::pendingLoginForTesting(std::string login) {
  base::MutexLock l(mu);
  page_.pendingLogin = std::move(login);
}

void App::load() {
  // Read before `mu` is taken, so nobody waits for the disk under the lock.
  State s = loadState(dir_);
  {
    base::MutexLock l(mu);
    record_.state() = std::move(s);
  }
  platform::releaseFreeMemory();
}

}  // namespace nerio::engine
