/*
 * Opens a connection to the server and hands back a ClientHandle together with the running event
 * loop. connect_client moves the work onto a new strand, where connect_on_strand resolves,
 * connects, does the TLS handshake and writes the Version message, then wires up the channels and
 * spawns event_loop_task. From then on the application reaches the loop through the handle:
 * commands wait for room in their channel, while voice is tried once and refused when its channel
 * is full. For control messages other than tunnelled voice, the loop calls handle_server_message,
 * which updates ServerState before the EventHandler hears of them.
 */
#include "mumble_protocol/client.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <functional>
#include <string>

#include "client_internal.hpp"
#include "event_loop.hpp"
#include "mumble_protocol/frame.hpp"
#include "mumble_protocol/plume_codec.hpp"
#include "mumble_protocol/transport/tcp.hpp"
#include "mumble_protocol/transport/udp.hpp"

namespace mumble_protocol {

// ---- commands and the handle ----

CommandOutput commands::Disconnect::execute(const ServerState&) const {
    // Nothing is sent to the server for this; the flag makes the event loop's handle_command end
    // the loop.
    CommandOutput output;
    output.disconnect = true;
    return output;
}

// Gives the number of tokens and leaves the password out, so that neither secret can reach a log
// through this text.
std::string commands::Authenticate::debug() const {
    return "Authenticate { username: \"" + username_ + "\", tokens: " + std::to_string(tokens_.size()) + " }";
}

CommandOutput commands::Authenticate::execute(const ServerState&) const {
    messages::Authenticate message;
    message.set_username(username_);
    // Left unset when there is no password, which protobuf keeps distinct from an empty one.
    if (password_) message.set_password(*password_);
    for (const std::string& token : tokens_) message.add_tokens(token);
    message.set_opus(true);
    CommandOutput output;
    output.messages.emplace_back(std::move(message));
    return output;
}

// Suspends the caller while the command channel is full. The handle is taken by value, so the
// coroutine's own copy keeps the channel reachable while it waits.
asio::awaitable<Result<void>> send_client_command(ClientHandle handle, BoxedCommand command) {
    auto sending = send_waiting(handle.command_tx.core(), std::move(command));
    const bool taken = co_await std::move(sending);
    if (!taken) co_return ProtocolError(ProtocolError::QueueClosed{});
    co_return Result<void>();
}

asio::awaitable<Result<void>> ClientHandle::send_command(BoxedCommand command) const {
    return send_client_command(*this, std::move(command));
}

// Does not wait: a full channel comes back as InvalidState, and the caller decides whether to drop
// the packet. QueueClosed means that the loop has stopped taking voice.
Result<void> queue_outbound_audio(const ClientHandle& handle, UdpMessage message) {
    Sender<UdpMessage> sender = handle.audio_tx;
    switch (sender.try_send(message)) {
        case TrySend::sent:
            return {};
        case TrySend::full:
            return ProtocolError(ProtocolError::InvalidState{"audio channel full"});
        case TrySend::closed:
            break;
    }
    return ProtocolError(ProtocolError::QueueClosed{});
}

// Reads three 16-bit fields from the top down and ignores the lowest one: 3 << 32 has 0, 3 and 0
// in them and prints as "0.3.0".
std::string format_version(std::uint64_t version) {
    return std::to_string(version >> 48 & 0xFFFF) + "." + std::to_string(version >> 32 & 0xFFFF) + "." +
           std::to_string(version >> 16 & 0xFFFF);
}

messages::Version client_version_message(const ClientVersion& version) {
    messages::Version message;
    message.set_version_v1(version.legacy_form());
    message.set_release("PlumeMumble 0.3.0");
    message.set_os("windows");
    message.set_version_v2(version.wide_form());
    // Packed the way format_version unpacks it, so this is 0.3.0.
    message.set_plume_version(std::uint64_t{3} << 32);
    return message;
}

// ---- server messages ----

namespace {

std::string optional_text(bool present, const std::string& value) {
    return present ? "Some(\"" + value + "\")" : "None";
}
std::string optional_number(bool present, std::int64_t value) {
    return present ? "Some(" + std::to_string(value) + ")" : "None";
}

}  // namespace

// Applies a message to the state first and passes it to on_control_message last, so the handler
// sees the state already updated. Types without a branch here still reach the handler. For
// ServerSync, on_server_sync comes before the general callback.
void handle_server_message(const ControlMessage& message, ServerState& state, EventHandler& handler) {
    if (const auto* version = message.get_if<messages::Version>()) {
        state.apply_version(*version);
        if (version->has_plume_version()) {
            log::client().info("server supports Plume Mumble extensions plume_version={}",
                               format_version(version->plume_version()));
        }
    } else if (const auto* ping = message.get_if<messages::Ping>()) {
        if (ping->has_timestamp()) {
            const std::uint64_t now = unix_millis();
            const std::uint64_t sent = ping->timestamp();
            // The timestamp is the one control_ping put into our own ping, so the difference is
            // the round trip: sent at 1000 and read at 1040 gives 40 ms. If the clock was set back
            // meanwhile, the unsigned subtraction would wrap, hence the 0.
            state.record_ping(now > sent ? static_cast<float>(now - sent) : 0.0f);
        }
        state.server_crypt_stats->write(CryptStats{ping->good(), ping->late(), ping->lost(), ping->resync()});
    } else if (const auto* reject = message.get_if<messages::Reject>()) {
        log::client().warn("connection rejected reason={} reject_type={}",
                           optional_text(reject->has_reason(), reject->reason()),
                           optional_number(reject->has_type(), reject->type()));
    } else if (const auto* sync = message.get_if<messages::ServerSync>()) {
        state.apply_server_sync(*sync);
        log::client().info("server sync complete session={}",
                           optional_number(state.own_session.has_value(), state.own_session.value_or(0)));
        handler.on_server_sync();
    } else if (const auto* removed_channel = message.get_if<messages::ChannelRemove>()) {
        state.remove_channel(removed_channel->channel_id());
    } else if (const auto* channel = message.get_if<messages::ChannelState>()) {
        state.update_channel(*channel);
    } else if (const auto* removed_user = message.get_if<messages::UserRemove>()) {
        state.remove_user(removed_user->session());
    } else if (const auto* user = message.get_if<messages::UserState>()) {
        state.update_user(*user);
    } else if (const auto* denied = message.get_if<messages::PermissionDenied>()) {
        log::client().warn("permission denied reason={} type={}",
                           optional_text(denied->has_reason(), denied->reason()),
                           optional_number(denied->has_type(), denied->type()));
    } else if (const auto* query = message.get_if<messages::PermissionQuery>()) {
        state.apply_permission_query(*query);
    }
    handler.on_control_message(message);
}

// ---- connect ----

namespace {

// Closes what a step waits on when its time is up. The expiry action refers
// to the step's own locals, so the guard stops the timer on every way out of
// the step: a normal end, an early return, and the unwinding of a connect
// whose caller cancelled it.
class DeadlineGuard {
public:
    // The timer's handler holds the State by shared_ptr, so it may still run after the guard is
    // gone. The strand passed in has to be the one the guarded step runs on, because fired and
    // on_expiry are used without a lock.
    DeadlineGuard(const Strand& strand, std::function<void()> on_expiry) : state_(std::make_shared<State>(strand)) {
        state_->on_expiry = std::move(on_expiry);
        state_->timer.expires_after(connect_time_limit);
        state_->timer.async_wait([state = state_](asio::error_code error) {
            if (error || !state->on_expiry) return;
            state->fired = true;
            state->on_expiry();
        });
    }
    ~DeadlineGuard() { stop(); }
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;

