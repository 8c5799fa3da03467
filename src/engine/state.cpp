/*
 * Turns the engine's record into ordered JSON and back, looks servers up by name, corrects stamps
 * that lie ahead of the clock and extracts access keys from pasted text. Decoding starts from a
 * default record and overlays each member whose type fits, so a damaged member costs only itself.
 * Encoding leaves out many members that hold their default, and decoding restores them simply by
 * not finding them. Nothing here takes a lock: whoever passes in a shared record must already hold
 * the one that guards it.
 */
#include "engine/state.h"

#include <regex>

#include "base/strings.h"
#include "base/unicode.h"

namespace nerio::engine {

namespace {

base::OrderedJson nodesJson(const std::vector<chans::Node>& nodes) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& n : nodes) a.push_back(chans::nodeToJson(n));
  return a;
}

// A missing key or a value of another type leaves `out` as it was. The sibling readers do the
// same, which is how the defaults of State survive decoding.
void readText(const base::OrderedJson& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

void readInt(const base::OrderedJson& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // Unsigned is tested first because the JSON library also reports unsigned numbers as integers. A
  // value of 9223372036854775808, one above INT64_MAX, is skipped instead of wrapping to a
  // negative number; a fraction such as 2.5 matches neither branch.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out = static_cast<int64_t>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    out = it->get<int64_t>();
  }
}

void readBool(const base::OrderedJson& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

void readNodes(const base::OrderedJson& j, const char* key, std::vector<chans::Node>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& e : *it) {
    chans::Node n;
    // An element that does not decode is dropped and the rest are kept, so the list can come out
    // shorter than the array.
    if (chans::nodeFromJson(e, n)) out.push_back(std::move(n));
  }
}

void readTexts(const base::OrderedJson& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
}

}  // namespace

// "key", "expire", "nodes" and "selected" are written even when empty or zero; the other members
// appear only when they differ from their default. A new optional member needs the same default in
// State, or leaving it out would change its value on the next load.
base::OrderedJson stateToJson(const State& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["key"] = s.Key;
  if (!s.Token.empty()) j["token"] = s.Token;
  if (!s.Login.empty()) j["login"] = s.Login;
  j["expire"] = s.Expire;
  if (s.Rejected) j["rejected"] = true;
  if (!s.Sub.empty()) j["sub"] = nodesJson(s.Sub);
  if (!s.Templates.empty()) j["templates"] = s.Templates;
  if (s.ListVer != 0) j["listVer"] = s.ListVer;
  if (!s.Reserve.empty()) j["reserve"] = s.Reserve;
  if (s.SyncedAt != 0) j["syncedAt"] = s.SyncedAt;
  j["nodes"] = nodesJson(s.Nodes);
  j["selected"] = s.Selected;
  if (!s.InstallID.empty()) j["installId"] = s.InstallID;
  if (s.WantConnected) j["wantConnected"] = true;
  if (s.TunOff) j["tunOff"] = true;
  // Maps come out with their keys in byte order (std::map iteration).
  if (!s.Observed.empty()) {
    base::OrderedJson m = base::OrderedJson::object();
    for (const auto& [k, v] : s.Observed) m[k] = base::OrderedJson{{"bps", v.Bps}, {"at", v.At}};
    j["observed"] = std::move(m);
  }
  if (!s.GoodHere.empty()) {
    base::OrderedJson m = base::OrderedJson::object();
    for (const auto& [k, v] : s.GoodHere) m[k] = base::OrderedJson{{"tag", v.Tag}, {"at", v.At}};
    j["goodHere"] = std::move(m);
  }
  if (!s.Settings.empty()) {
    // The text is parsed so that it nests as JSON instead of becoming a quoted string. Text that
    // does not parse is left out, and the rest of the record is still written.
    base::OrderedJson v = base::parseOrderedJson(s.Settings);
    if (!v.is_discarded()) j["settings"] = std::move(v);
  }
  // Tests presence, not value: a stored 0 is written and read back as 0, while an absent value
  // stays absent.
  if (s.BigProbeSec) j["bigProbeSec"] = *s.BigProbeSec;
  return j;
}

