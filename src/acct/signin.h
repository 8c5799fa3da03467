// Sign-in by a phone number or an e-mail address and a one-time code, the
// later session check, and the end of a session. The error values carry
// the Russian texts that the page shows unchanged; they are compared by
// identity. Every call here makes network requests: call it without the
// engine's lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nerio::acct {

extern const base::Error ErrOffline;      // no host answered
extern const base::Error ErrBadReply;     // an answer we cannot use
extern const base::Error ErrTooMany;      // status 429 or "too_many"
extern const base::Error ErrBadCode;      // "bad_code"
extern const base::Error ErrCodeExpired;  // "expired"
extern const base::Error ErrNoAccount;    // "no_account"

// Canonical form of a login: an e-mail address (it has "@") trimmed and
// lower-cased; otherwise "+" and the ASCII digits (a leading 8 of eleven
// digits becomes 7, ten digits get a 7 in front), or "" without digits.
std::string Normalize(std::string_view login);

// Whether the normalised login can be sent: "+" and at least 11 digits, or
// exactly one "@" with something before it and a "." after it.
bool LooksLikeLogin(std::string_view login);

// Maps the server's refusal object by its "error" member (letter case
// ignored) to ErrBadCode, ErrTooMany, ErrCodeExpired or ErrNoAccount;
// anything else, absent or not a string gives ErrBadReply.
base::Error fromServer(const base::Json& reply);

// A number read out of a decoded JSON value: a number truncated toward
// zero, a string of a base-10 integer (saturated at the 64-bit limits), 0
// for anything else.
int64_t num(const base::Json& value);

// Asks the server to send a one-time code to the login. Nil on status 200;
// ErrOffline when no host answered; ErrTooMany on 429; else the server's
// refusal mapped by fromServer.
base::Error RequestCode(std::string_view login);

struct SignIn {
  std::string token;
  std::string key;    // lower-cased access key
  std::string login;  // as the server sent it, else the normalised login
  int64_t expire = 0; // Unix seconds; 0 when not given
};

// Verifies the code (its first six ASCII digits) for the login. On success
// the session; ErrOffline when no host answered; ErrTooMany on 429; else
// the refusal mapped by fromServer (ErrBadReply for a 200 without a token
// or a key).
base::Result<SignIn> Verify(std::string_view login, std::string_view code);

enum SessionStatus {
  SessionUnknown = 0,  // no host gave a usable answer
  SessionValid = 1,    // confirmed: key, login and expiry are filled
  SessionInvalid = 2,  // the token is empty, or a host answered 401
};

struct Session {
  SessionStatus status = SessionUnknown;
  std::string token;  // the token passed in
  std::string key;    // lower-cased
  std::string login;
  int64_t expire = 0;
};

// Checks a session token against the API hosts in turn (12 s each). Never
// fails: a server that cannot be reached gives SessionUnknown.
Session CheckSession(const std::string& token);

// Tells the server that the session ends (8 s); every outcome is ignored.
void Logout(const std::string& token);

// The readings of the server's answers behind the calls above, apart from
// the requests: an answer is a status and a body that may be anything.
//
// RequestCode's verdict: nil on 200, ErrTooMany on 429, else fromServer of
// the body (an empty object when it is not one).
base::Error codeAnswer(long status, const std::string& body);
// Verify's verdict for `login` (already normalised): the session on a 200
// with non-empty string members "token" and "key"; else ErrTooMany on 429
// or fromServer of the body.
base::Result<SignIn> verifyAnswer(long status, const std::string& body, const std::string& login);
// CheckSession's reading of one host's answer for `token`: SessionValid
// with the fields on a 200 whose object has a non-empty string "key";
// SessionInvalid on 401; SessionUnknown (ask the next host) on anything
// else.
Session sessionAnswer(long status, const std::string& body, const std::string& token);

}  // namespace nerio::acct
