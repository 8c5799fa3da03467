// The user interface: one self-contained HTML document built into the
// program and served at "/".
#pragma once

#include <string_view>

namespace nerio::page {

// The whole page, UTF-8. The bytes live in the executable for the life of
// the process; any thread may call this at any time.
std::string_view html();

}  // namespace nerio::page
