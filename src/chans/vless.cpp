#include "chans/channels.h"

namespace nerio::chans {

// Replaced by the full parser.
bool ParseVless(std::string_view, Node& out) {
  out = Node{};
  return false;
}

}  // namespace nerio::chans
