/*
 * Converts a Node to and from its JSON object. Both directions spell out the same thirteen keys,
 * so a new field has to be added to each of them.
 */
#include "chans/channels.h"

namespace nerio::chans {

base::OrderedJson nodeToJson(const Node& n) {
  base::OrderedJson j = base::OrderedJson::object();
  j["tag"] = n.Tag;
  j["host"] = n.Host;
  j["port"] = n.Port;
  j["uuid"] = n.UUID;
  j["net"] = n.Net;
  j["path"] = n.Path;
  j["sni"] = n.SNI;
  j["security"] = n.Security;
  j["pbk"] = n.PBK;
  j["sid"] = n.SID;
  j["mode"] = n.Mode;
  j["alpn"] = n.ALPN;
  j["flow"] = n.Flow;
  return j;
}

namespace {
// Leaves out as it is when the key is missing or not a string; nodeFromJson has emptied it before.
void text(const base::OrderedJson& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}
}  // namespace

bool nodeFromJson(const base::OrderedJson& j, Node& out) {
  // Cleared before the type check, so a reused node keeps nothing old even on false.
  out = Node{};
  if (!j.is_object()) return false;
  text(j, "tag", out.Tag);
  text(j, "host", out.Host);
  // An unsigned value above INT64_MAX would turn negative in the conversion, so it leaves Port at
  // 0, as do 443.5 and "443".
  if (auto it = j.find("port"); it != j.end() && it->is_number_integer() &&
                                  !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
    out.Port = it->get<int64_t>();
  text(j, "uuid", out.UUID);
  text(j, "net", out.Net);
  text(j, "path", out.Path);
  text(j, "sni", out.SNI);
  text(j, "security", out.Security);
  text(j, "pbk", out.PBK);
  text(j, "sid", out.SID);
  text(j, "mode", out.Mode);
  text(j, "alpn", out.ALPN);
  text(j, "flow", out.Flow);
  return true;
}

}  // namespace nerio::chans
