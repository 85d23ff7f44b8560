/*
 * Checks a token's length and characters, with trailing padding set aside before the character
 * check.
 */
#include "shell/bearer_token.h"

namespace shell {

namespace {

bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

bool is_usable_bearer_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxBearerTokenBytes) return false;
  // Only trailing signs are skipped: ab== leaves ab, while the sign in a=b reaches the loop and
  // fails.
  std::size_t end = token.size();
  while (end > 0 && token[end - 1] == '=') --end;
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    if (!is_token_character(token[i])) return false;
  }
  return true;
}

}  // namespace shell
