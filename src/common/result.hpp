// A value or an error text. Errors cross every boundary of this program as
// plain English text; lower layers compose them as "phrase: cause".
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kavro {

struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return either a plain value or `err(...)`.
  // The index fixes the alternative by position, not by type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first: on a failed result std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  // Callable only on an rvalue, as in `std::move(r).take_error()`, to hand the error to a Result
  // of another type.
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // Success is the default, so `return {};` reports it.
  Result() = default;
  Result(Error e) : error_(std::move(e.message)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  // On success this yields an Error with empty text, and a Status built from that counts as
  // failed.
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  // Kept apart from the text, so an error with an empty message is still a failure.
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kavro
