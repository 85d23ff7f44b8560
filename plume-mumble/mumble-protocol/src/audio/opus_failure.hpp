#pragma once

#include "mumble_protocol/protocol_error.hpp"

#include <opus.h>

#include <string>

namespace mumble_protocol::detail {

// The error of a failed libopus call, with libopus's own words for its code.
inline ProtocolError opus_failure(const std::string& call, int code) {
    return ProtocolError::OpusCodec{call + " failed: " + opus_strerror(code)};
}

}  // namespace mumble_protocol::detail