State stateFromJson(std::string_view text) {
  State s;
  base::OrderedJson j = base::parseOrderedJson(text);
  if (j.is_discarded() || !j.is_object()) return s;
  readText(j, "key", s.Key);
  readText(j, "token", s.Token);
  readText(j, "login", s.Login);
  readInt(j, "expire", s.Expire);
  readBool(j, "rejected", s.Rejected);
  readNodes(j, "sub", s.Sub);
  readTexts(j, "templates", s.Templates);
  readInt(j, "listVer", s.ListVer);
  readTexts(j, "reserve", s.Reserve);
  readInt(j, "syncedAt", s.SyncedAt);
  readNodes(j, "nodes", s.Nodes);
  readInt(j, "selected", s.Selected);
  readText(j, "installId", s.InstallID);
  readBool(j, "wantConnected", s.WantConnected);
  readBool(j, "tunOff", s.TunOff);
  if (auto it = j.find("observed"); it != j.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_object()) continue;
      Observed o;
      readInt(*e, "bps", o.Bps);
      readInt(*e, "at", o.At);
      // An entry that is an object is kept even when its members are missing or mistyped; those
      // stay 0.
      s.Observed[e.key()] = o;
    }
  }
  if (auto it = j.find("goodHere"); it != j.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_object()) continue;
      GoodHere g;
      readText(*e, "tag", g.Tag);
      readInt(*e, "at", g.At);
      s.GoodHere[e.key()] = g;
    }
  }
  // Null counts as absent. Any other value, not only an object, is kept as its JSON text.
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) s.Settings = base::dumpJson(*it);
  // The type is checked before the optional is filled, so a string or a fraction leaves it empty
  // rather than set to 0.
  if (auto it = j.find("bigProbeSec"); it != j.end() && it->is_number_integer()) {
    int64_t v = 0;
    readInt(j, "bigProbeSec", v);
    s.BigProbeSec = v;
  }
  return s;
}

std::optional<size_t> indexOf(const std::vector<chans::Node>& nodes, const std::string& tag) {
  // Without this check an empty tag would match a node whose own Tag is empty. With duplicate tags
  // the first node wins.
  if (tag.empty()) return std::nullopt;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].Tag == tag) return i;
  return std::nullopt;
}

bool pullFutureStamps(State& s, int64_t nowUnix) {
  bool changed = false;
  // With `nowUnix` 1000, a stamp of 1500 becomes 1000, while 1000, 900 and the unset 0 stay and do
  // not count as a change.
  auto pull = [&](int64_t& at) {
    if (at <= nowUnix) return;
    at = nowUnix;
    changed = true;
  };
  pull(s.SyncedAt);
  for (auto& [key, o] : s.Observed) pull(o.At);
  for (auto& [key, g] : s.GoodHere) pull(g.At);
  return changed;
}

bool isKey(std::string_view text) {
  // Compiled once for the process.
  static const std::regex pattern(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  // The pattern matches exactly 36 characters (32 hex digits and 4 hyphens), so the length check
  // loses nothing and keeps long pasted text away from the regex.
  if (text.size() != 36) return false;
  return std::regex_match(text.begin(), text.end(), pattern);
}

std::string normalizeKey(std::string_view text) {
  // Copied from a messenger or a web page, a key often brings a no-break
  // or thin space along.
  std::string_view s = base::trimUnicode(text);
  // This must come before the cut below: in a pasted link the "/" and "?" ahead of "key=" would
  // otherwise end the text too early. From "?key=<uuid>&x=1" this step leaves "<uuid>&x=1" and the
  // next one "<uuid>".
  if (size_t pos = s.find("key="); pos != std::string_view::npos) s = s.substr(pos + 4);
  if (size_t cut = s.find_first_of("&#/? "); cut != std::string_view::npos) s = s.substr(0, cut);
  if (!isKey(s)) return "";
  return base::toLowerAscii(s);
}

}  // namespace nerio::engine
