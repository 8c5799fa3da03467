// The verified channel list and the composition of the server list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chans/channels.h"

namespace nerio::acct {

// A verified channel list.
struct Channels {
  int64_t Version = 0;
  std::vector<std::string> Templates;  // links with "__KEY__", never empty
  std::vector<std::string> Reserve;    // reserve tags
  bool TunOff = false;
  int64_t BigProbeSec = 20;
  std::string Settings;  // the payload's "settings" object as JSON text
};

// Whether a tag names a reserve server: equal to a non-empty reserve tag or
// ending in "-" and one.
bool IsReserve(const std::string& tag, const std::vector<std::string>& reserve);

// The whole server list for a key, in order of preference: the
// subscription, then the channel list's templates (or the built-in servers
// when both give nothing), without duplicates of host and port and
// without withdrawn servers, reserve servers last.
std::vector<chans::Node> Compose(const std::vector<chans::Node>& sub, const std::optional<Channels>& channels,
                                 const std::string& key);

}  // namespace nerio::acct
