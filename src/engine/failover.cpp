#include "engine/failover.h"

#include "acct/remote.h"
#include "engine/app.h"

namespace nerio::engine {

namespace {

// Decodes UTF-8 and calls `unit` with each UTF-16 code unit. A byte that
// does not start a valid sequence counts as U+FFFD.
template <class F>
void forEachUtf16(std::string_view s, F unit) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
      if (need == 3 && b > 0xEF) need = 0;
      if (need && i + need <= s.size()) {
        uint32_t v = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          auto c = static_cast<unsigned char>(s[i + k]);
          if ((c & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= kMin[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<int64_t>(0xD800 + (cp >> 10)));
      unit(static_cast<int64_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<int64_t>(cp));
    }
    i += len;
  }
}

}  // namespace

bool inFailoverCohort(std::string_view installId, int64_t share) {
  if (share < 1 || installId.empty()) return false;
  if (share > 99) return true;
  int64_t h = 0;
  forEachUtf16(installId, [&](int64_t u) { h = (h * 31 + u) % 1000003; });
  return h % 100 < share;
}

base::Json failoverRules(const base::Json& rules) {
  base::Json out = base::Json::array();
  if (rules.is_array()) {
    for (const auto& rule : rules) {
      auto tag = rule.find("outboundTag");
      if (tag != rule.end() && tag->is_string() && tag->get_ref<const std::string&>() == "proxy") {
        base::Json r = rule;
        r.erase("outboundTag");
        r["balancerTag"] = kFailoverBalancer;
        out.push_back(std::move(r));
      } else {
        out.push_back(rule);
      }
    }
  }
  out.push_back(base::Json{{"type", "field"}, {"network", "tcp,udp"}, {"balancerTag", kFailoverBalancer}});
  return out;
}

std::optional<chans::Node> App::failoverBackup(const chans::Node& connected, const acct::Remote& remote) {
  // Only a core on the product's own ports gets a group; a core beside
  // another (a trial's, whose probes judge one server alone) never does.
  if (portOff() != 0 || !inFailoverCohort(record_.state().InstallID, remote.failoverShare)) return std::nullopt;
  const chans::Node* first = nullptr;
  for (const auto& n : record_.state().Nodes) {
    if (n.Tag == connected.Tag || n.Host == connected.Host || n.Host.empty() || isReserve(n.Tag)) continue;
    // A partner on the same transport is the likeliest to pass this network.
    if (n.Net == connected.Net) return n;
    if (!first) first = &n;
  }
  if (first) return *first;
  return std::nullopt;
}

}  // namespace nerio::engine
