#pragma once

// What the client knows of the server it is connected to. The event loop
// owns it and alone changes it; the extension codec and the choice of the
// datagram form read it.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mumble_protocol {

struct UserInfo {
    std::uint32_t session = 0;
    std::string name;
    std::string comment;
    std::vector<std::uint8_t> texture;
    std::string hash;
    std::optional<std::uint32_t> user_id;
    std::uint32_t channel_id = 0;
    bool mute = false;
    bool deaf = false;
    bool self_mute = false;
    bool self_deaf = false;
};

struct ChannelInfo {
    std::uint32_t channel_id = 0;
    std::optional<std::uint32_t> parent;
    std::string name;
    std::string description;
    std::optional<std::vector<std::uint8_t>> description_hash;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> pchat_max_history;
    std::optional<std::uint32_t> pchat_retention_days;
    std::int32_t position = 0;
    std::uint32_t max_users = 0;
    bool temporary = false;
    bool is_enter_restricted = false;
    bool can_enter = true;
    std::optional<std::uint8_t> pchat_kind;  // 0, 1 or 2
};

struct ServerState {
    // Versions as major << 48 | minor << 32 | patch << 16.
    std::optional<std::uint64_t> extension_version;
    std::optional<std::uint64_t> server_version;
    std::optional<std::string> welcome_text;
    std::optional<std::uint32_t> own_session;
    std::optional<std::uint32_t> max_bandwidth;
    std::unordered_map<std::uint32_t, UserInfo> users;
    std::unordered_map<std::uint32_t, ChannelInfo> channels;
};

}  // namespace mumble_protocol