    // Cancelling does not recall a handler that is already queued with a success code; clearing
    // on_expiry first makes such a handler do nothing. fired keeps its value, so it can be read
    // after stopping.
    void stop() {
        state_->on_expiry = nullptr;
        state_->timer.cancel();
    }
    bool fired() const { return state_->fired; }

private:
    struct State {
        explicit State(const Strand& strand) : timer(strand) {}
        asio::steady_timer timer;
        bool fired = false;
        std::function<void()> on_expiry;
    };
    std::shared_ptr<State> state_;
};

using ConnectOutcome = std::optional<Result<ConnectedClient>>;

// Runs entirely on the given strand, which the expiry actions, the doorbells and the later event
// loop share. Resolving and connecting have one time limit, the handshake and first write a second
// one. Each failure ends the coroutine with an error, and its locals then close whatever was
// opened.
asio::awaitable<ConnectOutcome> connect_on_strand(Strand strand, ClientConfig config,
                                                  std::shared_ptr<EventHandler> handler) {
    const std::string address = config.tcp.host + ":" + std::to_string(config.tcp.port);
    const ProtocolError timed_out = ProtocolError::Other{"connection to " + address + " timed out"};
    log::tcp().debug("connecting TCP addr={}", address);

    asio::ip::tcp::resolver resolver(strand);
    asio::ip::tcp::socket socket(strand);
    std::optional<DeadlineGuard> deadline;
    // Cancels both objects, since the limit may run out during either the lookup or the connect.
    // They are declared before the guard and so outlive it.
    deadline.emplace(strand, [&resolver, &socket] {
        resolver.cancel();
        asio::error_code ignored;
        socket.close(ignored);
    });
    asio::error_code error;
    const std::string port = std::to_string(config.tcp.port);
    asio::ip::tcp::resolver::results_type addresses =
        co_await resolver.async_resolve(config.tcp.host, port, asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_await asio::async_connect(socket, addresses, asio::redirect_error(asio::use_awaitable, error));
    deadline->stop();
    // Tested before error: the expiry action makes the pending operation fail, and that error
    // would hide the timeout behind it.
    if (deadline->fired()) co_return ConnectOutcome(timed_out);
    if (error) co_return ConnectOutcome(ProtocolError(ProtocolError::Io{error}));

    Result<std::shared_ptr<asio::ssl::context>> tls = build_tls_config(config.tcp);
    if (!tls) co_return ConnectOutcome(std::move(tls).error());
    auto connection = std::make_shared<TlsConnection>(*tls, std::move(socket));
    // Has to come before the handshake, which is when the server's certificate is verified.
    Result<void> checked = prepare_server_check(connection->stream, config.tcp);
    if (!checked) co_return ConnectOutcome(std::move(checked).error());

    // The handshake and the first write get the same limit as the connect:
    // a server that accepts and then says nothing must not hang the caller.
    TlsConnection* raw = connection.get();
    deadline.reset();
    deadline.emplace(strand, [raw] {
        asio::error_code ignored;
        raw->stream.lowest_layer().close(ignored);
    });
    co_await connection->stream.async_handshake(asio::ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, error));
    if (error || deadline->fired()) {
        deadline->stop();
        co_return ConnectOutcome(deadline->fired() ? timed_out : ProtocolError(ProtocolError::Io{error}));
    }
    // The certificate can be compared only after the handshake, and this is done before anything
    // is sent over the stream.
    if (!server_matches_pin(connection->stream, config.tcp)) {
        co_return ConnectOutcome(ProtocolError(ProtocolError::Tls{"server certificate does not match the pinned SHA-256"}));
    }
    log::tcp().debug("TLS handshake complete");
    log::client().info("TCP connected to {}:{}", config.tcp.host, config.tcp.port);

    // Written directly to the stream, because the writer task does not exist yet. This makes
    // Version the first message the server gets, ahead of the loop's first ping.
    Result<std::vector<std::uint8_t>> frame = encode_frame(ControlMessage(client_version_message(config.client_version)));
    if (!frame) co_return ConnectOutcome(std::move(frame).error());
    co_await asio::async_write(connection->stream, asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, error));
    deadline->stop();
    if (deadline->fired()) co_return ConnectOutcome(timed_out);
    if (error) co_return ConnectOutcome(ProtocolError(ProtocolError::Io{error}));
    log::tcp().trace("sent TCP message");
    const ClientVersion& version = config.client_version;
    log::client().info("Version {}.{}.{} sent", version.major, version.minor, version.patch);

