#include "acct/signin.h"

#include <cmath>
#include <limits>

#include "acct/client.h"
#include "base/settings.h"
#include "base/strings.h"

namespace nerio::acct {

const base::Error ErrOffline = base::Error::New("Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.");
const base::Error ErrBadReply = base::Error::New("Сервер не ответил как надо. Попробуйте через минуту.");
const base::Error ErrTooMany = base::Error::New("Слишком много попыток. Подождите немного и попробуйте снова.");
const base::Error ErrBadCode = base::Error::New("Код не подошёл. Проверьте цифры и попробуйте ещё раз.");
const base::Error ErrCodeExpired = base::Error::New("Код устарел. Запросите новый.");
const base::Error ErrNoAccount =
    base::Error::New("Аккаунт не найден. Проверьте номер или почту — или получите доступ в Telegram-боте.");

namespace {

// Reads one UTF-8 sequence at s[i]; an invalid byte reads as itself with
// `valid` false.
char32_t decodeRune(std::string_view s, size_t i, size_t& len, bool& valid) {
  auto b = static_cast<unsigned char>(s[i]);
  valid = true;
  len = 1;
  if (b < 0x80) return b;
  int n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + static_cast<size_t>(n) > s.size()) {
    valid = false;
    return b;
  }
  char32_t cp = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      valid = false;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    valid = false;
    return b;
  }
  len = static_cast<size_t>(n);
  return cp;
}

void encodeRune(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Lower case for the scripts an address is written in here: Latin,
// Greek, Cyrillic, Armenian and full-width Latin.
char32_t lowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c == 0x130) return 'i';
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c % 2 == 0 ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return c % 2 == 0 ? c + 1 : c;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool valid = true;
    char32_t cp = decodeRune(s, i, len, valid);
    if (valid) encodeRune(lowerRune(cp), out);
    else out += s[i];
    i += len;
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 1;
    bool valid = true;
    char32_t cp = decodeRune(s, b, len, valid);
    if (!valid || !isUnicodeSpace(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t len = 1;
    bool valid = true;
    char32_t cp = decodeRune(s, start, len, valid);
    if (!valid || start + len != e || !isUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

base::Json replyObject(const std::string& body) {
  base::Json j = base::parseJson(body);
  if (j.is_discarded() || !j.is_object()) return base::Json::object();
  return j;
}

}  // namespace

std::string Normalize(std::string_view login) {
  std::string_view s = trimSpace(login);
  if (s.find('@') != std::string_view::npos) return lowerText(s);
  std::string digits;
  for (char c : s)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() == 11 && digits[0] == '8') digits[0] = '7';
  if (digits.size() == 10) digits = "7" + digits;
  return digits.empty() ? std::string() : "+" + digits;
}

bool LooksLikeLogin(std::string_view login) {
  std::string n = Normalize(login);
  if (n.find('@') == std::string::npos) return n.size() >= 12;
  auto parts = base::split(n, "@");
  return parts.size() == 2 && !parts[0].empty() && base::contains(parts[1], ".");
}

base::Error fromServer(const base::Json& reply) {
  std::string e = reply.is_object() ? lowerText(base::stringMember(reply, "error")) : std::string();
  if (e == "bad_code") return ErrBadCode;
  if (e == "too_many") return ErrTooMany;
  if (e == "expired") return ErrCodeExpired;
  if (e == "no_account") return ErrNoAccount;
  return ErrBadReply;
}

int64_t num(const base::Json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    long long n = 0;
    return base::parseInt64(v.get_ref<const std::string&>(), n) ? n : 0;
  }
  return 0;
}

base::Error RequestCode(std::string_view login) {
  base::Json body = {{"login", Normalize(login)}};
  auto r = anyHost("POST", "/auth/request", base::dumpJson(body), std::chrono::milliseconds(0));
  if (r.err) return ErrOffline;
  if (r.val.code == 429) return ErrTooMany;
  if (r.val.code == 200) return {};
  return fromServer(replyObject(r.val.body));
}

base::Result<SignIn> Verify(std::string_view login, std::string_view code) {
  base::Result<SignIn> out;
  std::string n = Normalize(login);
  std::string digits;
  for (char c : code)
    if (c >= '0' && c <= '9' && digits.size() < 6) digits += c;
  base::Json body = {{"code", digits}, {"login", n}};
  auto r = anyHost("POST", "/auth/verify", base::dumpJson(body), std::chrono::milliseconds(0));
  if (r.err) {
    out.err = ErrOffline;
    return out;
  }
  base::Json j = replyObject(r.val.body);
  std::string token = base::stringMember(j, "token");
  std::string key = base::stringMember(j, "key");
  if (r.val.code == 200 && !token.empty() && !key.empty()) {
    out.val.token = token;
    out.val.key = lowerText(key);
    std::string l = base::stringMember(j, "login");
    out.val.login = l.empty() ? n : l;
    auto it = j.find("expire_ts");
    out.val.expire = it == j.end() ? 0 : num(*it);
    return out;
  }
  out.err = r.val.code == 429 ? ErrTooMany : fromServer(j);
  return out;
}

Session CheckSession(const std::string& token) {
  Session s;
  if (token.empty()) {
    s.status = SessionInvalid;
    return s;
  }
  std::vector<std::string> hosts = base::settings().apiHosts;
  for (const auto& host : hosts) {
    auto r = doRequest("GET", "https://" + host + "/auth/session?token=" + queryEscape(token), std::nullopt,
                       std::chrono::seconds(12));
    if (r.err) continue;
    if (r.val.code == 401) {
      s.status = SessionInvalid;
      return s;
    }
    if (r.val.code != 200) continue;
    base::Json j = base::parseJson(r.val.body);
    if (j.is_discarded() || !j.is_object()) continue;
    std::string key = base::stringMember(j, "key");
    if (key.empty()) continue;
    s.status = SessionValid;
    s.token = token;
    s.key = lowerText(key);
    s.login = base::stringMember(j, "login");
    auto it = j.find("expire_ts");
    s.expire = it == j.end() ? 0 : num(*it);
    return s;
  }
  return s;
}

void Logout(const std::string& token) {
  base::Json body = {{"token", token}};
  (void)anyHost("POST", "/auth/logout", base::dumpJson(body), std::chrono::seconds(8));
}

}  // namespace nerio::acct
