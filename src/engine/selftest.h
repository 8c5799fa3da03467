// The command-line self-test of TUN mode ("--selftest FOLDER").
#pragma once

#include <string>

namespace nerio::engine {

// Runs the checks with `dir` as the working folder; 0 when all passed.
int selftest(const std::string& dir, const std::string& corePath);

}  // namespace nerio::engine
