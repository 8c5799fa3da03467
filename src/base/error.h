// Error values: an absent error is "nil"; a present one carries a text.
// Fixed errors (ErrOffline, errCanceled …) are single objects and are
// compared by identity, never by text: two errors with the same text made
// by separate calls of Error::make are different errors.
// Both Error and Result are [[nodiscard]]: a call whose error nobody looks
// at fails the build (-Werror=unused-result, in every target). Where
// dropping one is right, say so:
// `(void)call(); // why`.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace nerio::base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil
  static Error make(std::string text) {
    Error e;
    e.p_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }
  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }
  // The text; "<nil>" for no error, as the journal prints it.
  const std::string& str() const {
    static const std::string nil = "<nil>";
    return p_ ? *p_ : nil;
  }
  // Identity comparison.
  bool is(const Error& other) const { return p_ == other.p_; }
  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }
  friend bool operator!=(const Error& a, const Error& b) { return a.p_ != b.p_; }

 private:
  std::shared_ptr<const std::string> p_;
};

// A value together with an error; the value is meaningful only without one.
template <class T>
struct [[nodiscard]] Result {
  T val{};
  Error err;
  bool ok() const { return err.ok(); }
};

}  // namespace nerio::base
