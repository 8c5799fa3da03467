#include "engine/reserve.h"

#include <string_view>

#include "base/strings.h"
#include "engine/app.h"

namespace nerio::engine {

namespace {
std::string_view withoutPrefix(std::string_view tag) {
  constexpr std::string_view p = "Nerio-";
  if (base::startsWith(tag, p)) tag.remove_prefix(p.size());
  return tag;
}
}  // namespace

bool isReserveTag(const std::string& tag, const std::vector<std::string>& reserve) {
  std::string_view t = withoutPrefix(tag);
  for (const auto& r : reserve)
    if (withoutPrefix(r) == t) return true;
  return false;
}

bool App::isReserve(const std::string& tag) { return isReserveTag(tag, state.Reserve); }

}  // namespace nerio::engine
