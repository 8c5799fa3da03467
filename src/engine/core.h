// The core process's helpers that need no engine object.
#pragma once

#include <string>

namespace nerio::engine {

// The reason, in Russian, why a core did not start, from its output.
std::string причинаОтказа(const std::string& output);

}  // namespace nerio::engine
