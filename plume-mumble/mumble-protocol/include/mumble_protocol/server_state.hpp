#pragma once

// What the client knows of the server it is connected to. The event loop
// owns it and alone changes it; the extension codec and the choice of the
// datagram form read it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mumble_protocol/control_message.hpp"
#include "mumble_protocol/transport/ocb2.hpp"

namespace mumble_protocol {

// Round-trip statistics of the control connection, in milliseconds. The UDP
// values are reported but never measured, so they stay zero.
struct PingStats {
    std::uint32_t tcp_packets = 0;
    float tcp_ping_avg = 0.0f;
    float tcp_ping_var = 0.0f;
    std::uint32_t udp_packets = 0;
    float udp_ping_avg = 0.0f;
    float udp_ping_var = 0.0f;
    std::uint32_t samples = 0;
};

// A small record shared between tasks; the lock is held only for a copy or
// one update.
template <typename T>
class SharedRecord {
public:
    T read() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return value_;
    }
    void write(const T& value) {
        std::lock_guard<std::mutex> guard(mutex_);
        value_ = value;
    }
    template <typename Update>
    void update(Update&& change) {
        std::lock_guard<std::mutex> guard(mutex_);
        change(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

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
    // Shared with the ping timer (both) and the UDP reader (crypt_stats).
    std::shared_ptr<SharedRecord<PingStats>> ping_stats = std::make_shared<SharedRecord<PingStats>>();
    std::shared_ptr<SharedRecord<CryptStats>> crypt_stats = std::make_shared<SharedRecord<CryptStats>>();
    // The server's counts of our datagrams, from its ping replies.
    std::shared_ptr<SharedRecord<CryptStats>> server_crypt_stats = std::make_shared<SharedRecord<CryptStats>>();

    void apply_version(const messages::Version& version);
    // One control-ping round trip in milliseconds: running mean and
    // population variance.
    void record_ping(float round_trip_ms);
    void apply_server_sync(const messages::ServerSync& sync);
    void update_user(const messages::UserState& user);
    void remove_user(std::uint32_t session);
    void update_channel(const messages::ChannelState& channel);
    void remove_channel(std::uint32_t channel_id);
    void apply_permission_query(const messages::PermissionQuery& query);
};

}  // namespace mumble_protocol
