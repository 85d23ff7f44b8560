/*
 * Decides how messages with type IDs from 100 up reach a server that may not know them.
 * select_codec picks a codec from the server's extension version; its encode then passes a message
 * through, wraps it in a PluginDataTransmission addressed to chosen sessions, or drops it by
 * returning nullopt. decode, shared by both codecs, undoes the wrapping and returns whatever it
 * cannot unwrap unchanged. Receivers are worked out from the ServerState given to encode, so the
 * result depends on its users and own session being up to date.
 */
#include "mumble_protocol/plume_codec.hpp"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <array>
#include <string>
#include <utility>

#include "mumble_protocol/logger.hpp"

namespace mumble_protocol {
namespace {

constexpr const char* log_target = "mumble_protocol::plume_codec";

// The codec's events go to the logger named after this module; the library
// installs no sink (a host or a test attaches its own).
spdlog::logger& codec_log() {
    static const std::shared_ptr<spdlog::logger> logger = named_logger(log_target);
    return *logger;
}

// Each part gets 16 bits, with the major number highest, so comparing two packed values as plain
// integers orders the versions. The lowest 16 bits stay zero: 0.2.12 is 2 << 32 | 12 << 16, or
// 8590721024.
constexpr std::uint64_t version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
    return major << 48 | minor << 32 | patch << 16;
}

// The inverse of version(); the lowest 16 bits are not printed.
std::string format_version(std::uint64_t value) {
    return std::to_string(value >> 48 & 0xFFFF) + "." + std::to_string(value >> 32 & 0xFFFF) + "." +
           std::to_string(value >> 16 & 0xFFFF);
}

constexpr std::uint64_t native_minimum = version(0, 2, 12);
// IDs below this are standard messages: both codecs send them untouched, and decode refuses to
// take them out of a carrier.
constexpr std::uint16_t first_extension_id = 100;

// The first match wins, so 120 and 121 must be tested before the range 100 to 127 that contains
// them. IDs in the gaps, such as 132 or 141, give nullopt, and NativeCodec then sends them
// whatever the server's version.
std::optional<ExtensionRequirement> requirement_of(std::uint16_t id) {
    const auto needs = [](std::uint64_t min_version, FallbackMode fallback) {
        return std::optional<ExtensionRequirement>(ExtensionRequirement{min_version, fallback});
    };
    using enum FallbackMode;
    if (id == 120 || id == 121) return needs(version(0, 2, 12), PluginData);
    if (id >= 100 && id <= 127) return needs(version(0, 2, 12), ServerOnly);
    if (id >= 128 && id <= 130) return needs(version(0, 2, 16), ServerOnly);
    if (id == 131) return needs(version(0, 2, 18), PluginData);
    if (id == 134) return needs(version(0, 2, 20), PluginData);
    if (id == 135) return needs(version(0, 3, 0), ServerOnly);
    if (id >= 136 && id <= 140) return needs(version(0, 3, 1), ServerOnly);
    if (id == 144 || id == 145) return needs(version(0, 3, 2), ServerOnly);
    if (id >= 146 && id <= 153) return needs(version(0, 4, 0), ServerOnly);
    if (id == 200 || id == 201) return needs(version(0, 4, 0), ServerOnly);
    return std::nullopt;
}

// Chooses the sessions a wrapped message is addressed to. An empty list makes LegacyCodec drop the
// message, so a type given the PluginData fallback also needs a branch here.
std::vector<std::uint32_t> receivers_for(const ControlMessage& message, const ServerState& state) {
    if (const auto* signal = message.get_if<messages::WebRtcSignal>()) {
        // A target session of 0 counts as no target, and the signal goes to everyone else in our
        // channel.
        if (signal->has_target_session() && signal->target_session() != 0) return {signal->target_session()};
        return own_channel_receivers(state);
    }
    if (const auto* distribution = message.get_if<messages::PchatSenderKeyDistribution>()) {
        return channel_receivers(state, distribution->channel_id());
    }
    if (message.is<messages::PlumeTypingIndicator>() || message.is<messages::PlumeWatchSync>()) {
        return own_channel_receivers(state);
    }
    return {};
}

// "+131" or "131" -> 131; anything else, or above 65535, is none.
std::optional<std::uint16_t> parse_type_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Testing the limit after each digit keeps the sum from overflowing: value is at most
        // 65535 before this line, so it reaches at most 655359.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Copies the sender session from the carrier into the unwrapped message when that message names no
// actor. An actor already set is kept, and a message of another type is left alone.
template <typename Record>
void fill_actor(ControlMessage& message, const messages::PluginDataTransmission& carrier) {
    if (Record* record = message.get_if<Record>(); record && !record->has_actor() && carrier.has_sender_session()) {
        record->set_actor(carrier.sender_session());
    }
}

}  // namespace

std::string_view to_string(FallbackMode mode) {
    return mode == FallbackMode::PluginData ? "PluginData" : "ServerOnly";
}

std::optional<ExtensionRequirement> extension_requirement(const ControlMessage& message) {
    return requirement_of(message.type_id());
}

std::vector<std::uint32_t> channel_receivers(const ServerState& state, std::uint32_t channel_id) {
    // While our own session is unknown, 0 stands in for it, so users with other session numbers
    // are all kept.
    const std::uint32_t own = state.own_session.value_or(0);
    std::vector<std::uint32_t> receivers;
    for (const auto& [session, user] : state.users) {
        if (user.channel_id == channel_id && session != own) receivers.push_back(session);
    }
    return receivers;
}

