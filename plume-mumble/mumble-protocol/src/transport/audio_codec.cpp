/*
 * Encodes and decodes voice packets and pings in two formats: a legacy one with a type in the top
 * three bits and prefix-coded integers, and a protobuf one behind a single leading byte. Both
 * decode into the same AudioPacket and UdpPing types, so callers choose a format only when they
 * encode. Protobuf output is written by hand in two passes over one template, first counting and
 * then appending, while protobuf input goes through the shared message decoder. The leading byte
 * has different meanings on direct UDP and in the tunnel, so each has its own entry point.
 */
#include "mumble_protocol/transport/audio_codec.hpp"

#include <bit>
#include <cstdio>
#include <string>
#include <utility>

#include "mumble_protocol/mumble_udp.pb.h"
#include "mumble_protocol/proto_codec.hpp"

namespace mumble_protocol {
namespace {

constexpr std::uint8_t opus_type = 4;
constexpr std::uint8_t protobuf_audio_byte = 0;
constexpr std::uint8_t protobuf_ping_byte = 1;
// Type 1 in the top three bits, which is what decode_udp_message tests with first >> 5.
constexpr std::uint8_t legacy_ping_byte = 0x20;
// The legacy size word keeps the Opus length in its low 13 bits, at most 8191, and the terminator
// flag in bit 13 just above.
constexpr std::uint32_t size_word_length_mask = 0x1FFF;
constexpr std::uint32_t size_word_terminator = 1u << 13;

ProtocolError invalid(std::string text) { return ProtocolError::InvalidState{std::move(text)}; }

std::string hex_byte(std::uint8_t byte, bool upper) {
    // Two hex digits and the terminating null.
    char text[3];
    std::snprintf(text, sizeof text, upper ? "%02X" : "%02x", byte);
    return text;
}

// ---- Protocol Buffers writing: the exact length first, then one buffer ----

struct LengthCounter {
    std::size_t length = 0;
    void byte(std::uint8_t) { ++length; }
    void bytes(std::span<const std::uint8_t> data) { length += data.size(); }
};

// Offers the same two operations as LengthCounter, so one writer template can run against either
// and the counted length matches the bytes appended.
struct Appender {
    std::vector<std::uint8_t>& out;
    void byte(std::uint8_t value) { out.push_back(value); }
    void bytes(std::span<const std::uint8_t> data) { out.insert(out.end(), data.begin(), data.end()); }
};

enum WireType : std::uint8_t { varint_wire = 0, length_delimited_wire = 2, fixed32_wire = 5 };

template <typename Sink>
void put_varint(Sink& sink, std::uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low eight bits, that is seven value bits plus the continuation bit.
        // For 300 the first byte is AC, and the shifted remainder 2 ends the number.
        sink.byte(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    sink.byte(static_cast<std::uint8_t>(value));
}

// Keys are varints themselves, so field 16 needs two bytes: 16 << 3 is 128, written as 80 01.
template <typename Sink>
void put_key(Sink& sink, std::uint32_t field, WireType wire) {
    put_varint(sink, std::uint64_t{field} << 3 | wire);
}

template <typename Sink>
void put_fixed32(Sink& sink, std::uint32_t bits) {
    // Shifting out the low byte first gives little-endian output on hosts of either byte order.
    for (int i = 0; i < 4; ++i) sink.byte(static_cast<std::uint8_t>(bits >> (8 * i)));
}

template <typename Sink>
void put_nonzero(Sink& sink, std::uint32_t field, std::uint64_t value) {
    // Zero is the default a reader assumes for an absent proto3 field, so leaving it out loses
    // nothing.
    if (value == 0) return;
    put_key(sink, field, varint_wire);
    put_varint(sink, value);
}

enum class HeaderField { written, left_out };

template <typename Sink>
void write_audio(Sink& sink, const AudioPacket& packet, HeaderField header_field) {
    // A header is written even when its value is 0, because a oneof records which alternative is
    // set and a reader can tell that apart from no header.
    if (packet.header && header_field == HeaderField::written) {
        put_key(sink, packet.header->kind == Header::Kind::target ? 1 : 2, varint_wire);
        put_varint(sink, packet.header->value);
    }
    put_nonzero(sink, 3, packet.sender_session);
    put_nonzero(sink, 4, packet.frame_number);
    if (!packet.opus_data.empty()) {
        put_key(sink, 5, length_delimited_wire);
        put_varint(sink, packet.opus_data.size());
        sink.bytes(packet.opus_data);
    }
    if (!packet.positional_data.empty()) {
        put_key(sink, 6, length_delimited_wire);
        // The packed list's prefix counts bytes, four per float, not elements.
        put_varint(sink, packet.positional_data.size() * 4);
        for (float value : packet.positional_data) put_fixed32(sink, std::bit_cast<std::uint32_t>(value));
    }
    // NaN compares unequal to zero and is written; negative zero is not.
    if (packet.volume_adjustment != 0.0f) {
        put_key(sink, 7, fixed32_wire);
        put_fixed32(sink, std::bit_cast<std::uint32_t>(packet.volume_adjustment));
    }
    if (packet.is_terminator) {
        put_key(sink, 16, varint_wire);
        sink.byte(1);
    }
}

template <typename Sink>
void write_ping(Sink& sink, const UdpPing& ping) {
    put_nonzero(sink, 1, ping.timestamp);
    put_nonzero(sink, 2, ping.request_extended_information ? 1 : 0);
    put_nonzero(sink, 3, ping.server_version_v2);
    put_nonzero(sink, 4, ping.user_count);
    put_nonzero(sink, 5, ping.max_user_count);
    put_nonzero(sink, 6, ping.max_bandwidth_per_user);
}

// The message's encoding behind an optional first byte, in one allocation.
template <typename Record, typename Write>
std::vector<std::uint8_t> encode_exact(std::optional<std::uint8_t> first, const Record& record, Write write) {
    // The first pass only measures, so the second can append into storage reserved at the exact
    // size. The writer must produce the same bytes both times.
    LengthCounter counter;
    write(counter, record);
    std::vector<std::uint8_t> out;
    out.reserve(counter.length + (first ? 1 : 0));
    if (first) out.push_back(*first);
    Appender appender{out};
    write(appender, record);
    return out;
}

// A function template can't be passed as a value for two sink types at once; a generic lambda can,
// and it also fixes the header choice.
const auto audio_writer = [](auto& sink, const AudioPacket& packet) {
    write_audio(sink, packet, HeaderField::written);
};
const auto headerless_audio_writer = [](auto& sink, const AudioPacket& packet) {
    write_audio(sink, packet, HeaderField::left_out);
};
const auto ping_writer = [](auto& sink, const UdpPing& ping) { write_ping(sink, ping); };

// ---- decoding through the strict control-protocol decoder ----

AudioPacket from_record(mumble_udp::Audio&& record) {
    AudioPacket packet;
    switch (record.header_case()) {
        case mumble_udp::Audio::kTarget: packet.header = Header::target(record.target()); break;
        case mumble_udp::Audio::kContext: packet.header = Header::context(record.context()); break;
        // The packet's header stays empty, which decode_protobuf_audio relies on to know when the
        // leading byte should supply the target.
        case mumble_udp::Audio::HEADER_NOT_SET: break;
    }
    packet.sender_session = record.sender_session();
    packet.frame_number = record.frame_number();
    const std::string& opus = record.opus_data();
    packet.opus_data.assign(opus.begin(), opus.end());
    packet.positional_data.assign(record.positional_data().begin(), record.positional_data().end());
    packet.volume_adjustment = record.volume_adjustment();
    packet.is_terminator = record.is_terminator();
    return packet;
}

UdpPing from_record(const mumble_udp::Ping& record) {
    return UdpPing{
        .timestamp = record.timestamp(),
        .request_extended_information = record.request_extended_information(),
        .server_version_v2 = record.server_version_v2(),
        .user_count = record.user_count(),
        .max_user_count = record.max_user_count(),
        .max_bandwidth_per_user = record.max_bandwidth_per_user(),
    };
}

template <typename To, typename From>
Result<To> converted(Result<From> decoded) {
    // An error passes through unchanged; on success the record type selects the from_record
    // overload.
    if (!decoded) return std::move(decoded).error();
    return from_record(std::move(decoded).value());
}

}  // namespace

// Not the protobuf varint: the first byte's leading bits give the length, and the value follows
// with its high byte first. 300 is 0x12C, so it takes the two-byte form 0x80 | 1 = 81, then 2C.
void encode_varint_mumble(std::uint64_t value, std::vector<std::uint8_t>& output) {
    // Narrowing keeps the low eight bits, so the shifted values below need no mask. The range
    // tests ensure that the top part never reaches into the prefix bits.
    const auto put = [&output](std::uint64_t byte) { output.push_back(static_cast<std::uint8_t>(byte)); };
    if (value < 0x80) {
        put(value);
    } else if (value < 0x4000) {
        put(0x80 | value >> 8);
        put(value);
    } else if (value < 0x20'0000) {
        put(0xC0 | value >> 16);
        put(value >> 8);
        put(value);
    } else if (value < 0x1000'0000) {
        put(0xE0 | value >> 24);
        put(value >> 16);
        put(value >> 8);
        put(value);
    } else if (value <= 0xFFFF'FFFF) {
        put(0xF0);
        for (int shift = 24; shift >= 0; shift -= 8) put(value >> shift);
    } else {
        put(0xF4);
        for (int shift = 56; shift >= 0; shift -= 8) put(value >> shift);
    }
}

// Returns the value with the number of bytes used, so a caller can step to the next field; bytes
// after the number are not an error. 81 2C matches the two-byte form with high = 1 and yields 1 <<
// 8 | 0x2C = 300.
Result<MumbleVarint> decode_varint_mumble(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return invalid("varint: empty input");
    const std::uint8_t first = bytes[0];
    // Big-endian value of bytes [1, length) after `high` from the first byte.
    const auto read = [&bytes](std::uint64_t high, std::size_t length) {
        std::uint64_t value = high;
        for (std::size_t i = 1; i < length; ++i) value = value << 8 | bytes[i];
        return MumbleVarint{value, length};
    };
    // The patterns exclude one another, so at most one row matches. First bytes from F0 upward
    // other than F0 and F4 match none and end in the error below.
    const struct Form {
        bool matches;
        std::uint64_t high;
        std::size_t length;
        const char* truncated;
    } forms[] = {
        {first < 0x80, first, 1, ""},
        {(first & 0xC0) == 0x80, first & 0x3Fu, 2, "varint: truncated 2-byte"},
        {(first & 0xE0) == 0xC0, first & 0x1Fu, 3, "varint: truncated 3-byte"},
        {(first & 0xF0) == 0xE0, first & 0x0Fu, 4, "varint: truncated 4-byte"},
        {first == 0xF0, 0, 5, "varint: truncated 32-bit"},
        {first == 0xF4, 0, 9, "varint: truncated 64-bit"},
    };
    for (const Form& form : forms) {
        if (!form.matches) continue;
        // This must precede read, which indexes the span without checking.
        if (bytes.size() < form.length) return invalid(form.truncated);
        return read(form.high, form.length);
    }
    return invalid("varint: unsupported prefix byte 0x" + hex_byte(first, true));
}

std::vector<std::uint8_t> encode_audio_message(const AudioPacket& packet) {
    return encode_exact(std::nullopt, packet, audio_writer);
}

std::vector<std::uint8_t> encode_ping_message(const UdpPing& ping) {
    return encode_exact(std::nullopt, ping, ping_writer);
}

Result<AudioPacket> decode_audio_message(std::span<const std::uint8_t> bytes) {
    return converted<AudioPacket>(decode_message<mumble_udp::Audio>(bytes));
}

Result<UdpPing> decode_ping_message(std::span<const std::uint8_t> bytes) {
    return converted<UdpPing>(decode_message<mumble_udp::Ping>(bytes));
}

// Here the bytes 0 and 1 exactly mean protobuf audio and protobuf ping, and otherwise the top
// three bits give the legacy type. Bytes 02 to 1F are therefore refused, unlike in a tunnel
// payload.
Result<UdpMessage> decode_udp_message(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return invalid("empty UDP packet");
    const std::uint8_t first = bytes[0];
    if (first == protobuf_audio_byte) {
        Result<AudioPacket> packet = decode_audio_message(bytes.subspan(1));
        if (!packet) return std::move(packet).error();
        return UdpMessage{std::move(packet).value()};
    }
    if (first == protobuf_ping_byte) {
        Result<UdpPing> ping = decode_ping_message(bytes.subspan(1));
        if (!ping) return std::move(ping).error();
        return UdpMessage{*ping};
    }
    // Covers 20 to 3F, as the low five bits play no part. A legacy ping carries a timestamp alone,
    // so the other ping fields keep their defaults.
    if (first >> 5 == 1) {
        Result<MumbleVarint> timestamp = decode_varint_mumble(bytes.subspan(1));
        if (!timestamp) return std::move(timestamp).error();
        return UdpMessage{UdpPing{.timestamp = timestamp->value}};
    }
    if (first >> 5 == opus_type) {
        Result<AudioPacket> packet = decode_legacy_audio(bytes);
        if (!packet) return std::move(packet).error();
        return UdpMessage{std::move(packet).value()};
    }
    return invalid("unsupported UDP message type: 0x" + hex_byte(first, false));
}

// In the tunnel the whole range 00 to 1F is protobuf audio, with the target in the low five bits.
// A first byte of 1 thus means audio for target 1, where direct UDP would read a ping.
Result<AudioPacket> decode_tunnel_payload(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return invalid("empty UdpTunnel payload");
    const int type = bytes[0] >> 5;
    if (type == 0) return decode_protobuf_audio(bytes);
    if (type == opus_type) return decode_legacy_audio(bytes);
    return invalid("unsupported audio type " + std::to_string(type));
}

std::vector<std::uint8_t> encode_udp_message_protobuf(const UdpMessage& message) {
    if (const AudioPacket* packet = std::get_if<AudioPacket>(&message)) {
        return encode_exact(protobuf_audio_byte, *packet, audio_writer);
    }
    return encode_exact(protobuf_ping_byte, std::get<UdpPing>(message), ping_writer);
}

std::vector<std::uint8_t> encode_udp_message_legacy(const UdpMessage& message) {
    if (const AudioPacket* packet = std::get_if<AudioPacket>(&message)) return encode_legacy_audio(*packet);
    std::vector<std::uint8_t> out;
    // One type byte plus the longest integer form of nine bytes.
    out.reserve(10);
    out.push_back(legacy_ping_byte);
    encode_varint_mumble(std::get<UdpPing>(message).timestamp, out);
    return out;
}

std::vector<std::uint8_t> encode_udp_ping(const UdpPing& ping, bool protobuf) {
    return protobuf ? encode_udp_message_protobuf(ping) : encode_udp_message_legacy(ping);
}

std::vector<std::uint8_t> encode_audio_packet(const AudioPacket& packet, bool protobuf) {
    return protobuf ? encode_protobuf_audio(packet) : encode_legacy_audio(packet);
}

// Expects the type byte, then session, frame number and size word, then the Opus data. Bytes
// beyond the stated Opus length are ignored.
Result<AudioPacket> decode_legacy_audio(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return invalid("empty audio packet");
    const int type = bytes[0] >> 5;
    if (type != opus_type) {
        return invalid("unsupported audio type " + std::to_string(type) + " (expected Opus = " +
                       std::to_string(opus_type) + ")");
    }
    std::uint64_t fields[3];  // sender session, frame number, size word
    std::size_t offset = 1;
    for (std::uint64_t& field : fields) {
        // The offset can't pass the end, because each decoded integer was checked to fit. If it
        // lands exactly on the end, the empty span yields an error.
        Result<MumbleVarint> varint = decode_varint_mumble(bytes.subspan(offset));
        if (!varint) return std::move(varint).error();
        field = varint->value;
        offset += varint->length;
    }
    // A size word of 0x2050 means a length of 0x50 = 80 bytes with the terminator bit set. Bits
    // above the terminator are ignored.
    const std::size_t length = fields[2] & size_word_length_mask;
    const std::size_t remaining = bytes.size() - offset;
    if (remaining < length) {
        return invalid("opus data truncated: need " + std::to_string(length) + " bytes, have " +
                       std::to_string(remaining));
    }
    AudioPacket packet;
    packet.header = Header::target(bytes[0] & 0x1F);
    packet.sender_session = static_cast<std::uint32_t>(fields[0]);
    packet.frame_number = fields[1];
    packet.opus_data.assign(bytes.begin() + offset, bytes.begin() + offset + length);
    packet.is_terminator = (fields[2] & size_word_terminator) != 0;
    return packet;
}

Result<AudioPacket> decode_protobuf_audio(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return invalid("empty audio packet");
    Result<mumble_udp::Audio> record = decode_message<mumble_udp::Audio>(bytes.subspan(1));
    if (!record) {
        // Takes the inner decode error where there is one, so the message doesn't carry a second
        // prefix from ProtocolError's own display.
        const ProtocolError::Decode* decode = record.error().get_if<ProtocolError::Decode>();
        return invalid("protobuf audio decode: " + (decode ? decode->error.display() : record.error().display()));
    }
    AudioPacket packet = from_record(std::move(record).value());
    // A header inside the record wins; the leading byte's five bits are the fallback.
    if (!packet.header) packet.header = Header::target(bytes[0] & 0x1F);
    return packet;
}

// Writes no session, although decode_legacy_audio expects one before the frame number, so feeding
// this output to that decoder doesn't give the packet back.
std::vector<std::uint8_t> encode_legacy_audio(const AudioPacket& packet) {
    std::vector<std::uint8_t> out;
    // An upper bound for the prefix: one type byte, at most nine for the frame number and two for
    // a size word below 0x4000.
    out.reserve(packet.opus_data.size() + 21);
    const bool target = packet.header && packet.header->kind == Header::Kind::target;
    // Target 3 gives 4 << 5 | 3 = 83 in hex. A context header, or none, is sent as target 0.
    out.push_back(static_cast<std::uint8_t>(opus_type << 5 | (target ? packet.header->value & 0x1F : 0)));
    encode_varint_mumble(packet.frame_number, out);
    // The length has 13 bits here, so opus_data has to stay within 8191 bytes for the word to
    // describe it.
    const std::uint32_t size_word = (packet.is_terminator ? size_word_terminator : 0) |
                                    (static_cast<std::uint32_t>(packet.opus_data.size()) & size_word_length_mask);
    encode_varint_mumble(size_word, out);
    out.insert(out.end(), packet.opus_data.begin(), packet.opus_data.end());
    return out;
}

std::vector<std::uint8_t> encode_protobuf_audio(const AudioPacket& packet) {
    // The target travels in the first byte; the header field is left out.
    const bool target = packet.header && packet.header->kind == Header::Kind::target;
    // Masking to five bits keeps the top three at zero, which decode_tunnel_payload needs to
    // recognise protobuf audio. A context header isn't sent at all: it gives 0 here, and the
    // record omits it.
    const std::uint8_t first = target ? static_cast<std::uint8_t>(packet.header->value & 0x1F) : 0;
    return encode_exact(first, packet, headerless_audio_writer);
}

}  // namespace mumble_protocol
