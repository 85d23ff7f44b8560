#pragma once

// How Plume extension messages (type ids 100 and above) travel: natively to
// a server whose extension version knows them, wrapped into
// PluginDataTransmission carriers that other clients unwrap, or not at all.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mumble_protocol/control_message.hpp"
#include "mumble_protocol/server_state.hpp"

namespace mumble_protocol {

// What a server too old for an extension message gets instead.
enum class FallbackMode {
    PluginData,  // the message wrapped into a carrier for other clients
    ServerOnly,  // nothing: only a server could make sense of it
};

std::string_view to_string(FallbackMode mode);

struct ExtensionRequirement {
    std::uint64_t min_version = 0;
    FallbackMode fallback = FallbackMode::ServerOnly;
};

// The lowest extension version that takes the message natively and what to do
// below it; none for standard messages and for types without a requirement.
std::optional<ExtensionRequirement> extension_requirement(const ControlMessage& message);

// The data_id prefix of a wrapped extension message; the type id follows.
inline constexpr std::string_view plume_carrier_prefix = "plume-native:";

class ExtensionCodec {
public:
    virtual ~ExtensionCodec() = default;

    virtual std::string debug() const = 0;
    // The message to send (itself or its carrier), or none when it is dropped.
    virtual std::optional<ControlMessage> encode(ControlMessage message, const ServerState& state) const = 0;
    // The unwrapped extension message of a carrier, or the input unchanged.
    ControlMessage decode(ControlMessage message) const;
};

class NativeCodec final : public ExtensionCodec {
public:
    explicit NativeCodec(std::uint64_t server_version) : server_version_(server_version) {}

    std::string debug() const override;
    std::optional<ControlMessage> encode(ControlMessage message, const ServerState& state) const override;
    std::uint64_t server_version() const { return server_version_; }

private:
    std::uint64_t server_version_;
};

class LegacyCodec final : public ExtensionCodec {
public:
    std::string debug() const override { return "LegacyCodec"; }
    std::optional<ControlMessage> encode(ControlMessage message, const ServerState& state) const override;
};

// NativeCodec from extension version 0.2.12 on, LegacyCodec below or unknown.
std::unique_ptr<ExtensionCodec> select_codec(std::optional<std::uint64_t> extension_version);

// Everyone in the own user's channel (channel 0 while that is unknown) but
// the own session; in no promised order.
std::vector<std::uint32_t> own_channel_receivers(const ServerState& state);
std::vector<std::uint32_t> channel_receivers(const ServerState& state, std::uint32_t channel_id);

}  // namespace mumble_protocol
