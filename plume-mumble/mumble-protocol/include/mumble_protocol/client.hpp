#pragma once

// The voice-chat client session: connect, the commands the application
// sends, the handler through which the client reports, and the handle the
// application keeps. Everything runs on the executor the caller gives; the
// library creates no threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mumble_protocol/client_config.hpp"
#include "mumble_protocol/control_message.hpp"
#include "mumble_protocol/result.hpp"
#include "mumble_protocol/runtime.hpp"
#include "mumble_protocol/server_state.hpp"
#include "mumble_protocol/transport/audio_codec.hpp"
#include "mumble_protocol/work_queue.hpp"

namespace mumble_protocol {

// What a command asks the event loop to do.
struct CommandOutput {
    std::vector<ControlMessage> messages;   // sent in order
    std::vector<UdpMessage> udp_messages;   // sent after the messages
    bool disconnect = false;
};

// An instruction from the application, carried out on the event loop.
class ClientCommand {
public:
    virtual ~ClientCommand() = default;
    virtual std::string debug() const = 0;
    virtual CommandOutput execute(const ServerState& state) const = 0;
};

namespace commands {

class Disconnect final : public ClientCommand {
public:
    std::string debug() const override { return "Disconnect"; }
    CommandOutput execute(const ServerState& state) const override;
};

class Authenticate final : public ClientCommand {
public:
    Authenticate(std::string username, std::optional<std::string> password, std::vector<std::string> tokens)
        : username_(std::move(username)), password_(std::move(password)), tokens_(std::move(tokens)) {}
    // The password is never shown.
    std::string debug() const override;
    CommandOutput execute(const ServerState& state) const override;

private:
    std::string username_;
    std::optional<std::string> password_;
    std::vector<std::string> tokens_;
};

}  // namespace commands

// How the client reports to the application: called only from the event
// loop, one call at a time.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual void on_server_sync() = 0;
    virtual void on_control_message(const ControlMessage& message) = 0;
    virtual void on_udp_message(const UdpMessage& message) = 0;
    virtual void on_disconnected() = 0;
    virtual void on_udp_active(bool active) = 0;
};

// The application's ends of a running client; copies are independent.
struct ClientHandle {
    Sender<BoxedCommand> command_tx;
    WatchSender force_tcp_tx;
    Sender<UdpMessage> audio_tx;

    // Waits for room in the command channel; QueueClosed once the client has
    // ended.
    asio::awaitable<Result<void>> send_command(BoxedCommand command) const;
};

asio::awaitable<Result<void>> send_client_command(ClientHandle handle, BoxedCommand command);

// Puts one voice message into the outbound-audio channel without waiting:
// InvalidState "audio channel full", or QueueClosed once the client has ended.
Result<void> queue_outbound_audio(const ClientHandle& handle, UdpMessage message);

struct ConnectedClient {
    ClientHandle handle;
    TaskHandle event_loop;
};

// The limit on the TCP connect, and again on the TLS handshake with the
// first write.
inline constexpr std::chrono::seconds connect_time_limit{10};

// Opens the TLS control connection, sends the first Version and starts the
// event loop on a strand of `executor`.
asio::awaitable<Result<ConnectedClient>> connect_client(Executor executor, ClientConfig config,
                                                        std::shared_ptr<EventHandler> handler);

// Applies one inbound control message (UdpTunnel excluded) to the state,
// logs, and tells the handler.
void handle_server_message(const ControlMessage& message, ServerState& state, EventHandler& handler);

// "major.minor.patch" of a version in the 64-bit form.
std::string format_version(std::uint64_t version);

// The first message of every connection.
messages::Version client_version_message(const ClientVersion& version);

}  // namespace mumble_protocol