std::vector<std::uint32_t> own_channel_receivers(const ServerState& state) {
    // Channel 0 is used when our session is unknown or has no entry in the user list yet.
    std::uint32_t channel = 0;
    if (state.own_session) {
        if (auto own = state.users.find(*state.own_session); own != state.users.end()) channel = own->second.channel_id;
    }
    return channel_receivers(state, channel);
}

ControlMessage ExtensionCodec::decode(ControlMessage message) const {
    // This points into message, as data_id and data do below, so message must not be moved from
    // while they are still read.
    const auto* carrier = message.get_if<messages::PluginDataTransmission>();
    if (carrier == nullptr || !carrier->has_data_id() || !carrier->data_id().starts_with(plume_carrier_prefix)) {
        return message;
    }
    const std::string& data_id = carrier->data_id();
    // What follows the prefix is the decimal type ID that LegacyCodec::encode wrote, so a suffix
    // of "131" gives 131.
    const std::optional<std::uint16_t> id = parse_type_id(std::string_view(data_id).substr(plume_carrier_prefix.size()));
    if (!id) {
        codec_log().warn("invalid Plume type ID in PluginData data_id: {}", data_id);
        return message;
    }
    // Another client may not speak for the server: standard messages (Reject,
    // CryptSetup, Version, voice...) never come out of a carrier.
    if (*id < first_extension_id) {
        codec_log().warn("Plume PluginData wrapper names standard message type {}, left wrapped", *id);
        return message;
    }
    if (!carrier->has_data()) {
        codec_log().warn("Plume PluginData wrapper has no data payload");
        return message;
    }
    const std::string& data = carrier->data();
    Result<ControlMessage> decoded = ControlMessage::decode(
        *id, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!decoded) {
        codec_log().warn("failed to decode wrapped Plume message (type {}): {}", *id, decoded.error().display());
        return message;
    }
    fill_actor<messages::PlumeTypingIndicator>(*decoded, *carrier);
    fill_actor<messages::PlumeWatchSync>(*decoded, *carrier);
    return std::move(decoded).value();
}

std::string NativeCodec::debug() const {
    return "NativeCodec { server_version: " + std::to_string(server_version_) + " }";
}

// Weighs the server's version against the requirement of the type. With a 0.2.16 server, ID 128
// goes out natively, ID 131 needs 0.2.18 and falls back to PluginData, and ID 135 needs 0.3.0 and
// is dropped because it has no fallback.
std::optional<ControlMessage> NativeCodec::encode(ControlMessage message, const ServerState& state) const {
    const std::uint16_t id = message.type_id();
    if (id < first_extension_id) return message;
    const std::optional<ExtensionRequirement> requirement = extension_requirement(message);
    // Types without a known requirement are sent as they are, since there is no version to compare
    // with.
    if (!requirement) {
        codec_log().debug("NativeCodec: encode decision type_id={} server_version={}", id, server_version_);
        return message;
    }
    const bool version_ok = server_version_ >= requirement->min_version;
    codec_log().debug("NativeCodec: encode decision type_id={} server_version={} min_version={} version_ok={} "
                      "fallback={}",
                      id, server_version_, requirement->min_version, version_ok, to_string(requirement->fallback));
    if (version_ok) {
        codec_log().debug("NativeCodec: sending natively type_id={}", id);
        return message;
    }
    if (requirement->fallback == FallbackMode::ServerOnly) {
        codec_log().debug("NativeCodec: server too old, no fallback, dropping type_id={}", id);
        return std::nullopt;
    }
    codec_log().debug("NativeCodec: server too old, falling back to PluginData type_id={}", id);
    // This can still return nullopt, for instance when nobody else is in the channel.
    return LegacyCodec().encode(std::move(message), state);
}

// The fallback mode is not consulted here: an extension message of any type is wrapped if
// receivers_for finds a session for it, and dropped otherwise.
std::optional<ControlMessage> LegacyCodec::encode(ControlMessage message, const ServerState& state) const {
    const std::uint16_t id = message.type_id();
    if (id < first_extension_id) return message;
    const std::vector<std::uint32_t> receivers = receivers_for(message, state);
    if (receivers.empty()) {
        codec_log().warn("cannot relay Plume message on legacy server: no receiver sessions could be determined");
        return std::nullopt;
    }
    Result<EncodedMessage> encoded = message.encode();
    if (!encoded) {
        codec_log().warn("failed to serialize Plume message for PluginData wrapping: {}", encoded.error().display());
        return std::nullopt;
    }
    messages::PluginDataTransmission carrier;
    for (std::uint32_t receiver : receivers) carrier.add_receiver_sessions(receiver);
    carrier.set_data(encoded->payload.data(), encoded->payload.size());
    // The type ID travels only in data_id, because the carrier's data holds just the encoded
    // payload; decode needs this exact form to rebuild the message.
    carrier.set_data_id(std::string(plume_carrier_prefix) + std::to_string(id));
    return ControlMessage(std::move(carrier));
}

std::unique_ptr<ExtensionCodec> select_codec(std::optional<std::uint64_t> extension_version) {
    codec_log().debug("select_codec called raw_version={} decoded={}",
                      extension_version ? std::to_string(*extension_version) : "None",
                      extension_version ? format_version(*extension_version) : "None");
    // A missing version is treated like one below 0.2.12: both get LegacyCodec, which never sends
    // an extension type natively.
    if (extension_version && *extension_version >= native_minimum) {
        return std::make_unique<NativeCodec>(*extension_version);
    }
    return std::make_unique<LegacyCodec>();
}

}  // namespace mumble_protocol
