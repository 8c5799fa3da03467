// One core process at a time in one place: its executable, its document,
// its start and the wait for its ports, its exit, its stop. The engine runs
// its own core with one; the return from reserve runs each trial core with
// another, in a folder and on ports of its own.
//
// Starts and stops are made one at a time: the owner serializes them (the
// engine under its core runner lock `App::runMu`, a trial on the watch
// loop's thread). The runner's own lock guards only the process handle and
// its memories; it is a leaf, taken under any other.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acct/remote.h"
#include "base/error.h"
#include "base/mutex.h"
#include "engine/core_document.h"
#include "engine/tasks.h"
#include "platform/files.h"
#include "platform/process.h"

namespace nerio::engine {

class CoreRunner {
 public:
  // Told of the exit of every core this runner started, on its exit
  // watcher's thread, once the process has ended: `result` is its exit
  // result. The handler asks claimExit whether the exit was planned.
  using ExitHandler = std::function<void(const std::shared_ptr<platform::Process>& p, const std::string& tag,
                                         const base::Error& result)>;

  // With no handler an exit is only journalled (a trial core's).
  explicit CoreRunner(CorePlace place, ExitHandler onExit = nullptr);
  CoreRunner(const CoreRunner&) = delete;
  CoreRunner& operator=(const CoreRunner&) = delete;
  // Stops the core and waits for the exit watchers.
  ~CoreRunner();

  const CorePlace& place() const { return place_; }

  // ---- The executable ----
  // A file smaller than this is a stub or a broken download, not the core.
  static constexpr int64_t kMinCoreBytes = 1'000'000;
  // Whether it is there (larger than any stub).
  bool haveCore() const;
  // Whether it may run. One beside the program came with the installation.
  // One in the data folder, where somebody else may have put a file (and
  // the service runs it with the system's rights), only when its SHA-256
  // is the known digest of the core; a file checked before and unchanged
  // since (the same stamp) is not read again.
  bool trusted() EXCLUDES(trustMu_);
  // A file just downloaded into the core's place whose digest matched.
  void trust(const platform::FileStamp& stamp) EXCLUDES(trustMu_);

  // ---- Starts and stops ----
  // One start of the core for `doc`, as start makes it: the running core
  // is stopped first, the document written, the core started, and the call
  // returns once every inbound listens; else the error (the Russian
  // reason) and the core's output, the document's ids hidden. A core that
  // failed is left running: the next start or stop ends it.
  struct Launch {
    base::Error err;
    std::string output;
  };
  Launch launch(const CoreDocument& doc) EXCLUDES(mu_);

  // The document a start writes for a tuning.
  using DocumentFor = std::function<CoreDocument(Tuning)>;
  // A start of the core for the document `documentFor` gives: the
  // executable must be there and trusted. When the core refuses the
  // document written with the service's tuning (its configuration reader
  // fails, not a taken port or missing data files), it starts once more
  // with the default tuning, and later starts with the same tuning go
  // straight to the defaults.
  struct Start {
    base::Error err;
    // Not empty when the core refused the service's tuning and now runs
    // with the defaults: what it said, for the report.
    std::string refusedCause;
  };
  Start start(const DocumentFor& documentFor) EXCLUDES(mu_);

  // Stops the current core, if any, and waits (at most about 1 s) until
  // the process is gone: its ports are free then.
  void stop() EXCLUDES(mu_);
  // The running core; none when stopped.
  std::shared_ptr<platform::Process> process() EXCLUDES(mu_);
  // How an exit came, asked once by the exit handler: `current` when `p` was
  // the running core (it is forgotten now), `endedFirst` when it had ended
  // by itself before a stop came to it (a probe noticed the death first and
  // the core was restarted).
  struct Exit {
    bool current = false;
    bool endedFirst = false;
  };
  Exit claimExit(const platform::Process* p) EXCLUDES(mu_);
  // Waits for the exit watchers of every core started so far.
  void waitForExits() { watchers_.wait(); }

  // The last `n` lines of the core's log joined by " | ", at most 1500 bytes.
  std::string logTail(int n) const;

 private:
  const CorePlace place_;
  const ExitHandler onExit_;

  base::Mutex mu_;
  std::shared_ptr<platform::Process> cmd_ GUARDED_BY(mu_);
  // Cores that had already ended by themselves when a stop came to them:
  // their exit watchers still count the exit as a crash.
  std::vector<const platform::Process*> endedBeforeStop_ GUARDED_BY(mu_);
  // The tuning the core refused at a start that then went on with the
  // defaults: while the tuning stays the same, starts take the defaults
  // at once.
  std::optional<acct::Remote> refused_ GUARDED_BY(mu_);

  base::Mutex trustMu_;
  platform::FileStamp checked_ GUARDED_BY(trustMu_);  // the executable whose digest matched last

  // Last: destroyed first, so that no watcher outlives what it reads.
  Tasks watchers_;
};

}  // namespace nerio::engine
