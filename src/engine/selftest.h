// The command-line self-test of TUN mode ("--selftest FOLDER").
#pragma once

#include <functional>
#include <string>

#include "engine/env.h"

namespace nerio::engine {

// Where the self-test's output goes, a piece at a time.
using SelftestPrint = std::function<void(const std::string&)>;

// Runs the checks with `dir` as the working folder, printing one line per
// check to standard output; 0 when all passed, 1 otherwise.
int selftest(const std::string& dir, const std::string& corePath);
// The same in `env`'s world (its clock for the waits, its rights), printing
// through `print`.
int selftest(const std::string& dir, const std::string& corePath, Env& env, const SelftestPrint& print);

}  // namespace nerio::engine
