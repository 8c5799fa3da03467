/*
 * Applies the withdrawn-address table of the current settings to node lists, and turns the
 * built-in link templates into nodes. Hosts are compared as exact text.
 */
#include "base/settings.h"
#include "base/strings.h"
#include "chans/channels.h"

namespace nerio::chans {

bool isRetired(const std::string& host) { return base::settings().retiredHosts.count(host) > 0; }

std::vector<Node> DropRetired(std::vector<Node> nodes) {
  const auto& retired = base::settings().retiredHosts;
  std::erase_if(nodes, [&](const Node& n) { return retired.count(n.Host) > 0; });
  return nodes;
}

std::vector<Node> BuiltinNodes(const std::string& key) {
  std::vector<Node> out;
  for (const auto& tmpl : base::settings().builtinLinks) {
    Node n;
    if (!ParseVless(base::replaceAll(tmpl, "__KEY__", key), n)) continue;
    if (isRetired(n.Host)) continue;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace nerio::chans
