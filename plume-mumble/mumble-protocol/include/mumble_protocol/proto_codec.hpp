#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <google/protobuf/message.h>

#include "mumble_protocol/protocol_error.hpp"
#include "mumble_protocol/result.hpp"

namespace mumble_protocol {

// Nesting levels a message decoded from the wire may use (nested messages and
// skipped groups).
inline constexpr int kDecodeNestingBudget = 100;

// Decodes `bytes` into `record` by the strict proto2 rules of the control
// protocol, driven by the record's descriptor: required fields start at their
// defaults, scalars are replaced, nested messages and oneof alternatives merge,
// lists append (packed and unpacked alike), unknown fields are skipped and
// dropped. On failure the record is left partly merged and must be discarded.
std::optional<DecodeError> merge_message(std::span<const std::uint8_t> bytes,
                                         google::protobuf::Message& record,
                                         int nesting_budget = kDecodeNestingBudget);

// A fresh record of type T decoded from `bytes`.
template <typename T>
Result<T> decode_message(std::span<const std::uint8_t> bytes) {
    T record;
    if (std::optional<DecodeError> error = merge_message(bytes, record)) {
        return ProtocolError{ProtocolError::Decode{std::move(*error)}};
    }
    return record;
}

// Sets every absent required field, in the record and in every nested record
// it holds, to its default.
void fill_required_fields(google::protobuf::Message& record);

// Exact length of the record's encoding (required fields counted as written).
std::size_t encoded_length(const google::protobuf::Message& record);

// The record's encoding: fields in ascending number, optional fields when
// present, required fields always (absent ones with their defaults).
std::vector<std::uint8_t> encode_message(const google::protobuf::Message& record);

// Writes the encoding into `out`, which holds exactly encoded_length(record)
// bytes.
void encode_message_into(const google::protobuf::Message& record, std::span<std::uint8_t> out);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace mumble_protocol
