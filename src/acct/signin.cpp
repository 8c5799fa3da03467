/*
 * Carries out sign-in by one-time code, the later session check and the logout as requests to the
 * API hosts. RequestCode and Verify normalise the login, send a JSON body through anyHost and hand
 * status and body to codeAnswer or verifyAnswer, which pick a result or one of the shared error
 * values. CheckSession walks the hosts itself, because an unusable answer from one host must lead
 * to the next. The functions that read answers make no requests and keep no state, so they can be
 * called with any status and body.
 */
#include "acct/signin.h"

#include <cmath>
#include <limits>

#include "acct/client.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace nerio::acct {

const base::Error ErrOffline = base::Error::make("Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.");
const base::Error ErrBadReply = base::Error::make("Сервер не ответил как надо. Попробуйте через минуту.");
const base::Error ErrTooMany = base::Error::make("Слишком много попыток. Подождите немного и попробуйте снова.");
const base::Error ErrBadCode = base::Error::make("Код не подошёл. Проверьте цифры и попробуйте ещё раз.");
const base::Error ErrCodeExpired = base::Error::make("Код устарел. Запросите новый.");
const base::Error ErrNoAccount =
    base::Error::make("Аккаунт не найден. Проверьте номер или почту — или получите доступ в Telegram-боте.");

namespace {

// Broken JSON and non-objects become an empty object, so member lookups that follow find nothing
// and fromServer ends at ErrBadReply.
base::Json replyObject(const std::string& body) {
  base::Json j = base::parseJson(body);
  if (j.is_discarded() || !j.is_object()) return base::Json::object();
  return j;
}

}  // namespace

std::string Normalize(std::string_view login) {
  std::string_view s = base::trimUnicode(login);
  // Tested before digits are collected, since an e-mail address may contain digits as well.
  if (s.find('@') != std::string_view::npos) return base::lowerUnicode(s);
  std::string digits;
  for (char c : s)
    if (c >= '0' && c <= '9') digits += c;
  // "8 (900) 000-00-00" has eleven digits and becomes +79000000000; "900 000-00-00" has ten and
  // ends the same through the next step. Other lengths keep their digits unchanged.
  if (digits.size() == 11 && digits[0] == '8') digits[0] = '7';
  if (digits.size() == 10) digits = "7" + digits;
  return digits.empty() ? std::string() : "+" + digits;
}

bool LooksLikeLogin(std::string_view login) {
  std::string n = Normalize(login);
  // Twelve characters are the plus sign and eleven digits.
  if (n.find('@') == std::string::npos) return n.size() >= 12;
  auto parts = base::split(n, "@");
  // A second "@" makes three parts and fails the size test, which also has to come first because
  // parts[1] is read after it.
  return parts.size() == 2 && !parts[0].empty() && base::contains(parts[1], ".");
}

base::Error fromServer(const base::Json& reply) {
  std::string e = reply.is_object() ? base::lowerUnicode(base::stringMember(reply, "error")) : std::string();
  if (e == "bad_code") return ErrBadCode;
  if (e == "too_many") return ErrTooMany;
  if (e == "expired") return ErrCodeExpired;
  if (e == "no_account") return ErrNoAccount;
  return ErrBadReply;
}

int64_t num(const base::Json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Goes before the signed test, which is true for unsigned values too; reading a large one as
  // int64_t would wrap it.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, so the comparison catches the values that the
    // cast below could not hold.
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

base::Error codeAnswer(long status, const std::string& body) {
  // Checked before the body, so a rate limit is reported as such even when the body has no usable
  // "error" member.
  if (status == 429) return ErrTooMany;
  if (status == 200) return {};
  return fromServer(replyObject(body));
}

base::Result<SignIn> verifyAnswer(long status, const std::string& body, const std::string& login) {
  base::Result<SignIn> out;
  base::Json j = replyObject(body);
  std::string token = base::stringMember(j, "token");
  std::string key = base::stringMember(j, "key");
  // A 200 that lacks either member falls through to the error path, where an object without
  // "error" gives ErrBadReply.
  if (status == 200 && !token.empty() && !key.empty()) {
    out.val.token = token;
    out.val.key = base::lowerUnicode(key);
    std::string l = base::stringMember(j, "login");
    out.val.login = l.empty() ? login : l;
    auto it = j.find("expire_ts");
    out.val.expire = it == j.end() ? 0 : num(*it);
    return out;
  }
  out.err = status == 429 ? ErrTooMany : fromServer(j);
  return out;
}

Session sessionAnswer(long status, const std::string& body, const std::string& token) {
  Session s;
  // 401 is the one status that declares the token invalid. A 500 or a broken body leaves the
  // status unknown, so a server failure does not look like an ended session.
  if (status == 401) {
    s.status = SessionInvalid;
    return s;
  }
  if (status != 200) return s;
  base::Json j = base::parseJson(body);
  if (j.is_discarded() || !j.is_object()) return s;
  std::string key = base::stringMember(j, "key");
  if (key.empty()) return s;
  // Set after the key has been checked, so a valid session has a non-empty key.
  s.status = SessionValid;
  s.token = token;
  s.key = base::lowerUnicode(key);
  s.login = base::stringMember(j, "login");
  auto it = j.find("expire_ts");
  s.expire = it == j.end() ? 0 : num(*it);
  return s;
}

base::Error RequestCode(std::string_view login) {
  base::Json body = {{"login", Normalize(login)}};
  auto r = anyHost("POST", "/auth/request", base::dumpJson(body), std::chrono::milliseconds(0));
  if (r.err) return ErrOffline;
  return codeAnswer(r.val.code, r.val.body);
}

base::Result<SignIn> Verify(std::string_view login, std::string_view code) {
  std::string n = Normalize(login);
  // "12 34-567" gives 123456: other characters are skipped and digits after the sixth are dropped.
  std::string digits;
  for (char c : code)
    if (c >= '0' && c <= '9' && digits.size() < 6) digits += c;
  base::Json body = {{"code", digits}, {"login", n}};
  auto r = anyHost("POST", "/auth/verify", base::dumpJson(body), std::chrono::milliseconds(0));
  if (r.err) {
    base::Result<SignIn> out;
    out.err = ErrOffline;
    return out;
  }
  // Passes the normalised login, which becomes the session's login when the answer names none.
  return verifyAnswer(r.val.code, r.val.body, n);
}

Session CheckSession(const std::string& token) {
  Session s;
  // Settled without a request, as there is nothing to ask a host about.
  if (token.empty()) {
    s.status = SessionInvalid;
    return s;
  }
  std::vector<std::string> hosts = base::settings().apiHosts;
  for (const auto& host : hosts) {
    auto r = doRequest("GET", "https://" + host + "/auth/session?token=" + queryEscape(token), std::nullopt,
                       std::chrono::seconds(12));
    if (r.err) continue;
    Session got = sessionAnswer(r.val.code, r.val.body, token);
    // The first definite answer wins. If one host times out, the next sends 500 and a third 401,
    // the result is SessionInvalid from the third.
    if (got.status != SessionUnknown) return got;
  }
  return s;
}

void Logout(const std::string& token) {
  base::Json body = {{"token", token}};
  (void)anyHost("POST", "/auth/logout", base::dumpJson(body), std::chrono::seconds(8));
}

}  // namespace nerio::acct
