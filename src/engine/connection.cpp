/*
 * Changes the connection's state: begin and end bracket the one action, while watch and down close
 * the current loop's stop signal before letting go of it.
 */
#include "engine/connection.h"

namespace nerio::engine {

const char* requestName(WatchRequest r) {
  switch (r) {
    case WatchRequest::Restart: return "restart";
    case WatchRequest::Switch: return "switch";
    case WatchRequest::Reserve: return "reserve";
  }
  return "?";
}

bool Connection::down() {
  ++gen_;
  stopWatch();
  stop_.reset();
  queue_.reset();
  // Read before phase_ is overwritten, or the answer would be true for the adapter too.
  const bool clearProxy = phase_ != Phase::Adapter;
  phase_ = Phase::Down;
  return clearProxy;
}

bool Connection::begin(Action a, std::string text) {
  if (action_ != Action::None) return false;
  action_ = a;
  busy_ = std::move(text);
  trying_ = false;
  return true;
}

void Connection::end() {
  action_ = Action::None;
  busy_.clear();
  trying_ = false;
}

void Connection::watch(std::shared_ptr<base::Signal> stop, std::shared_ptr<WatchQueue> queue) {
  stopWatch();
  stop_ = std::move(stop);
  queue_ = std::move(queue);
}

void Connection::stopWatch() {
  // Null before the first watch and after down, when there is nothing to close.
  if (stop_) stop_->close();
}

}  // namespace nerio::engine
