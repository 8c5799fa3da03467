// The account sync: session check, channel list and subscription, stored
// under the engine lock; and the local sign-out.
#include "engine/sync.h"

#include <map>

#include "acct/signin.h"
#include "acct/subscription.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "engine/sysproxy.h"
#include "platform/env.h"

namespace nerio::engine {

// The match is exact, letter case included. The table is built on the first call and only read
// afterwards, so threads can share it without a lock.
std::string ianaZoneFor(const std::string& windowsName) {
  static const std::map<std::string, std::string> table = {
      {"Kaliningrad Standard Time", "Europe/Kaliningrad"},
      {"Russian Standard Time", "Europe/Moscow"},
      {"Volgograd Standard Time", "Europe/Volgograd"},
      {"Astrakhan Standard Time", "Europe/Astrakhan"},
      {"Saratov Standard Time", "Europe/Saratov"},
      {"Russia Time Zone 3", "Europe/Samara"},
      {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
      {"Omsk Standard Time", "Asia/Omsk"},
      {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
      {"Altai Standard Time", "Asia/Barnaul"},
      {"Tomsk Standard Time", "Asia/Tomsk"},
      {"North Asia Standard Time", "Asia/Krasnoyarsk"},
      {"North Asia East Standard Time", "Asia/Irkutsk"},
      {"Transbaikal Standard Time", "Asia/Chita"},
      {"Yakutsk Standard Time", "Asia/Yakutsk"},
      {"Vladivostok Standard Time", "Asia/Vladivostok"},
      {"Magadan Standard Time", "Asia/Magadan"},
      {"Sakhalin Standard Time", "Asia/Sakhalin"},
      {"Russia Time Zone 10", "Asia/Srednekolymsk"},
      {"Russia Time Zone 11", "Asia/Kamchatka"},
      {"Belarus Standard Time", "Europe/Minsk"},
      {"Central Asia Standard Time", "Asia/Almaty"},
      {"West Asia Standard Time", "Asia/Tashkent"},
      {"Georgian Standard Time", "Asia/Tbilisi"},
      {"Caucasus Standard Time", "Asia/Yerevan"},
      {"Azerbaijan Standard Time", "Asia/Baku"},
      {"FLE Standard Time", "Europe/Kyiv"},
      {"Turkey Standard Time", "Europe/Istanbul"},
      {"Arabian Standard Time", "Asia/Dubai"},
      {"SE Asia Standard Time", "Asia/Bangkok"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Central European Standard Time", "Europe/Warsaw"},
      {"GMT Standard Time", "Europe/London"},
      {"Tokyo Standard Time", "Asia/Tokyo"},
  };
  auto it = table.find(windowsName);
  return it == table.end() ? "" : it->second;
}

std::string zoneFromRegOutput(const std::string& output) {
  for (const auto& line : base::split(output, "\n")) {
    size_t pos = line.find("REG_SZ");
    if (pos == std::string::npos) continue;
    // Takes the rest of the line after the 6 characters of "REG_SZ" instead of splitting it into
    // fields, because zone names contain spaces: "TimeZoneKeyName REG_SZ Russian Standard Time"
    // gives "Europe/Moscow".
    return ianaZoneFor(base::trim(line.substr(pos + 6)));
  }
  return "";
}

// A failed query gives empty output, which holds no "REG_SZ" line and so ends as "".
std::string windowsTimeZone() {
  return zoneFromRegOutput(
      regQuery({"HKLM\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "/v", "TimeZoneKeyName"}));
}

std::string timeZone() {
  std::string tz = platform::env("TZ");
  return tz.empty() ? windowsTimeZone() : tz;
}

// The network calls run without `mu`, so the record can change during each of them. Each later
// write therefore first checks that the stored key is still the one the answer belongs to. Call it
// without holding `mu`, as it takes the lock itself.
void App::sync() {
  std::string key, token, installId;
  {
    base::MutexLock l(mu);
    const State& st = record_.state();
    key = st.Key;
    token = st.Token;
  }
  // SyncedAt is not touched here, so syncLoop comes back on its next round instead of waiting an
  // hour.
  if (key.empty()) return;
  if (!token.empty()) {
    acct::Session s = acct::CheckSession(token);
    if (s.status == acct::SessionInvalid) {
      // The server already holds the session invalid, so it is not told. The record is wiped, key
      // included, which leaves nothing to sync.
      logout(false);
      return;
    }
    // A status that is neither invalid nor valid changes nothing, and the sync goes on with the
    // stored key.
    if (s.status == acct::SessionValid) {
      base::MutexLock l(mu);
      State& st = record_.state();
      // Only while the key is still the one this sync started with: the
      // user may have changed it meanwhile.
      if (st.Key == key) {
        if (!s.key.empty() && s.key != st.Key) st.Key = s.key;
        if (s.expire > 0) st.Expire = s.expire;
        // Takes over a key the session has replaced. With the old one, the subscription would be
        // asked for the wrong key and the check before the final store would discard the answer.
        key = st.Key;
      }
    }
  }
  std::optional<acct::Channels> channels = acct::FetchChannels();
  {
    base::MutexLock l(mu);
    installId = record_.state().InstallID;
  }
  acct::setDeviceID(installId);
  base::Result<acct::Subscription> sub = acct::FetchSub(key, timeZone());

  base::MutexLock l(mu);
  State& st = record_.state();
  // The key was changed or signed out during the requests: both answers are dropped, and SyncedAt
  // stays as it is, so the new key does not pass for synced.
  if (st.Key != key) return;
  // A list older than the stored one is ignored. With ListVer 7 stored, version 6 is skipped,
  // while 7 is applied again and 8 replaces it.
  if (channels && channels->Version >= st.ListVer) {
    st.Templates = channels->Templates;
    st.ListVer = channels->Version;
    st.Reserve = channels->Reserve;
    st.TunOff = channels->TunOff;
    st.Settings = channels->Settings;
    st.BigProbeSec = channels->BigProbeSec;
  }
  if (sub.ok()) {
    st.Sub = std::move(sub.val.nodes);
    st.Rejected = false;
    if (sub.val.expire > 0) st.Expire = sub.val.expire;
  } else if (sub.err.is(acct::ErrRejected)) {
    st.Rejected = true;
  }
  st.SyncedAt = base::unixSeconds(clock_.wall());
  recompose();
  save();
}

void App::syncLoop() {
  for (;;) {
    int64_t syncedAt = 0;
    const int64_t now = base::unixSeconds(clock_.wall());
    {
      base::MutexLock l(mu);
      // Done before the age is computed: a SyncedAt one day ahead would make the age negative and
      // hold off syncing for over a day. Pulled back to `now`, it is due again in about an hour.
      if (pullFutureStamps(record_.state(), now)) save();
      syncedAt = record_.state().SyncedAt;
    }
    // A failed sync also records its time, so it is retried in an hour,
    // not in five minutes (the user can always refresh).
    if (now - syncedAt > 3600) sync();
    clock_.sleep(std::chrono::seconds(300));
  }
}

void App::logout(bool tellServer) {
  std::string token;
  disconnect();
  {
    base::MutexLock l(mu);
    // Copied before the reset below erases it, since the request to the server still needs it.
    token = record_.state().Token;
    // Resets the whole record, not just the account: the server lists, the settings and the
    // install ID go too.
    record_.state() = State{};
    page_.lastErr.clear();
    page_.note.clear();
    save();
  }
  // The local sign-out is already saved, so it holds whether or not this background request
  // succeeds.
  if (tellServer && !token.empty()) spawn("logout", [token] { acct::Logout(token); });
}

}  // namespace nerio::engine
