// The engine against a hostile service's server: a real `nerio --engine`
// signed in against the service double, with a stored record (key, token,
// subscription, channel list at version 5), driven through one exchange
// per case (a code check or a refresh) while its "/api/state" is polled.
// Shared by tests/stress/hostile_test and bench/hostile_figures.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "doubles/service/service_env.h"
#include "testutil/engine_proc.h"

namespace testutil {

// What the engine is asked to do while the server misbehaves.
enum class HostileStep {
  Verify,   // POST /api/login/verify after a code was asked for
  Refresh,  // POST /api/refresh: session check, channel lists, subscription
};

struct HostileCase {
  const char* name;
  nerio::doubles::Hostile mode;  // None for a wrong certificate name
  bool wrongName;                // every host shows a certificate for another name
  HostileStep step;
  std::vector<std::string> paths;  // the routes that turn hostile; none: every route
  // The scripted list's version: what the server tempts with (above the
  // stored 5), or, for OlderList, what it lowers by one.
  int listVersion;
  // Only the channel lists tempt; every other route answers what is stored.
  bool onlyLists;
  std::string error;  // the user's "error" after it, exactly
  // When the exchange ends through the client's time-outs: how long it
  // takes with the product's limits (ms); 0 when it ends otherwise.
  long productGiveUpMs;
};

// The table of cases, in the order they run.
const std::vector<HostileCase>& hostileCases();

// One exchange under a hostile server, as the polls saw it.
struct HostileExchange {
  bool answered = false;       // the route answered at all
  nerio::base::Json answer;    // its stateResp
  double tookMs = 0;           // from the request to the route's answer
  std::vector<double> pollMs;  // each "/api/state" answer's time
  int failedPolls = 0;         // polls with no 200 within the deadline
  std::string busySeen;        // a non-empty "busy" a poll saw
  long rssBeforeKb = 0;
  long rssPeakKb = 0;  // the engine's resident memory, highest seen by a poll
};

class HostileRig {
 public:
  // Starts the double and the engine (account time-outs multiplied by
  // `timeScale`), and stores the record with a first, calm refresh.
  explicit HostileRig(double timeScale);
  ~HostileRig();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Runs one case: the double scripted and turned hostile, the step taken
  // while "/api/state" is polled every `pollEvery`, each poll given
  // `pollDeadline`; the double calm again afterwards.
  HostileExchange run(const HostileCase& c, std::chrono::milliseconds pollEvery,
                      std::chrono::milliseconds pollDeadline);

  // The members of "state.json" that the account fills (all but the time
  // of the last sync), as stored by the first refresh and as they are now.
  const nerio::base::Json& storedRecord() const { return stored_; }
  nerio::base::Json recordNow() const;
  // The number of servers stored.
  size_t storedServers() const;
  // The double's server answers what would change the record (another
  // key, a newer list, other servers); a calm refresh takes it.
  void scriptTempting();

  nerio::doubles::ServiceEnv& env() { return *env_; }
  int port() const { return port_; }
  EngineProcess& engine() { return *engine_; }
  double timeScale() const { return timeScale_; }

 private:
  void scriptStored();
  std::string signedList(int version, bool tempting) const;

  double timeScale_;
  std::string error_;
  std::unique_ptr<nerio::doubles::ServiceEnv> env_;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<StubBin> bin_;
  std::unique_ptr<EngineProcess> engine_;
  int port_ = 0;
  nerio::base::Json stored_;
};

}  // namespace testutil
