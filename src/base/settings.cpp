/*
 * Builds the compiled-in settings, publishes them as an immutable version behind an atomic
 * pointer, and lets a JSON text replace values by key. An override runs one way: the path comes
 * from the environment, the file is read, its keys are applied to a copy of the settings in force,
 * and the copy is published as a new version. An error on that way returns before publishing, so
 * the version in force stays as it was. Writers take turns on a mutex, while readers only load the
 * pointer.
 */
#include "base/settings.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "platform/env.h"
#include "platform/files.h"

namespace nerio::base {

namespace {

// Placeholder values of the service's own data are marked PLACEHOLDER; the
// addresses are from the documentation ranges (RFC 5737) and the names
// under .example (RFC 2606), so nothing real is ever contacted by them.
Settings makeDefaults() {
  // Fields not assigned below keep the initialisers of the struct; acctTimeScale stays 1 this way.
  Settings s;
  s.apiHosts = {"api1.nerio.example", "api2.nerio.example", "api3.nerio.example",
                "api4.nerio.example"};  // PLACEHOLDER
  s.siteHost = "nerio.example";         // PLACEHOLDER
  s.channelListURLs = {"https://nerio.example/channels.json", "https://api1.nerio.example/app/channels.json",
                       "https://api2.nerio.example/app/channels.json",
                       "https://api3.nerio.example/app/channels.json"};  // PLACEHOLDER
  // PLACEHOLDER: 32 zero bytes; no list verifies against it.
  s.channelListKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  s.dnsResolver = "1.1.1.1:53";
  s.caFile = "";
  s.coreURL = "https://api1.nerio.example/app/xray.exe";  // PLACEHOLDER
  s.coreSHA256 = std::string(64, '0');                     // PLACEHOLDER
  s.probeURLs = {"https://www.google.com/generate_204", "http://1.1.1.1/"};
  s.internetURLs = {"https://ya.ru/", "https://www.google.com/generate_204"};
  // A 100 MB file of Hetzner's speed-test server, a 1 MB file of OVH's, a
  // 64 KiB download of Cloudflare's speed test; only 64 KiB of each is read.
  s.bigProbeURLs = {"https://fsn1-speed.hetzner.com/100MB.bin", "https://proof.ovh.net/files/1Mb.dat",
                    "https://speed.cloudflare.com/__down?bytes=65536"};
  s.dnsCheckDomain = "gstatic.com";
  s.tunDNS = "172.19.0.2:53";
  s.nameCheckHost = "www.gstatic.com";  // Google's static-content server
  s.botUrl = "https://t.me/nerio_vpn_bot";  // PLACEHOLDER
  s.siteBuy = "https://nerio.example/#pricing";  // PLACEHOLDER
  s.telegramPrefix = "https://t.me/";
  s.sitePrefix = "https://nerio.example/";  // PLACEHOLDER
  s.connectivityURL = "https://www.google.com/generate_204";
  s.russianURL = "https://ya.ru/";
  s.telegramHost = "telegram.org";
  s.telegramAddr = "149.154.167.99:443";
  // PLACEHOLDER servers: five servers, each over xhttp and over raw TCP.
  const struct {
    const char* ip;
    // Becomes the path of the xhttp link: "stream" gives path=%2Fstream, which decodes to
    // "/stream". The raw TCP links do not use it.
    const char* word;
    const char* sni;
    const char* pbk;
    const char* sid;
    // Goes behind "#" as the fragment of the link. The raw TCP loop adds "-R", so "Nerio-DE-1" and
    // "Nerio-DE-1-R" are two links to the same address.
    const char* tag;
  } servers[] = {
      {"192.0.2.10", "stream", "www.cover-one.example", "Qm9udXNQbGFjZWhvbGRlcktleU9uZUZvck5lcmlvMDE", "0a1b2c3d4e5f6071",
       "Nerio-DE-1"},
      {"192.0.2.20", "media", "www.cover-two.example", "Qm9udXNQbGFjZWhvbGRlcktleVR3b0Zvck5lcmlvMDI", "1b2c3d4e5f607182",
       "Nerio-NL-1"},
      {"198.51.100.30", "files", "www.cover-three.example", "Qm9udXNQbGFjZWhvbGRlcktleVRocmVlRm9yTmVyaW8", "2c3d4e5f60718293",
       "Nerio-FI-1"},
      {"198.51.100.40", "assets", "www.cover-four.example", "Qm9udXNQbGFjZWhvbGRlcktleUZvdXJGb3JOZXJpbzA", "3d4e5f607182939a",
       "Nerio-SE-1"},
      {"203.0.113.50", "static", "www.cover-five.example", "Qm9udXNQbGFjZWhvbGRlcktleUZpdmVGb3JOZXJpbzA", "4e5f607182939aab",
       "Nerio-LV-1"},
  };
  // The xhttp links on port 443 go in first and the raw ones on port 2096 after them, ten in all;
  // BuiltinNodes keeps this order. "__KEY__" stands where the user part of the link goes and is
  // replaced there by the access key.
  for (const auto& v : servers)
    s.builtinLinks.push_back(std::string("vless://__KEY__@") + v.ip + ":443?encryption=none&type=xhttp&path=%2F" + v.word +
                             "&fp=chrome&sni=" + v.sni + "&mode=packet-up&security=reality&pbk=" + v.pbk +
                             "&sid=" + v.sid + "#" + v.tag);
  // A second loop rather than a second push in the first one, as that would interleave the two
  // transports and change the order of the list.
  for (const auto& v : servers)
    s.builtinLinks.push_back(std::string("vless://__KEY__@") + v.ip +
                             ":2096?encryption=none&type=raw&flow=xtls-rprx-vision&fp=chrome&sni=" + v.sni +
                             "&security=reality&pbk=" + v.pbk + "&sid=" + v.sid + "#" + v.tag + "-R");
  // PLACEHOLDER withdrawn servers; one of them is a built-in server above.
  s.retiredHosts = {
      {"198.51.100.40", "SE-1, Example Hosting: провайдер закрыл подсеть"},
      {"203.0.113.61", "DE-2, Example Cloud"},
      {"203.0.113.62", "DE-3, Example Cloud (заблокирован)"},
      {"203.0.113.63", "NL-2, Example Networks"},
      {"203.0.113.64", "NL-3, Example Networks: медленный канал"},
      {"203.0.113.65", "FI-2, Example Datacenter"},
      {"203.0.113.66", "TR-1, Example Hosting (переезд)"},
  };
  s.dnsOther = {"https://1.1.1.1/dns-query", "https://dns.google/dns-query"};
  s.dnsDirect = "77.88.8.8";
  s.failoverUrl = "https://www.google.com/generate_204";
  s.ruServiceDomains = {"domain:oneme.ru",     "domain:tamtam.chat", "domain:vk.com",     "domain:vk.ru",
                        "domain:userapi.com",  "domain:vkuser.net",  "domain:vk-cdn.net", "domain:mycdn.me",
                        "domain:wbbasket.ru",  "domain:ozone.ru"};
  return s;
}

// Callers keep the reference settings() gives them across their work, on
// any thread, so a replaced version is never freed: settings change only at
// start (and between tests), and the few old copies cost nothing worth a
// lifetime scheme. Nothing here is destroyed at exit either, as detached
// tasks may still read it then; every version stays reachable.
struct Versions {
  // Serialises writers only; settings() reads without it.
  std::mutex mu;
  // Owns every version. The vector may move its pointers when it grows, but the Settings they
  // point to stay at their addresses, so references handed out earlier remain valid. Storing
  // Settings by value here would break that.
  std::vector<std::unique_ptr<const Settings>> kept;
  // Points at the last element of kept. It is null only until the first set(), which versions()
  // makes before anyone else can see the object.
  std::atomic<const Settings*> current{nullptr};

