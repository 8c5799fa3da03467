// The order in which a connect tries the servers, and the rules behind it:
// the server used last, a quick connect-time measurement, the clearly
// fastest server seen on this network, reserve servers last, and the server
// that last worked on this network first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "chans/channels.h"
#include "engine/state.h"

namespace nerio::engine {

// Opens a TCP connection to every node at once, all within `timeout`.
// Returns one time per node, in order: the time the connection took, or
// -1 ns when it failed or did not come within `timeout`. Call without the
// engine mutex.
std::vector<base::Duration> measure(const std::vector<chans::Node>& nodes, base::Duration timeout);

// The rules of the order, each on its own. `order` holds node indices.

// Every index of `n` nodes once, from `selected` round the list; from 0 when
// `selected` is out of range.
std::vector<int> circularOrder(int n, int64_t selected);
// Nodes with a positive time first, the shorter first; the others keep
// their relative order, and so do equal times. Nothing moves when no time is
// positive. `times` holds one entry per node index.
void sortByLatency(std::vector<int>& order, const std::vector<base::Duration>& times);
// Moves to the front the node with the highest rate recorded on this network
// within the last 72 hours, when the front node has no rate or a rate at
// most two thirds of it.
void fastestFirst(std::vector<int>& order, const std::vector<chans::Node>& nodes,
                  const std::map<std::string, Observed>& observed, const std::string& fingerprint, int64_t nowUnix);
// Reserve servers after all others, both groups in their order.
void reserveLast(std::vector<int>& order, const std::vector<chans::Node>& nodes,
                 const std::vector<std::string>& reserve);
// Moves to the front the server that last worked on this network, when it
// did so less than `hours` hours ago; `hours` 0 switches the rule off.
void lastGoodFirst(std::vector<int>& order, const std::vector<chans::Node>& nodes,
                   const std::map<std::string, GoodHere>& goodHere, const std::string& fingerprint, int64_t hours,
                   int64_t nowUnix);

}  // namespace nerio::engine
