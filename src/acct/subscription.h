// The user's subscription (personal VLESS links fetched with the access
// key) and the signed channel list (link templates and server-controlled
// settings, the same for every user, published at four addresses). Every
// fetch makes network requests: call it without the engine's lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acct/channels.h"
#include "base/error.h"
#include "chans/channels.h"

namespace nerio::acct {

// The service refused the subscription (status 403). Text "rejected".
extern const base::Error ErrRejected;

// The installation id sent with the subscription request as "&dev=";
// empty (the default) sends none. Safe for concurrent use.
std::string DeviceID();
void setDeviceID(const std::string& id);

struct Subscription {
  std::vector<chans::Node> nodes;  // never empty on success
  int64_t expire = 0;              // Unix seconds from "Subscription-Userinfo"; 0 when not given
};

// Fetches the subscription of `key` from the API hosts in turn (15 s each),
// with "&tz=" when `timeZone` is not empty and "&dev=" when DeviceID() is
// not. Returns the nodes of the first host that gives at least one;
// ErrRejected at once on a 403; else the last host's error ("пустая
// подписка", "http %d" or the transport's).
base::Result<Subscription> FetchSub(const std::string& key, const std::string& timeZone);

// The nodes of a subscription body: base64 (with or without padding, line
// breaks skipped) of the list, or the list itself; one link per line, other
// lines ignored, withdrawn servers dropped.
std::vector<chans::Node> ParseSubscription(std::string_view body);

// The expiry in a "Subscription-Userinfo" value: the last "expire=" item
// read as a base-10 integer; 0 when there is none or it is not a number.
int64_t userinfoExpire(std::string_view header);

// The channel list in a signed envelope, verified against the
// channelListKey setting; none when anything is wrong with it.
std::optional<Channels> VerifyChannels(std::string_view body);

// The channel list in an already verified payload; none when it is
// invalid (bad JSON, a member of the wrong type, no "version" or a negative
// one, no usable template).
std::optional<Channels> parseChannelPayload(std::string_view payload);

// Fetches the four channelListURLs at once (10 s each) and returns the
// valid list with the highest version (of equal versions, the first to
// arrive); none when no address gives a valid list. Returns when all four
// requests have ended.
std::optional<Channels> FetchChannels();

}  // namespace nerio::acct
