/*
 * Carries the outcome of an operation as one return value, which the caller tests with ok() before
 * taking out either the value or the error. The void specialization has no value to hold, so it
 * stores just an optional error.
 */
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "mumble_protocol/protocol_error.hpp"

namespace mumble_protocol {

// A value or the ProtocolError that prevented it. Failures cross the
// library's boundary as values, never as exceptions.
template <typename T>
class [[nodiscard]] Result {
public:
    // Implicit, like the error constructor, so a function can return a plain value or a
    // ProtocolError directly.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(ProtocolError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Requires ok(); with NDEBUG the assert is gone and std::get throws std::bad_variant_access
    // instead.
    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const ProtocolError& error() const& { assert(!ok()); return std::get<1>(state_); }
    ProtocolError&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, ProtocolError> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    // Success is the default state, so `return {};` reports it.
    Result() = default;
    Result(ProtocolError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const ProtocolError& error() const& { assert(!ok()); return *error_; }
    // Moves the error out but leaves the optional engaged, so ok() stays false afterwards.
    ProtocolError&& error() && { assert(!ok()); return *std::move(error_); }

private:
    std::optional<ProtocolError> error_;
};

}  // namespace mumble_protocol
