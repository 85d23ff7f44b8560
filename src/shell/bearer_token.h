#pragma once
// Which texts the page bridge's token store keeps as a bearer token: one the
// HTTP bridge can send as "Authorization: Bearer <token>" (the b64token form:
// letters, digits, "-", ".", "_", "~", "+", "/", then any "="), of at most
// 4096 bytes. Anything else (a line break, NUL, bytes that are not text, a
// megabyte of data) would make every request fail while the page believes
// the account linked.

#include <cstddef>
#include <string_view>

namespace shell {

inline constexpr std::size_t kMaxBearerTokenBytes = 4096;

bool is_usable_bearer_token(std::string_view token);

// What the page hears when the back end hands over a token that fails the check.
inline constexpr const char* kUnusableTokenText = "The back end issued a token this companion cannot use.";

}  // namespace shell
