// The JSON forms in which scripted answers, recorded requests and texts
// travel between service_double_server and the remote build of the
// service double (remote_double.cpp).
//
// A text member NAME is a JSON string when its bytes are UTF-8; bytes that
// are not (a test signs random bytes, a client may send anything) travel
// as NAME64, their standard base64. Readers take either.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "doubles/service/service_double.h"

namespace nerio::doubles::wire {

// What the readers below throw: the text says which member is wrong and
// why, fit to be sent back in a 400 answer.
struct BadMember : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

bool isUtf8(std::string_view s);

void putText(base::Json& obj, const std::string& key, const std::string& bytes);
// The text member `key` (or `key`64); `fallback` when neither is there.
std::string getText(const base::Json& obj, const std::string& key, const std::string& fallback = "");
// Throws BadMember for a member not in `known` (NAME64 counts as NAME), so
// a misspelt member is an error instead of a silent default.
void onlyMembers(const base::Json& obj, const std::vector<std::string>& known);

// {"host","path","status","body","contentType","headers":[{"name","value"}],
//  "delayMs","cutBytes"}; only "path" is required, the rest default as
// Answer's members do ("host" "" is every host).
base::Json scriptJson(const std::string& host, const std::string& path, const Answer& a);
struct Script {
  std::string host;
  std::string path;
  Answer answer;
};
Script scriptFrom(const base::Json& j);

// {"host","plain","method","path","query","params":[{"name","value"}],
//  "headers":[{"name","value"}],"body"}; "plain" only when true
base::Json recordedJson(const Recorded& r);
Recorded recordedFrom(const base::Json& j);

}  // namespace nerio::doubles::wire