  void set(Settings s) {
    std::lock_guard<std::mutex> l(mu);
    kept.push_back(std::make_unique<const Settings>(std::move(s)));
    // The version must be complete and owned by kept before it is published. The release store
    // pairs with the acquire load in settings(), so a thread that sees the new pointer also sees
    // the finished contents.
    current.store(kept.back().get(), std::memory_order_release);
  }
};

// The language runs the initialiser of a local static once, even when several threads arrive
// together. The defaults are set inside it, so settings() finds a current version on the very
// first call.
Versions& versions() {
  static Versions* v = [] {
    auto* n = new Versions;
    n->set(makeDefaults());
    return n;
  }();
  return *v;
}

// A missing key counts as success and leaves out alone, which is how a partial file keeps the
// other values. A value of another type, null included, returns false, also without touching out.
bool readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Same contract as readText, for an array of strings. The list is collected in v first, so one
// wrong element leaves out unchanged. A given array replaces the whole list, and [] makes it
// empty.
bool readList(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return true;
}

}  // namespace

// Builds a new record on each call, so overrides in force do not show in it.
Settings defaultSettings() { return makeDefaults(); }

// The reference stays valid but stays with its version: after setSettings a caller has to call
// again to see the new values.
const Settings& settings() { return *versions().current.load(std::memory_order_acquire); }

void setSettings(const Settings& s) { versions().set(s); }

// Works on the copy n and moves it into s only after every key has passed, so on an error s keeps
// all its old values.
Error applySettingsJson(Settings& s, const std::string& text) {
  Json j = parseJson(text);
  if (j.is_discarded() || !j.is_object()) return Error::make("файл настроек не читается как объект JSON");
  Settings n = s;
  // The chain stops at the first value of the wrong type; what is left unread does not matter, as
  // n is then dropped. A field needs its own entry here, or its key in the file has no effect.
  bool ok = readList(j, "apiHosts", n.apiHosts) && readText(j, "siteHost", n.siteHost) &&
            readList(j, "channelListURLs", n.channelListURLs) && readText(j, "channelListKey", n.channelListKey) &&
            readText(j, "dnsResolver", n.dnsResolver) && readText(j, "caFile", n.caFile) &&
            readText(j, "coreURL", n.coreURL) && readText(j, "coreSHA256", n.coreSHA256) &&
            readList(j, "probeURLs", n.probeURLs) && readList(j, "internetURLs", n.internetURLs) &&
            readList(j, "bigProbeURLs", n.bigProbeURLs) && readText(j, "dnsCheckDomain", n.dnsCheckDomain) && readText(j, "tunDNS", n.tunDNS) &&
            readText(j, "nameCheckHost", n.nameCheckHost) && readText(j, "botUrl", n.botUrl) &&
            readText(j, "siteBuy", n.siteBuy) && readText(j, "telegramPrefix", n.telegramPrefix) &&
            readText(j, "sitePrefix", n.sitePrefix) && readText(j, "connectivityURL", n.connectivityURL) &&
            readText(j, "russianURL", n.russianURL) && readText(j, "telegramHost", n.telegramHost) &&
            readText(j, "telegramAddr", n.telegramAddr) && readList(j, "builtinLinks", n.builtinLinks) &&
            readList(j, "dnsOther", n.dnsOther) && readText(j, "dnsDirect", n.dnsDirect) &&
            readText(j, "failoverUrl", n.failoverUrl) && readList(j, "ruServiceDomains", n.ruServiceDomains);
  // Testing ok first keeps an earlier failure from being overwritten by a good value here. 0.5 is
  // taken and halves the limits; 0, 1.5 and "0.5" as a string are errors.
  if (auto it = j.find("acctTimeScale"); ok && it != j.end()) {
    ok = it->is_number() && it->get<double>() > 0 && it->get<double>() <= 1;
    if (ok) n.acctTimeScale = it->get<double>();
  }
  if (auto it = j.find("retiredHosts"); ok && it != j.end()) {
    if (!it->is_object()) {
      ok = false;
    } else {
      // The table is replaced, not merged: a file naming a single address leaves just that one
      // withdrawn, and {} leaves none.
      n.retiredHosts.clear();
      // A note that is not a string reads as "" instead of failing, since lookups use the key
      // alone.
      for (auto e = it->begin(); e != it->end(); ++e)
        n.retiredHosts[e.key()] = e->is_string() ? e->get<std::string>() : "";
    }
  }
  if (!ok) return Error::make("в файле настроек значение неверного типа");
  s = std::move(n);
  return {};
}

Error loadSettingsOverride() {
  std::string path = platform::env("NERIO_SETTINGS");
  if (path.empty()) return {};
  auto r = platform::readFile(path, 1 << 20);
  if (r.err) return Error::make("файл настроек " + path + " не прочитан: " + r.err.str());
  // Starts from the version in force, so keys absent from the file keep their present values. The
  // copy is local, and a failure below publishes nothing.
  Settings s = settings();
  if (auto e = applySettingsJson(s, r.val)) return Error::make("файл настроек " + path + ": " + e.str());
  setSettings(s);
  return {};
}

}  // namespace nerio::base
