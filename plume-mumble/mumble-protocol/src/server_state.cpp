/*
 * Folds incoming control messages into the client's picture of the server: version, ping
 * statistics, session data, users and channels. Two update styles apply. Version and sync messages
 * replace their values, so a missing field clears the stored one, whereas user and channel
 * messages are partial and a missing field keeps what is known. Permissions are attached to
 * channels already present, so the channel message has to come before the message that carries
 * them.
 */
#include "mumble_protocol/server_state.hpp"

namespace mumble_protocol {

void ServerState::apply_version(const messages::Version& version) {
    extension_version = version.has_plume_version() ? std::optional<std::uint64_t>(version.plume_version())
                                                    : std::nullopt;
    // The v2 form takes precedence when a server sends both.
    if (version.has_version_v2()) {
        server_version = version.version_v2();
    } else if (version.has_version_v1()) {
        const std::uint64_t v1 = version.version_v1();
        const std::uint64_t major = v1 >> 16 & 0xFFFF;
        const std::uint64_t minor = v1 >> 8 & 0xFF;
        const std::uint64_t patch = v1 & 0xFF;
        // Repacks the v1 layout into v2, where major, minor and patch each have 16 bits above an
        // unused low 16. For 0x010500 that is major 1, minor 5 and patch 0, giving 1 << 48 | 5 <<
        // 32.
        server_version = major << 48 | minor << 32 | patch << 16;
    } else {
        server_version.reset();
    }
}

// Updates mean and population variance without storing the samples. Starting from zero, a ping of
// 10 gives mean 10 and variance 0; a following 20 gives d = 10, mean 15 and variance (5 * 10 - 0)
// / 2 = 25.
void ServerState::record_ping(float round_trip_ms) {
    ping_stats->update([round_trip_ms](PingStats& stats) {
        stats.tcp_packets += 1;
        stats.samples += 1;
        const float n = static_cast<float>(stats.samples);
        const float d = round_trip_ms - stats.tcp_ping_avg;
        const float mean = stats.tcp_ping_avg + d / n;
        // Combines the distance to the old mean (d) with the distance to the new one, which is why
        // the stored average is replaced only afterwards.
        stats.tcp_ping_var = stats.tcp_ping_var + ((round_trip_ms - mean) * d - stats.tcp_ping_var) / n;
        stats.tcp_ping_avg = mean;
    });
}

void ServerState::apply_server_sync(const messages::ServerSync& sync) {
    own_session = sync.has_session() ? std::optional<std::uint32_t>(sync.session()) : std::nullopt;
    max_bandwidth = sync.has_max_bandwidth() ? std::optional<std::uint32_t>(sync.max_bandwidth()) : std::nullopt;
    welcome_text = sync.has_welcome_text() ? std::optional<std::string>(sync.welcome_text()) : std::nullopt;
    if (sync.has_permissions() && !channels.empty()) {
        // Channel 0 is the root, and the sync message's permissions concern it alone. They are
        // dropped if the root isn't known yet.
        const auto root = channels.find(0);
        if (root != channels.end()) root->second.permissions = static_cast<std::uint32_t>(sync.permissions());
    }
}

// The first message for a session creates its entry, and later ones change just the fields they
// carry. Without a session there is no key, so the message is ignored.
void ServerState::update_user(const messages::UserState& user) {
    if (!user.has_session()) return;
    auto [entry, inserted] = users.try_emplace(user.session());
    UserInfo& info = entry->second;
    if (inserted) info.session = user.session();
    if (user.has_name()) info.name = user.name();
    if (user.has_channel_id()) info.channel_id = user.channel_id();
    if (user.has_mute()) info.mute = user.mute();
    if (user.has_deaf()) info.deaf = user.deaf();
    if (user.has_self_mute()) info.self_mute = user.self_mute();
    if (user.has_self_deaf()) info.self_deaf = user.self_deaf();
    if (user.has_comment()) info.comment = user.comment();
    if (user.has_texture()) info.texture.assign(user.texture().begin(), user.texture().end());
    if (user.has_hash()) info.hash = user.hash();
    if (user.has_user_id()) info.user_id = user.user_id();
}

void ServerState::remove_user(std::uint32_t session) { users.erase(session); }

namespace {

// Maps wire value 2 to kind 1 and 4 to kind 2; all others, including 1 and 3, become 0.
std::uint8_t pchat_kind_of(std::int32_t wire) {
    if (wire == 2) return 1;
    if (wire == 4) return 2;
    return 0;
}

}  // namespace

// Works like update_user, keyed by channel id. Values stored from other messages, such as
// permissions, survive the update.
void ServerState::update_channel(const messages::ChannelState& channel) {
    if (!channel.has_channel_id()) return;
    auto [entry, inserted] = channels.try_emplace(channel.channel_id());
    ChannelInfo& info = entry->second;
    if (inserted) info.channel_id = channel.channel_id();
    if (channel.has_parent()) info.parent = channel.parent();
    if (channel.has_name()) info.name = channel.name();
    if (channel.has_description()) info.description = channel.description();
    if (channel.has_description_hash()) {
        const std::string& hash = channel.description_hash();
        info.description_hash = std::vector<std::uint8_t>(hash.begin(), hash.end());
    }
    if (channel.has_position()) info.position = channel.position();
    if (channel.has_temporary()) info.temporary = channel.temporary();
    if (channel.has_max_users()) info.max_users = channel.max_users();
    if (channel.has_is_enter_restricted()) info.is_enter_restricted = channel.is_enter_restricted();
    if (channel.has_can_enter()) info.can_enter = channel.can_enter();
    if (channel.has_pchat_protocol()) info.pchat_kind = pchat_kind_of(channel.pchat_protocol());
    if (channel.has_pchat_max_history()) info.pchat_max_history = channel.pchat_max_history();
    if (channel.has_pchat_retention_days()) info.pchat_retention_days = channel.pchat_retention_days();
}

// Removes this entry alone: child channels and users that refer to the id keep their references.
void ServerState::remove_channel(std::uint32_t channel_id) { channels.erase(channel_id); }

void ServerState::apply_permission_query(const messages::PermissionQuery& query) {
    // The flush comes first, so a message that both flushes and carries permissions leaves its own
    // channel with the new value and the others unset.
    if (query.has_flush() && query.flush()) {
        for (auto& [id, channel] : channels) channel.permissions.reset();
    }
    if (query.has_channel_id() && query.has_permissions()) {
        const auto channel = channels.find(query.channel_id());
        // Permissions for an unknown channel are ignored rather than creating a nameless entry.
        if (channel != channels.end()) channel->second.permissions = query.permissions();
    }
}

}  // namespace mumble_protocol
