// The command-line self-test of TUN mode ("--selftest FOLDER").
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"

namespace nerio::engine {

// What the self-test takes from its surroundings; tests replace parts.
struct SelftestEnv {
  std::function<void(const std::string&)> print;  // a piece of the output
  base::Clock* clock = nullptr;                   // the waits for the core
  std::function<bool()> isAdmin;
  std::function<bool(const std::string& corePath)> canTun;
};

// Runs the checks with `dir` as the working folder, printing one line per
// check to standard output; 0 when all passed, 1 otherwise.
int selftest(const std::string& dir, const std::string& corePath);
int selftest(const std::string& dir, const std::string& corePath, const SelftestEnv& env);

}  // namespace nerio::engine
