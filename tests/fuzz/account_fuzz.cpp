// The account client's reading of the service's answers (a code request,
// a code check, a session check, a refusal) on arbitrary bodies, the first
// byte choosing the status. Nothing crashes; every failure is one of the
// fixed error values, never the offline one (an answer came); a success
// needs status 200 and gives a non-empty token and a lower-case key; the
// session check agrees with the code check on the same answer; "expire_ts"
// reads the same through num wherever it appears.
#include <cstdint>
#include <string>

#include "acct/signin.h"
#include "base/json.h"
#include "base/unicode.h"
#include "check.h"

using nerio::fuzz::check;
namespace account = nerio::acct;

namespace {

bool refusal(const nerio::base::Error& e) {
  return e == account::ErrBadReply || e == account::ErrTooMany || e == account::ErrBadCode ||
         e == account::ErrCodeExpired || e == account::ErrNoAccount;
}

bool lowered(const std::string& s) { return nerio::base::lowerUnicode(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const long kStatus[] = {200, 200, 200, 401, 403, 429, 400, 404, 500, 503, 302, 204};
  if (size == 0) return 0;
  long status = kStatus[data[0] % (sizeof kStatus / sizeof kStatus[0])];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  nerio::base::Json reply = nerio::base::parseJson(body);
  int64_t expire = 0;
  if (reply.is_object())
    if (auto it = reply.find("expire_ts"); it != reply.end()) expire = account::num(*it);

  nerio::base::Error code = account::codeAnswer(status, body);
  if (status == 200) check(code.ok());
  else check(refusal(code) && (status != 429 || code == account::ErrTooMany));

  const std::string login = "+79990000000";
  nerio::base::Result<account::SignIn> in = account::verifyAnswer(status, body, login);
  if (in.ok()) {
    check(status == 200);
    check(!in.val.token.empty() && !in.val.key.empty());
    // The token as received; the server's login when it sent one.
    check(in.val.token == nerio::base::stringMember(reply, "token"));
    std::string sent = nerio::base::stringMember(reply, "login");
    check(in.val.login == (sent.empty() ? login : sent));
    check(lowered(in.val.key));
    check(in.val.expire == expire);
  } else {
    check(refusal(in.err) && (status != 429 || in.err == account::ErrTooMany));
    check(in.val.token.empty() && in.val.key.empty() && in.val.login.empty() && in.val.expire == 0);
    // A refusal on a status other than 429 reads the same as a code request's.
    if (status != 429 && status != 200) check(in.err == code);
  }

  account::Session s = account::sessionAnswer(status, body, "token");
  if (status == 401) {
    check(s.status == account::SessionInvalid);
  } else if (s.status == account::SessionValid) {
    check(status == 200 && s.token == "token" && !s.key.empty() && lowered(s.key));
    check(s.expire == expire);
  } else {
    check(s.status == account::SessionUnknown && s.key.empty() && s.token.empty());
  }
  // Whatever a code check accepts, a session check accepts with the same key.
  if (in.ok()) check(s.status == account::SessionValid && s.key == in.val.key);

  check(refusal(account::fromServer(reply)));
  return 0;
}
