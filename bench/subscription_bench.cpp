// Reading what the service sends: subscription bodies of 10,000 links and
// at the 1 MiB cap, and a signed channel list of 200 templates.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <string>

#include "acct/subscription.h"
#include "base/settings.h"

namespace {

// Encodes with the standard padded alphabet; the subscription bodies, the public key, the payload
// and its signature all pass through here.
std::string b64(const std::string& s) {
  // The length macro counts a terminating NUL: 3 input bytes give 5, four characters and the NUL
  // that pop_back drops below.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Stops at whichever limit comes first, so a caller passes SIZE_MAX for the one it doesn't want.
std::string subscriptionList(size_t links, size_t bytes) {
  std::string list;
  // The size is tested before a link is added, so the list can pass the byte limit by part of one
  // link. Link 260 gets host 198.51.10.1.
  for (size_t i = 0; i < links && list.size() < bytes; ++i)
    list += "vless://11111111-2222-4333-8444-555555555555@198.51." + std::to_string(i % 250) + "." +
            std::to_string(i / 250 % 250) +
            ":443?type=xhttp&path=%2Fstream&mode=packet-up&security=reality&pbk=Qm9udXNQbGFjZWhvbGRlcktleU9uZUZvck5l"
            "cmlvMDE&sid=0a1b2c3d4e5f6071&sni=www.cover.example#Nerio-DE-" +
            std::to_string(i) + "\n";
  return list;
}

void parseSubscription(benchmark::State& st, const std::string& body) {
  size_t nodes = 0;
  for (auto _ : st) nodes = nerio::acct::ParseSubscription(body).size();
  // The count from the last parse is reported beside the time, so a run whose links were dropped
  // shows up.
  st.counters["nodes"] = static_cast<double>(nodes);
  // Throughput counts the base64 text, not the decoded list.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}

void BM_ParseSubscription10000Links(benchmark::State& st) {
  parseSubscription(st, b64(subscriptionList(10000, SIZE_MAX)));
}
BENCHMARK(BM_ParseSubscription10000Links)->Unit(benchmark::kMillisecond);

void BM_ParseSubscriptionAtTheCap(benchmark::State& st) {
  // Base64 turns 780,000 bytes into 1,040,000 characters, which leaves 8,576 below 1 MiB for the
  // last link's overshoot.
  parseSubscription(st, b64(subscriptionList(SIZE_MAX, 780000)));
}
BENCHMARK(BM_ParseSubscriptionAtTheCap)->Unit(benchmark::kMillisecond);

void BM_VerifyChannels(benchmark::State& st) {
  if (sodium_init() < 0) st.SkipWithError("libsodium");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The fresh public key must be in the settings before the loop, since the list is signed with
  // its secret half.
  nerio::base::Settings s = nerio::base::settings();
  s.channelListKey = b64(std::string(reinterpret_cast<char*>(pk), sizeof pk));
  nerio::base::setSettings(s);
  std::string payload = R"({"version":12,"templates":[)";
  for (int i = 0; i < 200; ++i)
    payload += std::string(i ? "," : "") + "\"vless://__KEY__@198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) +
               ":443?type=tcp&security=reality&pbk=Qm9udXNQbGFjZWhvbGRlcktleU9uZUZvck5lcmlvMDE&sid=0a1b2c3d4e5f6071"
               "&sni=www.cover.example#Nerio-N-" + std::to_string(i) + "\"";
  payload += R"(],"settings":{"reserveNodes":["RU-WL"],"watchdogTickSec":10,"dnsOther":["https://1.1.1.1/dns-query"]}})";
  unsigned char sig[crypto_sign_BYTES];
  // The signature covers the raw JSON, so the payload must not change between here and its
  // encoding into the body.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
  std::string body = "{\"payload\":\"" + b64(payload) + "\",\"sig\":\"" +
                     b64(std::string(reinterpret_cast<char*>(sig), sizeof sig)) + "\"}";
  for (auto _ : st) benchmark::DoNotOptimize(nerio::acct::VerifyChannels(body));
}
BENCHMARK(BM_VerifyChannels)->Unit(benchmark::kMicrosecond);

}  // namespace
