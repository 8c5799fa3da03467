#include "engine/selftest.h"

#include <cstdio>

#include "engine/app.h"

namespace nerio::engine {

int selftest(const std::string&, const std::string&) {
  // The TUN checks need the connect sequence; until they exist the test
  // says so and fails rather than passing untested.
  std::printf("версия %s\n", kVersion);
  std::printf("НЕТ самопроверка режима TUN в этой сборке ещё не готова \n");
  std::printf("ИТОГ: ЕСТЬ ПРОБЛЕМЫ\n");
  return 1;
}

}  // namespace nerio::engine
