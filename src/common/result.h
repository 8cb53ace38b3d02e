#pragma once
// Result of a fallible step: a value, or an error text of the form "code: message".
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vt {

struct Error;

// An error's text, as `error()` gives it. It reads as a string everywhere, but a `Result` made
// from it is that error again: an error's text never comes back as a value.
struct ErrorText : std::string {
  using std::string::string;  // so that `ok ? "text" : r.error()` still reads
  ErrorText() = default;
  explicit ErrorText(std::string text) : std::string(std::move(text)) {}
  operator Error() const;  // NOLINT(google-explicit-constructor)
};

struct Error {
  // Mutable so that `error()` of a const result is a plain lvalue: `ok ? some_string :
  // r.error()` then reads as a string, as it did when `error()` gave a `const std::string&`.
  mutable ErrorText text;
};

inline ErrorText::operator Error() const { return Error{*this}; }

inline Error err(std::string text) { return Error{ErrorText(std::move(text))}; }

// gtest would print the text as a list of characters.
inline void PrintTo(const ErrorText& text, std::ostream* os) {
  *os << '"' << static_cast<const std::string&>(text) << '"';
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(google-explicit-constructor)
  // Chosen over making a T from the text, so `return other.error();` stays an error.
  Result(const ErrorText& e) : v_(std::in_place_index<1>, Error{e}) {}  // NOLINT(google-explicit-constructor)
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_base_of_v<ErrorText, std::decay_t<U>> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  ErrorText& error() const { return std::get<1>(v_).text; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)), ok_(false) {}  // NOLINT(google-explicit-constructor)
  Result(const ErrorText& e) : e_{e}, ok_(false) {}   // NOLINT(google-explicit-constructor)
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  ErrorText& error() const { return e_.text; }
  Error take_error() && { return std::move(e_); }

 private:
  Error e_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace vt
