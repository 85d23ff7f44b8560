/*
 * Holds either a value or an error text in one variant, told apart by position.
 */
#pragma once
// A value or an error text: what the shell's queries and commands answer.

#include <string>
#include <utility>
#include <variant>

namespace shell {

template <class T>
class Result {
 public:
  // Choosing the alternative by index keeps Result<std::string> unambiguous, where both are
  // strings.
  static Result ok(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result fail(std::string error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Check has_value first: std::get throws std::bad_variant_access on a failure, as error() does
  // on a success.
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}
  std::variant<T, std::string> state_;
};

}  // namespace shell