    // Shared by the work queue and the force_tcp watch, so that a change in either wakes the loop
    // from its one wait.
    auto bell = std::make_shared<Doorbell>(strand);
    auto [senders, queue] = WorkQueue::create(strand, bell);
    // The application's command channel has a doorbell of its own, because command_forwarder_task
    // waits on it and not the loop.
    auto [command_tx, command_rx] = make_channel<BoxedCommand>(strand, command_capacity, std::make_shared<Doorbell>(strand));
    auto [force_tcp_tx, force_tcp_rx] = make_watch(config.force_tcp, bell);

    // Copies the audio sender, and so has to come before the resets below.
    ClientHandle handle{command_tx, force_tcp_tx, senders.audio};
    LoopInputs inputs{strand,
                      bell,
                      std::move(connection),
                      ByteQueue{},
                      senders,
                      std::move(queue),
                      std::move(command_rx),
                      command_tx.core(),
                      force_tcp_rx,
                      config.udp,
                      config.ping_interval,
                      std::move(handler)};
    // The loop holds no application sender: only the handle's copies count.
    senders.audio.reset();
    inputs.senders.audio.reset();
    TaskHandle loop = spawn_task(strand, event_loop_task(std::move(inputs)));
    co_return ConnectOutcome(ConnectedClient{std::move(handle), std::move(loop)});
}

}  // namespace

// Runs the connect on a new strand and waits for it from the caller's executor. as_tuple delivers
// an exception as a value, and the optional gives the outcome an empty state to go with it; either
// one becomes a plain error here.
asio::awaitable<Result<ConnectedClient>> connect_client(Executor executor, ClientConfig config,
                                                        std::shared_ptr<EventHandler> handler) {
    Strand strand = asio::make_strand(executor);
    auto connecting = asio::co_spawn(strand, connect_on_strand(strand, std::move(config), std::move(handler)),
                                     asio::experimental::as_tuple(asio::use_awaitable));
    std::tuple<std::exception_ptr, ConnectOutcome> finished = co_await std::move(connecting);
    ConnectOutcome& outcome = std::get<1>(finished);
    if (std::get<0>(finished) || !outcome) co_return ProtocolError(ProtocolError::Other{"connect ended unexpectedly"});
    co_return std::move(*outcome);
}

}  // namespace mumble_protocol
