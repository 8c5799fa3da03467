// The connection as the engine keeps it under its lock: where it stands,
// its generation, the one action that holds the engine with the text the
// page shows for it, the mode the core is started in, and the watch loop's
// stop signal and request queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/signal.h"

namespace nerio::engine {

// What the watch loop is asked to do.
enum class WatchRequest {
  Restart,  // restart the core on the same server
  Switch,   // leave the server for another one
  Reserve,  // look for a main server to return to from a reserve server
};

// The request's name in the journal.
const char* requestName(WatchRequest r);

// A request to the watch loop.
struct KickReq {
  WatchRequest kind = WatchRequest::Switch;
  std::string event;  // the reason; also the report's event
  bool markBad = false;
  base::Json extra;  // extra report keys (an object, or null)
};

using WatchQueue = base::Mailbox<KickReq>;

// The one action that holds the engine: a user's (through the page), the
// automatic connect after a start, or the watch loop's switch. While one
// runs a second user action is answered and dropped, and the watch loop
// and the observer stand aside. What the page shows meanwhile is a text of
// its own, kept apart.
enum class Action {
  None,
  SendCode,   // a one-time code is asked for
  CheckCode,  // the code is checked (and the engine connects)
  CheckKey,   // an access key is checked (and the engine connects)
  Connect,    // a connect, the user's or the automatic one
  Refresh,    // the server list is refreshed
  Switch,     // the watch loop leaves a server for another one
};

// Where the connection stands.
enum class Phase {
  Down,     // no channel (a connect may be trying servers meanwhile)
  Proxy,    // the channel is up and the system proxy points at the core
  Adapter,  // the channel is up and the whole computer goes through the adapter
};

class Connection {
 public:
  // ---- Phase and generation ----
  Phase phase() const { return phase_; }
  bool connected() const { return phase_ != Phase::Down; }
  bool throughAdapter() const { return phase_ == Phase::Adapter; }
  // Moves on with every disconnect: work begun in an older generation
  // drops its result.
  uint64_t generation() const { return gen_; }

  // A connect has found its server: the channel is up, through the adapter
  // or through the system proxy.
  void up(bool throughAdapter) { phase_ = throughAdapter ? Phase::Adapter : Phase::Proxy; }
  // The adapter is given up for the system proxy (a connect that begins
  // again, or the watch loop's move to the system proxy); a connection
  // that is up stays up.
  void adapterDown() {
    if (phase_ == Phase::Adapter) phase_ = Phase::Proxy;
  }
  // A connect that found no server.
  void failed() { phase_ = Phase::Down; }
  // A disconnect: the next generation, the watch loop told to end, the
  // channel down. True when the system proxy must be switched off (always
  // but when the adapter carried the connection: a proxy left on would
  // cut the user's programs off).
  bool down();

  // ---- The action and the page's text for it ----
  // Takes the engine for `a`, the page showing `text`; false (and nothing
  // changed) while another action holds it.
  bool begin(Action a, std::string text);
  // Lets the engine go: no action, no text.
  void end();
  Action action() const { return action_; }
  bool idle() const { return action_ == Action::None; }
  // The page's text of the action under way; "" when none.
  const std::string& busy() const { return busy_; }
  // The current action's connect sequence tries a server, which `text`
  // names.
  void trying(std::string text) {
    busy_ = std::move(text);
    trying_ = true;
  }
  // Whether a connect is under way in the current action (the user's or
  // the automatic connect, or any action once it tries servers): a
  // disconnect then shows "Отключаемся…" until the action ends.
  bool connectUnderWay() const { return action_ == Action::Connect || trying_; }
  // A disconnect during a connect: the page says so until the action ends.
  void disconnecting() { busy_ = "Отключаемся…"; }

  // ---- The watch loop of the connection ----
  // A new watch loop: the previous one's stop signal is closed.
  void watch(std::shared_ptr<base::Signal> stop, std::shared_ptr<WatchQueue> queue);
  // The queue requests are posted to; none while disconnected.
  std::shared_ptr<WatchQueue> queue() const { return queue_; }
  bool watched() const { return stop_ && queue_; }
  // Closes the stop signal (the engine ends).
  void stopWatch();

  // ---- The core's mode and document ----
  // The core's next start is written for whole-computer mode.
  bool useTun = false;
  // The interface that carried the default route when the core last
  // started in whole-computer mode: the core's own connections leave
  // through it, never through the adapter.
  std::string tunUplink;
  // The failover partner in the current core document; "" when none.
  std::string failoverName;

 private:
  Phase phase_ = Phase::Down;
  uint64_t gen_ = 0;
  Action action_ = Action::None;
  std::string busy_;
  // A connect sequence of the current action has begun trying servers (its
  // text then names the server tried).
  bool trying_ = false;
  std::shared_ptr<base::Signal> stop_;
  std::shared_ptr<WatchQueue> queue_;
};

}  // namespace nerio::engine
