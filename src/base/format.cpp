/*
 * Renders a format string in one pass, taking the next argument for each verb; the argument's
 * stored kind, not the verb's letter, decides how it prints.
 */
#include "base/format.h"

#include <cstdio>

namespace nerio::base::fmt_detail {

static std::string plain(const Arg& a) {
  switch (a.kind) {
    case Arg::Int: return std::to_string(a.i);
    case Arg::Uint: return std::to_string(a.u);
    case Arg::Bool: return a.b ? "true" : "false";
    case Arg::Double: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.d);
      return buf;
    }
    case Arg::Text: return a.s;
  }
  return {};
}

std::string render(std::string_view fmt, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone percent sign at the end of the text is copied as it stands.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Arguments left over after the last verb are ignored.
    out += plain(args[next++]);
  }
  return out;
}

}  // namespace nerio::base::fmt_detail
