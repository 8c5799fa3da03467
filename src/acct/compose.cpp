/*
 * Merges the subscription and the channel list's templates into one server list. Compose keeps the
 * first node seen for a host and port, and turns to the built-in nodes only when the list is still
 * empty. IsReserve then picks the nodes that move to the end, with the order inside both groups
 * kept.
 */
#include <algorithm>
#include <unordered_set>

#include "acct/channels.h"
#include "base/strings.h"

namespace nerio::acct {

bool IsReserve(const std::string& tag, const std::vector<std::string>& reserve) {
  for (const auto& r : reserve) {
    if (r.empty()) continue;
    if (tag == r) return true;
    // For "RU-WL", "DE-RU-WL" matches and "XRU-WL" does not. The size test ensures there is a
    // character before the suffix.
    if (tag.size() > r.size() && base::endsWith(tag, r) && tag[tag.size() - r.size() - 1] == '-') return true;
  }
  return false;
}

std::vector<chans::Node> Compose(const std::vector<chans::Node>& sub, const std::optional<Channels>& channels,
                                 const std::string& key) {
  std::vector<chans::Node> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const chans::Node& n) {
    if (seen.insert(n.Host + ":" + std::to_string(n.Port)).second) out.push_back(n);
  };
  for (const auto& n : sub) add(n);
  std::vector<std::string> reserve = {"RU-WL"};
  if (channels) {
    reserve = channels->Reserve;
    for (const auto& t : channels->Templates) {
      chans::Node n;
      if (chans::ParseVless(base::replaceAll(t, "__KEY__", key), n)) add(n);
    }
  }
  if (out.empty())
    for (const auto& n : chans::BuiltinNodes(key)) add(n);
  out = chans::DropRetired(std::move(out));
  std::stable_partition(out.begin(), out.end(), [&](const chans::Node& n) { return !IsReserve(n.Tag, reserve); });
  return out;
}

}  // namespace nerio::acct
