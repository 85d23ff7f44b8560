// What the server tells the client, as a stream of control frames, applied
// to the client's ServerState the way the event loop applies it (carriers
// unwrapped by the codec the server's version selects): whatever arrives, the
// records stay consistent with what was last said.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mumble_protocol/frame.hpp"
#include "mumble_protocol/plume_codec.hpp"
#include "mumble_protocol/server_state.hpp"

namespace {

using namespace mumble_protocol;

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and libFuzzer
// records the input as a crash.
void require(bool condition) {
    if (!condition) std::abort();
}

// The updates the event loop makes for each message type.
void apply(const ControlMessage& message, ServerState& state) {
    // At most one branch runs per message; types not named here leave the state untouched.
    if (const auto* version = message.get_if<messages::Version>()) {
        state.apply_version(*version);
        if (version->has_version_v2()) require(state.server_version == version->version_v2());
        // Presence must match in both directions: a later Version without the field has to clear
        // what an earlier one set, because the codec for the next frame is chosen from it.
        require(state.extension_version.has_value() == version->has_plume_version());
    } else if (const auto* sync = message.get_if<messages::ServerSync>()) {
        state.apply_server_sync(*sync);
        require(state.own_session.has_value() == sync->has_session());
    } else if (const auto* removed_channel = message.get_if<messages::ChannelRemove>()) {
        state.remove_channel(removed_channel->channel_id());
        require(!state.channels.contains(removed_channel->channel_id()));
    } else if (const auto* channel = message.get_if<messages::ChannelState>()) {
        state.update_channel(*channel);
        if (channel->has_channel_id()) require(state.channels.contains(channel->channel_id()));
    } else if (const auto* removed_user = message.get_if<messages::UserRemove>()) {
        state.remove_user(removed_user->session());
        require(!state.users.contains(removed_user->session()));
    } else if (const auto* user = message.get_if<messages::UserState>()) {
        state.update_user(*user);
        if (user->has_session()) {
            // at() throws when the user is absent, so this line also checks that the update
            // created or kept the record.
            const UserInfo& info = state.users.at(user->session());
            // Only fields the message carries are compared, since an update may name just some of
            // them.
            if (user->has_name()) require(info.name == user->name());
            if (user->has_channel_id()) require(info.channel_id == user->channel_id());
        }
    } else if (const auto* query = message.get_if<messages::PermissionQuery>()) {
        state.apply_permission_query(*query);
    }
}

// Runs after every applied message: each record must carry the id it is filed under, and the
// receivers must be known users without the client's own session.
void check(const ServerState& state) {
    for (const auto& [session, user] : state.users) require(user.session == session);
    for (const auto& [id, channel] : state.channels) require(channel.channel_id == id);
    const std::vector<std::uint32_t> receivers = own_channel_receivers(state);
    if (state.own_session) {
        require(std::find(receivers.begin(), receivers.end(), *state.own_session) == receivers.end());
    }
    for (const std::uint32_t session : receivers) require(state.users.contains(session));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ServerState state;
    ByteQueue buffer;
    buffer.append(std::span(data, size));
    // Skipped frames count towards the 256 as well, so the loop ends whatever the input.
    for (int frames = 0; frames < 256; ++frames) {
        const std::size_t before = buffer.size();
        Result<std::optional<ControlMessage>> frame = decode_frame(buffer);
        if (!frame.ok()) {
            // An error that consumed nothing would come back on the same bytes each time, whereas
            // one that shortened the buffer lets reading go on at the next frame.
            if (buffer.size() == before) break;  // oversize: the reader stops
            continue;                            // a bad frame is skipped
        }
        // No message and no error means the remaining bytes do not make a whole frame, and none
        // will follow.
        if (!frame->has_value()) break;
        // Chosen anew for each frame because a Version message may just have changed the extension
        // version.
        const std::unique_ptr<ExtensionCodec> codec = select_codec(state.extension_version);
        apply(codec->decode(std::move(**frame)), state);
        check(state);
    }
    return 0;
}
