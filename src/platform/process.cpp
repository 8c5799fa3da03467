// Pieces of process handling that are the same everywhere.
#include "platform/process.h"

namespace nerio::platform {

// The rules CommandLineToArgvW reads back: quote when the argument is empty
// or holds a space, tab or quote; backslashes are doubled only before a
// quote (literal or the closing one).
std::string quoteWindowsArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(slashes, '\\');
      out += c;
    }
    slashes = 0;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace nerio::platform
