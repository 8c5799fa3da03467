// printf-style formatting with the few verbs the journal and the user texts
// use: %d (integer), %s (text), %v (flag as true/false, error as its text or
// "<nil>", anything else as %d/%s would), %% (a percent sign). A verb
// without an argument prints "%!v(MISSING)"-style text instead of failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace nerio::base {

namespace fmt_detail {
struct Arg {
  enum Kind { Int, Uint, Text, Bool, Double } kind = Text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
};

inline Arg toArg(bool v) { Arg a; a.kind = Arg::Bool; a.b = v; return a; }
inline Arg toArg(const Error& e) { Arg a; a.kind = Arg::Text; a.s = e.str(); return a; }
inline Arg toArg(std::string_view v) { Arg a; a.kind = Arg::Text; a.s = std::string(v); return a; }
inline Arg toArg(const std::string& v) { Arg a; a.kind = Arg::Text; a.s = v; return a; }
inline Arg toArg(const char* v) { Arg a; a.kind = Arg::Text; a.s = v ? v : ""; return a; }
inline Arg toArg(double v) { Arg a; a.kind = Arg::Double; a.d = v; return a; }
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
Arg toArg(T v) {
  if constexpr (std::is_signed_v<T>) {
    Arg a;
    a.kind = Arg::Int;
    a.i = v;
    return a;
  } else {
    Arg a;
    a.kind = Arg::Uint;
    a.u = v;
    return a;
  }
}

std::string render(std::string_view fmt, const std::vector<Arg>& args);
}  // namespace fmt_detail

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return fmt_detail::render(fmt, {fmt_detail::toArg(args)...});
}

}  // namespace nerio::base
