// The channel list on arbitrary bytes. The first byte chooses the road:
// the rest as a signed envelope, or as a payload that is
// signed here with a fixed key, so the fuzzer reaches the payload rules
// behind the signature. Nothing crashes; a list that passes has a version
// of 0 or more, at least one template, each with "__KEY__", a probe period
// of 0 or more, and settings that are JSON; verification through the
// envelope agrees with reading the payload directly.
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "acct/subscription.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/strings.h"
#include "check.h"

using nerio::fuzz::check;

namespace {

std::string b64(const unsigned char* p, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Key() {
    check(sodium_init() >= 0);
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    nerio::base::Settings s = nerio::base::settings();
    s.channelListKey = b64(pk, sizeof pk);
    nerio::base::setSettings(s);
  }
};

void checkList(const nerio::acct::Channels& ch) {
  check(ch.Version >= 0);
  check(!ch.Templates.empty());
  for (const auto& t : ch.Templates) check(nerio::base::contains(t, "__KEY__"));
  check(ch.BigProbeSec >= 0);
  if (!ch.Settings.empty()) check(!nerio::base::parseJson(ch.Settings).is_discarded());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Key key;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto ch = nerio::acct::VerifyChannels(rest)) checkList(*ch);
    return 0;
  }
  auto direct = nerio::acct::parseChannelPayload(rest);
  if (direct) checkList(*direct);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), key.sk);
  std::string env = "{\"payload\":\"" +
                    b64(reinterpret_cast<const unsigned char*>(rest.data()), rest.size()) + "\",\"sig\":\"" +
                    b64(sig, sizeof sig) + "\"}";
  auto signedList = nerio::acct::VerifyChannels(env);
  check(direct.has_value() == signedList.has_value());
  if (direct) {
    check(direct->Version == signedList->Version && direct->Templates == signedList->Templates &&
          direct->Reserve == signedList->Reserve && direct->Settings == signedList->Settings &&
          direct->TunOff == signedList->TunOff && direct->BigProbeSec == signedList->BigProbeSec);
  }
  return 0;
}
