#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

// An error text meant for the user.
struct ErrorText {
  std::string text;
};

// A value or the error text that says why there is none.
template <typename T>
class Result {
 public:
  // No value yet; asio's co_spawn needs this for a task that ends by an
  // exception instead of an answer.
  Result() : outcome_(ErrorText{"no result"}) {}
  Result(T value) : outcome_(std::move(value)) {}
  Result(ErrorText error) : outcome_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(outcome_); }
  const T& value() const& { return std::get<T>(outcome_); }
  T& value() & { return std::get<T>(outcome_); }
  T&& value() && { return std::get<T>(std::move(outcome_)); }
  const std::string& error() const { return std::get<ErrorText>(outcome_).text; }

 private:
  std::variant<T, ErrorText> outcome_;
};

}  // namespace platform
