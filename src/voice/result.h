#pragma once

#include <string>

#include "platform/result.h"

namespace voice {

using platform::ErrorText;
using platform::Result;

// The answer of a native command: its JSON text, or an error text.
using CommandAnswer = Result<std::string>;

inline CommandAnswer null_answer() { return CommandAnswer(std::string("null")); }

}  // namespace voice
