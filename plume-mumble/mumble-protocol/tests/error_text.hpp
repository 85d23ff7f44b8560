#pragma once

#include <string>

#include "mumble_protocol/result.hpp"

namespace mumble_protocol::test {

// The display text of a refusal, or a marker when the call succeeded.
template <typename T>
std::string error_text(const Result<T>& result) {
    return result.ok() ? "(no error)" : result.error().display();
}

}  // namespace mumble_protocol::test
