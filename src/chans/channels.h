// VLESS share links, the built-in servers and the withdrawn addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nerio::chans {

// One proxy server. Every field is always serialised, under the keys of the
// state file's "sub" and "nodes" arrays.
struct Node {
  std::string Tag;
  std::string Host;
  int64_t Port = 0;
  std::string UUID;
  std::string Net;
  std::string Path;
  std::string SNI;
  std::string Security;
  std::string PBK;
  std::string SID;
  std::string Mode;
  std::string ALPN;
  std::string Flow;

  bool operator==(const Node&) const = default;
};

// JSON form with the keys in declaration order.
base::OrderedJson nodeToJson(const Node& n);
// Reads a node from a decoded JSON object; members of the wrong type read
// as empty. False when `j` is not an object.
bool nodeFromJson(const base::OrderedJson& j, Node& out);

// Parses one share link. On rejection returns false and leaves `out` empty.
bool ParseVless(std::string_view link, Node& out);

// The built-in servers for an access key, in table order, without the
// withdrawn ones.
std::vector<Node> BuiltinNodes(const std::string& key);

// Whether a host is in the table of withdrawn server addresses.
bool isRetired(const std::string& host);

// The list without the nodes whose host is withdrawn, the others in order.
std::vector<Node> DropRetired(std::vector<Node> nodes);

}  // namespace nerio::chans
