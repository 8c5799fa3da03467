// ParseVless on arbitrary bytes: it never crashes, an accepted link always
// yields a usable node, a rejected one an empty node, white space around a
// link changes nothing, and a node survives its JSON form.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "chans/channels.h"
#include "check.h"

using nerio::chans::Node;
using nerio::fuzz::check;

namespace {

bool ascii(const Node& n) {
  for (const std::string* s : {&n.Tag, &n.Host, &n.UUID, &n.Net, &n.Path, &n.SNI, &n.Security, &n.PBK, &n.SID,
                               &n.Mode, &n.Flow})
    for (unsigned char c : *s)
      if (c >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  Node n;
  n.Tag = "stale";
  bool ok = nerio::chans::ParseVless(link, n);

  Node padded;
  check(nerio::chans::ParseVless(" \t" + std::string(link) + "\r\n", padded) == ok);
  check(padded == n);

  if (!ok) {
    check(n == Node{});
    return 0;
  }
  check(!n.Host.empty());
  check(!n.UUID.empty());
  check(!n.Tag.empty());
  check(!n.Net.empty());
  check(n.ALPN.empty());
  check(n.Port >= 0);
  check(!(n.Security == "reality" && n.PBK.empty()));

  Node back;
  auto j = nerio::base::parseOrderedJson(nerio::base::dumpJson(nerio::chans::nodeToJson(n)));
  check(nerio::chans::nodeFromJson(j, back));
  check(back.Port == n.Port);
  if (ascii(n)) check(back == n);
  return 0;
}
