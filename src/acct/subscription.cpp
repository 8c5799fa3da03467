/*
 * Fetches and reads the two lists the client works from: a user's subscription and the signed
 * channel list. FetchSub asks the API hosts one after another and stops at the first usable body,
 * which ParseSubscription decodes and splits into nodes. FetchChannels asks its URLs in parallel;
 * VerifyChannels checks the signature of each body before parseChannelPayload reads a field of the
 * payload, and the highest version wins. The device id is the one piece of shared changeable state
 * and is guarded by its own mutex.
 */
#include "acct/subscription.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>

#include "acct/client.h"
#include "base/format.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "base/strings.h"

namespace nerio::acct {

const base::Error ErrRejected = base::Error::make("rejected");

namespace {

base::Mutex gDevMu;
std::string gDeviceId GUARDED_BY(gDevMu);

// The static local makes initialisation run once even when several fetch threads arrive together;
// later callers wait for it or pass straight through.
void sodiumInit() {
  static const int once = sodium_init();
  (void)once;
}

// Standard base64 of the whole text; `padded` picks the variant. Line
// breaks anywhere are skipped. Strict like libsodium's decoder (exact
// padding in the padded variant, none in the other, unused bits zero), but
// table-driven: a subscription body is up to a megabyte, and libsodium's
// constant-time decoder was most of the time spent reading one.
bool decodeBase64(std::string_view text, bool padded, std::string& out) {
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // An upper bound: four characters give three bytes and the extra three cover an incomplete
  // group. The loop writes by index without a bounds check and depends on this size.
  out.resize(text.size() / 4 * 3 + 3);
  size_t n = 0;
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    int v = kValue[c];
    // Stops at "=" or a foreign character and leaves i there, so the checks after the loop decide
    // whether the rest is allowed.
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "TQ==" the values 19 and 16 make twelve bits: the upper eight are the letter M, and four
    // zero bits remain, which call for two "=".
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  bool ok = true;
  if (padded && bits > 0) {
    // Two '=' after two leftover bits, one after four.
    for (unsigned want = bits / 2; ok && want > 0; ++i) {
      if (i >= text.size()) ok = false;
      else if (text[i] == '=') --want;
      else if (text[i] != '\r' && text[i] != '\n') ok = false;
    }
  }
  // Past the padding just line breaks may follow, so a surplus "=" or trailing text makes the
  // decoding fail.
  for (; ok && i < text.size(); ++i)
    if (text[i] != '\r' && text[i] != '\n') ok = false;
  // Six leftover bits mean a lone last character, which cannot form a byte. Leftover bits must
  // also be zero: "TR==" is refused because R leaves 0001.
  if (!ok || bits > 4 || (acc & ((1u << bits) - 1)) != 0) {
    out.clear();
    return false;
  }
  out.resize(n);
  return true;
}

// ---- Raw member text -----------------------------------------------------
// The "settings" object is kept exactly as the service wrote it, so the
// text of the member is cut out of the (already validated) payload.

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string literal that starts at s[i] ('"'); npos when it is not
// a valid one. `decoded`, when given, gets its value.
size_t skipString(std::string_view s, size_t i, std::string* decoded = nullptr) {
  auto end = base::scanJsonString(s, i, decoded);
  return end.ok() ? end.val : std::string_view::npos;
}

// Returns the index just past the value, or npos when a string is bad or a bracket stays open.
// Scalars are not checked, which is enough because the payload has been parsed before.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both kinds of bracket share one counter. Mismatched pairs are not noticed here; the earlier
    // parse has refused them.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are skipped as a unit, so a brace inside one does not change the depth.
      if (c == '"') {
        i = skipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r')
    ++i;
  return i;
}

// The text of the last top-level member named `key` of a JSON object text;
// none when the member is absent or the text is not an object.
std::optional<std::string> rawMember(std::string_view s, std::string_view key) {
  std::optional<std::string> found;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return std::nullopt;
  while (i < s.size() && s[i] == '"') {
    // The decoded name is compared, so a key spelled with escapes still matches.
    std::string name;
    size_t ke = skipString(s, i, &name);
    if (ke == std::string_view::npos) return std::nullopt;
    i = skipSpace(s, ke);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skipSpace(s, i + 1);
    size_t ve = skipValue(s, i);
    if (ve == std::string_view::npos) return std::nullopt;
    // The walk goes on after a match, so a later duplicate of the key replaces the earlier text.
    // The slice runs from the value's first character to its end, without the white space around
    // it.
    if (name == key) found = std::string(s.substr(i, ve - i));
    i = skipSpace(s, ve);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
    else break;
  }
  return found;
}

// ---- Typed members ---------------------------------------------------------

// A member of an object: absent and null both read as absent.
const base::Json* member(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A JSON integer that fits a signed 64-bit value.
bool asInt64(const base::Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Too large a number is refused rather than saturated. Fractions and forms such as 3.0 fail
    // the integer test below.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

// Put in for the __KEY__ marker while a template is test-parsed; the stored template does not
// contain it.
constexpr const char* kProbeKey = "00000000-0000-4000-8000-000000000000";

}  // namespace

std::string DeviceID() {
  // The copy is made while the lock is held, so a caller is not affected by a later setDeviceID.
  base::MutexLock l(gDevMu);
  return gDeviceId;
}

void setDeviceID(const std::string& id) {
  base::MutexLock l(gDevMu);
  gDeviceId = id;
}

int64_t userinfoExpire(std::string_view header) {
  int64_t expire = 0;
  for (const auto& item : base::split(header, ";")) {
    std::string_view it = base::trimView(item);
    if (!base::startsWith(it, "expire=")) continue;
    long long v = 0;
    // With several expire items the last one counts, and an unreadable one resets the result to 0.
    // "upload=0; expire=1700000000" gives 1700000000.
    expire = base::parseInt64(it.substr(7), v) ? v : 0;
  }
  return expire;
}

std::vector<chans::Node> ParseSubscription(std::string_view body) {
  std::string_view text = base::trimView(body);
  std::string decoded;
  if (!decodeBase64(text, true, decoded) && !decodeBase64(text, false, decoded)) decoded = std::string(text);
  std::vector<chans::Node> nodes;
  nodes.reserve(static_cast<size_t>(std::count(decoded.begin(), decoded.end(), '\n')) + 1);
  size_t start = 0;
  // With <= the text after the last line break is handled too, even when it is empty. The final
  // pass sets start to one past the size, which ends the loop.
  while (start <= decoded.size()) {
    size_t end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    // Each line is parsed straight into a new last element, which is removed again when the line
    // is no valid node. This saves a copy or move for every node.
    if (!chans::ParseVless(std::string_view(decoded).substr(start, end - start), nodes.emplace_back())) nodes.pop_back();
    start = end + 1;
  }
  return chans::DropRetired(std::move(nodes));
}

base::Result<Subscription> FetchSub(const std::string& key, const std::string& timeZone) {
  std::string path = "/sub?key=" + queryEscape(key);
  if (!timeZone.empty()) path += "&tz=" + queryEscape(timeZone);
  std::string dev = DeviceID();
  if (!dev.empty()) path += "&dev=" + queryEscape(dev);
  std::vector<std::string> hosts = base::settings().apiHosts;
  base::Result<Subscription> out;
  // Stands as the answer when the host list is empty; otherwise the error of the last host tried
  // replaces it.
  out.err = base::Error::make("нет связи");
  for (const auto& host : hosts) {
    auto r = doRequest("GET", "https://" + host + path, std::nullopt, std::chrono::seconds(15));
    if (r.err) {
      out.err = r.err;
      continue;
    }
    // A refusal ends the search at once, while other failures move on to the next host.
    if (r.val.code == 403) {
      out.err = ErrRejected;
      return out;
    }
    if (r.val.code != 200) {
      out.err = base::Error::make(base::format("http %d", r.val.code));
      continue;
    }
    auto nodes = ParseSubscription(r.val.body);
    if (nodes.empty()) {
      out.err = base::Error::make("пустая подписка");
      continue;
    }
    // Clears the error an earlier host may have left; otherwise the result would carry both nodes
    // and an error.
    out.err = {};
    out.val.nodes = std::move(nodes);
    out.val.expire = userinfoExpire(r.val.header("Subscription-Userinfo"));
    return out;
  }
  return out;
}

std::optional<Channels> parseChannelPayload(std::string_view payload) {
  base::Json j = base::parseJson(payload);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Channels ch;
  const base::Json* version = member(j, "version");
  // A missing, negative or non-integer version rejects the whole payload, because FetchChannels
  // compares versions to choose between lists.
  if (!version || !asInt64(*version, ch.Version) || ch.Version < 0) return std::nullopt;
  const base::Json* templates = member(j, "templates");
  if (templates && !templates->is_array()) return std::nullopt;
  const base::Json* settings = member(j, "settings");
  if (settings && !settings->is_object()) return std::nullopt;
  // Separates a missing list from an empty one: [] leaves Reserve empty, while no reserveNodes
  // member gives the default entry at the end.
  bool reserveGiven = false;
  if (settings) {
    if (const base::Json* rn = member(*settings, "reserveNodes")) {
      if (!rn->is_array()) return std::nullopt;
      for (const auto& e : *rn) {
        // A null entry keeps its place as an empty string, while an entry of another type rejects
        // the payload.
        if (e.is_null()) ch.Reserve.emplace_back();
        else if (e.is_string()) ch.Reserve.push_back(e.get<std::string>());
        else return std::nullopt;
      }
      reserveGiven = true;
    }
    if (const base::Json* tun = member(*settings, "windowsTun")) {
      if (!tun->is_boolean()) return std::nullopt;
      // The sense is reversed: windowsTun false sets TunOff to true.
      ch.TunOff = !tun->get<bool>();
    }
    if (const base::Json* big = member(*settings, "windowsBigProbeSec")) {
      int64_t v = 0;
      if (!asInt64(*big, v)) return std::nullopt;
      // A negative number is ignored and keeps the field's default, whereas a value that is no
      // integer has already rejected the payload.
      if (v >= 0) ch.BigProbeSec = v;
    }
  }
  // Cut from the payload text rather than written out again from the parsed object. A null member
  // is stored as the text null, which ParseRemote would read as the defaults.
  if (auto raw = rawMember(payload, "settings")) ch.Settings = *raw;
  if (templates) {
    for (const auto& t : *templates) {
      if (!t.is_string()) continue;
      const auto& text = t.get_ref<const std::string&>();
      // An unusable template is skipped by itself; the payload fails only if none remains.
      if (!base::contains(text, "__KEY__")) continue;
      chans::Node n;
      // The parse is a test and its node is thrown away. What gets stored is the original text
      // with the marker, ready for a real key.
      if (chans::ParseVless(base::replaceAll(text, "__KEY__", kProbeKey), n)) ch.Templates.push_back(text);
    }
  }
  if (ch.Templates.empty()) return std::nullopt;
  if (!reserveGiven) ch.Reserve = {"RU-WL"};
  return ch;
}

std::optional<Channels> VerifyChannels(std::string_view body) {
  base::Json env = base::parseJson(body);
  if (env.is_discarded() || !env.is_object()) return std::nullopt;
  std::string payloadB64, sigB64;
  for (auto [name, out] : {std::pair{"payload", &payloadB64}, std::pair{"sig", &sigB64}}) {
    const base::Json* v = member(env, name);
    // An absent or null member leaves the string empty; an empty signature then fails the length
    // check below.
    if (v && !v->is_string()) return std::nullopt;
    if (v) *out = v->get<std::string>();
  }
  std::string payload, sig, key;
  if (!decodeBase64(payloadB64, true, payload) || !decodeBase64(sigB64, true, sig) ||
      !decodeBase64(base::settings().channelListKey, true, key))
    return std::nullopt;
  // libsodium reads a fixed number of bytes from the key and signature pointers, so their lengths
  // must be checked before the call.
  if (key.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return std::nullopt;
  sodiumInit();
  // The signature covers the decoded payload bytes, and 0 means it matches. Parsing comes after
  // this, so unsigned content does not reach parseChannelPayload.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return std::nullopt;
  return parseChannelPayload(payload);
}

std::optional<Channels> FetchChannels() {
  std::vector<std::string> urls = base::settings().channelListURLs;
  // The threads hold references to mu and best, so both must outlive them; the joins before the
  // return see to that.
  base::Mutex mu;
  std::optional<Channels> best;
  // The four fetches run at once; all are joined before the answer.
  std::vector<std::thread> tasks;
  tasks.reserve(urls.size());
  for (const auto& url : urls) {
    // url is captured by value, giving the thread its own copy instead of a reference to the loop
    // variable.
    tasks.emplace_back([&mu, &best, url] {
      auto r = doRequest("GET", url, std::nullopt, std::chrono::seconds(10));
      if (r.err || r.val.code != 200) return;
      auto ch = VerifyChannels(r.val.body);
      if (!ch) return;
      // Taken after download and verification, so those run in parallel and the lock covers just
      // the comparison and the move.
      base::MutexLock l(mu);
      // If lists with versions 7 and 9 arrive and other fetches fail, 9 is kept in either order.
      // Among equal versions the first to get here stays.
      if (!best || ch->Version > best->Version) best = std::move(ch);
    });
  }
  // Waits for the slowest fetch even when a good list is already in, since a later one may have a
  // higher version.
  for (auto& t : tasks) t.join();
  return best;
}

}  // namespace nerio::acct
