// The user interface: one self-contained HTML document built into the
// program and served at "/".
#pragma once

#include <string_view>

namespace nerio::page {
std::string_view html();
}
