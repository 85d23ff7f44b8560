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
#include "mumble_protocol/frame.hpp"
#include "mumble_protocol/plume_codec.hpp"
#include "mumble_protocol/transport/tcp.hpp"
#include "mumble_protocol/transport/udp.hpp"

namespace mumble_protocol {

// ---- commands and the handle ----

CommandOutput commands::Disconnect::execute(const ServerState&) const {
    CommandOutput output;
    output.disconnect = true;
    return output;
}

std::string commands::Authenticate::debug() const {
    return "Authenticate { username: \"" + username_ + "\", tokens: " + std::to_string(tokens_.size()) + " }";
}

CommandOutput commands::Authenticate::execute(const ServerState&) const {
    messages::Authenticate message;
    message.set_username(username_);
    if (password_) message.set_password(*password_);
    for (const std::string& token : tokens_) message.add_tokens(token);
    message.set_opus(true);
    CommandOutput output;
    output.messages.emplace_back(std::move(message));
    return output;
}

asio::awaitable<Result<void>> send_client_command(ClientHandle handle, BoxedCommand command) {
    auto sending = send_waiting(handle.command_tx.core(), std::move(command));
    const bool taken = co_await std::move(sending);
    if (!taken) co_return ProtocolError(ProtocolError::QueueClosed{});
    co_return Result<void>();
}

asio::awaitable<Result<void>> ClientHandle::send_command(BoxedCommand command) const {
    return send_client_command(*this, std::move(command));
}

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

// ---- the event loop ----

namespace {

// UDP counts as usable while a datagram from the server has opened within
// this time; with a UDP ping every udp_check_period, dead UDP is noticed
// within udp_silence_limit + udp_check_period = 20 s.
constexpr std::chrono::seconds udp_silence_limit{15};
constexpr std::chrono::seconds udp_check_period{5};
constexpr int turns_before_yield = 16;

struct LoopInputs {
    Strand strand;
    std::shared_ptr<Doorbell> bell;
    std::shared_ptr<TlsConnection> connection;
    ByteQueue buffer;
    WorkQueueSenders senders;
    WorkQueue queue;
    Receiver<BoxedCommand> command_rx;
    std::shared_ptr<ChannelCore<BoxedCommand>> command_channel;
    WatchReceiver force_tcp_rx;
    UdpConfig udp;
    std::chrono::nanoseconds ping_interval{};
    std::shared_ptr<EventHandler> handler;
};

struct SavedCryptSetup {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> client_nonce;
    std::vector<std::uint8_t> server_nonce;
};

// The sub-tasks; whoever ends the loop (itself or a cancel from outside)
// aborts them in the same order by releasing this.
struct SubTasks {
    TaskHandle ping_timer;
    TaskHandle forwarder;
    TaskHandle reader;
    bool reader_alive = true;
    TaskHandle writer;
    TaskHandle udp_check;
    UdpSlots* udp = nullptr;
    std::shared_ptr<ChannelCore<BoxedCommand>> command_channel;
    std::shared_ptr<ChannelCore<UdpMessage>> audio_channel;
    // Closed at the end, so a read or write still pending on the stream ends
    // with the tasks instead of keeping the connection open.
    std::shared_ptr<TlsConnection> connection;

    // Commands and voice from the application are refused from the moment
    // the loop ends.
    void close_application_channels() {
        if (command_channel) {
            command_channel->items.close();
            command_channel->items.cancel();
        }
        if (audio_channel) audio_channel->items.close();
    }

    ~SubTasks() {
        close_application_channels();
        ping_timer.abort();
        forwarder.abort();
        if (reader_alive) reader.abort();
        writer.abort();
        if (udp) udp->clear();
        udp_check.abort();
        if (connection) {
            asio::error_code ignored;
            connection->stream.lowest_layer().close(ignored);
        }
        log::client().debug("all sub-tasks aborted");
    }
};

struct Loop {
    Strand strand;
    std::shared_ptr<Doorbell> bell;
    WorkQueueSenders senders;
    WorkQueue queue;
    WatchReceiver force_tcp_rx;
    UdpConfig udp_config;
    std::shared_ptr<EventHandler> handler;
    Sender<ControlMessage> outbound{};
    ServerState state{};
    std::unique_ptr<ExtensionCodec> codec = std::make_unique<LegacyCodec>();
    UdpSlots udp{};
    std::shared_ptr<UdpLiveness> liveness = std::make_shared<UdpLiveness>();
    std::shared_ptr<std::atomic<bool>> udp_check_due = std::make_shared<std::atomic<bool>>(false);
    bool udp_reported_active = false;
    std::optional<SavedCryptSetup> saved_crypt{};
    bool force_tcp = false;
    std::uint64_t turn = 0;
    std::uint64_t outbound_audio = 0;

    bool protobuf_form() const { return use_protobuf_form(state.server_version); }
    bool udp_usable() const { return udp.sending.has_value() && udp_reported_active; }
};

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Whether UDP carries voice now: started, and a datagram from the server has
// opened recently.
void update_udp_activity(Loop* loop) {
    const auto now = std::chrono::steady_clock::now();
    const bool active = loop->udp.sending.has_value() && !loop->force_tcp && loop->liveness->opened &&
                        now - loop->liveness->last_open <= udp_silence_limit;
    if (active == loop->udp_reported_active) return;
    loop->udp_reported_active = active;
    if (active) {
        log::client().info("UDP is answering, voice goes over UDP");
    } else {
        log::client().warn("no datagram from the server for a while, voice goes through the TCP tunnel");
    }
    loop->handler->on_udp_active(active);
}

asio::awaitable<void> start_udp(Loop* loop) {
    UdpStart start{loop->saved_crypt->key,
                   loop->saved_crypt->client_nonce,
                   loop->saved_crypt->server_nonce,
                   loop->udp_config,
                   loop->protobuf_form(),
                   loop->strand,
                   loop->senders.udp,
                   loop->outbound,
                   loop->state.crypt_stats,
                   loop->liveness,
                   loop->bell};
    auto starting = start_udp_transport(std::move(start), &loop->udp);
    co_await std::move(starting);
}

asio::awaitable<void> send_udp_ping(Loop* loop) {
    if (!loop->udp.sending) co_return;
    auto sending = send_udp_datagram(&*loop->udp.sending, udp_ping_datagram(loop->protobuf_form()));
    Result<void> sent = co_await std::move(sending);
    if (!sent) log::client().warn("UDP ping send failed: {}", sent.error().display());
}

void tunnel_audio(Loop* loop, const AudioPacket& packet) {
    ControlMessage tunnel{messages::UdpTunnel{encode_audio_packet(packet, loop->protobuf_form())}};
    if (loop->outbound.try_send(tunnel) != TrySend::sent) {
        log::client().warn("TCP tunnel channel full, dropping audio packet");
    }
}

std::vector<std::uint8_t> datagram_of(const Loop* loop, const UdpMessage& message) {
    return loop->protobuf_form() ? encode_udp_message_protobuf(message) : encode_udp_message_legacy(message);
}

void send_outbound_audio(Loop* loop, UdpMessage message) {
    const auto* packet = std::get_if<AudioPacket>(&message);
    if (!packet) return;
    loop->outbound_audio += 1;
    if (loop->outbound_audio == 1 || loop->outbound_audio % 500 == 0) {
        log::client().debug("event loop: outbound audio #{} (udp={})", loop->outbound_audio, loop->udp_usable());
    }
    if (loop->udp_usable()) {
        const std::vector<std::uint8_t> datagram = datagram_of(loop, message);
        Result<void> sent = try_send_udp_datagram(*loop->udp.sending, datagram);
        if (sent) return;
        const auto* io = sent.error().get_if<ProtocolError::Io>();
        if (io && io->error == asio::error::would_block) {
            log::client().trace("UDP send would block, falling back to TCP tunnel");
        } else {
            log::client().warn("UDP audio send failed: {}", sent.error().display());
        }
    }
    tunnel_audio(loop, *packet);
}

asio::awaitable<bool> send_control(Loop* loop, ControlMessage message) {
    auto sending = send_waiting(loop->outbound.core(), std::move(message));
    const bool taken = co_await std::move(sending);
    co_return taken;
}

asio::awaitable<void> handle_crypt_setup(Loop* loop, messages::CryptSetup setup) {
    const bool has_key = setup.has_key() && setup.has_client_nonce();
    if (has_key && setup.has_server_nonce()) {
        loop->saved_crypt = SavedCryptSetup{bytes_of(setup.key()), bytes_of(setup.client_nonce()),
                                            bytes_of(setup.server_nonce())};
        if (loop->force_tcp) {
            log::client().info("UDP disabled (force_tcp=true), using TCP tunnel for audio");
            loop->udp_reported_active = false;
            loop->handler->on_udp_active(false);
        } else {
            auto starting = start_udp(loop);
            co_await std::move(starting);
        }
        co_return;
    }
    if (has_key) co_return;
    if (!setup.has_key() && !setup.has_client_nonce() && !setup.has_server_nonce()) {
        // The server asks for our nonce.
        if (!loop->udp.sending) co_return;
        const ocb2::Block& nonce = loop->udp.sending->crypt.encrypt_nonce();
        messages::CryptSetup answer;
        answer.set_client_nonce(std::string(nonce.begin(), nonce.end()));
        ControlMessage reply{std::move(answer)};
        if (loop->outbound.try_send(reply) != TrySend::sent) {
            log::client().warn("cannot answer CryptSetup nonce request, outbound channel full");
        } else {
            log::client().info("CryptSetup nonce request answered");
        }
        co_return;
    }
    if (!setup.has_server_nonce()) co_return;
    if (!loop->udp.resync) {
        log::client().debug("CryptSetup nonce resync received but UDP reader is not running");
        co_return;
    }
    if (loop->udp.resync->try_send(bytes_of(setup.server_nonce())) == TrySend::sent) {
        log::client().info("CryptSetup nonce resync forwarded to UDP reader");
    } else {
        log::client().warn("CryptSetup nonce resync received but reader channel full or closed");
    }
}

bool logged_as_inbound(const ControlMessage& message) {
    return !message.is<messages::Ping>() && !message.is<messages::UdpTunnel>() &&
           !message.is<messages::PermissionQuery>();
}

// One inbound control message; true when the loop must end.
asio::awaitable<bool> handle_control(Loop* loop, ControlMessage received) {
    ControlMessage message = loop->codec->decode(std::move(received));
    if (logged_as_inbound(message)) log::client().trace("inbound control message type_id={}", message.type_id());
    if (const auto* tunnel = message.get_if<messages::UdpTunnel>()) {
        log::client().trace("handle_server_message: UdpTunnel ({} bytes)", tunnel->packet.size());
        Result<AudioPacket> packet = decode_tunnel_payload(tunnel->packet);
        if (packet) {
            loop->handler->on_udp_message(UdpMessage(std::move(*packet)));
        } else {
            log::client().warn("UdpTunnel audio decode failed ({} bytes): {}", tunnel->packet.size(),
                               packet.error().display());
        }
        co_return false;
    }
    if (const auto* setup = message.get_if<messages::CryptSetup>()) {
        auto handling = handle_crypt_setup(loop, *setup);
        co_await std::move(handling);
    }
    handle_server_message(message, loop->state, *loop->handler);
    if (message.is<messages::Version>()) {
        loop->codec = select_codec(loop->state.extension_version);
    } else if (message.is<messages::Ping>()) {
        auto pinging = send_udp_ping(loop);
        co_await std::move(pinging);
    } else if (message.is<messages::Reject>()) {
        log::client().info("server rejected connection, exiting event loop");
        co_return true;
    }
    co_return false;
}

asio::awaitable<bool> handle_command(Loop* loop, BoxedCommand command) {
    CommandOutput output = command->execute(loop->state);
    command.reset();
    for (ControlMessage& message : output.messages) {
        const std::uint16_t id = message.type_id();
        std::optional<ControlMessage> encoded = loop->codec->encode(std::move(message), loop->state);
        if (!encoded) {
            log::client().warn("codec dropped outbound message type_id={}", id);
            continue;
        }
        auto sending = send_control(loop, std::move(*encoded));
        const bool taken = co_await std::move(sending);
        if (!taken) {
            log::client().error("outbound channel closed");
            break;
        }
    }
    for (UdpMessage& voice : output.udp_messages) {
        const auto* packet = std::get_if<AudioPacket>(&voice);
        if (!packet) continue;
        if (loop->udp_usable()) {
            auto sending = send_udp_datagram(&*loop->udp.sending, datagram_of(loop, voice));
            Result<void> sent = co_await std::move(sending);
            if (sent) continue;
            log::client().warn("UDP send failed, falling back to TCP tunnel: {}", sent.error().display());
        }
        ControlMessage tunnel{messages::UdpTunnel{encode_audio_packet(*packet, loop->protobuf_form())}};
        auto tunnelling = send_control(loop, std::move(tunnel));
        const bool taken = co_await std::move(tunnelling);
        if (!taken) {
            log::client().error("outbound channel closed");
            break;
        }
    }
    if (output.disconnect) {
        log::client().info("disconnect requested");
        co_return true;
    }
    co_return false;
}

asio::awaitable<void> force_tcp_changed(Loop* loop, bool value) {
    if (value == loop->force_tcp) co_return;
    loop->force_tcp = value;
    if (value) {
        loop->udp.clear();
        log::client().info("force_tcp enabled at runtime, switched to TCP tunnel");
        loop->udp_reported_active = false;
        loop->handler->on_udp_active(false);
    } else if (loop->saved_crypt) {
        auto starting = start_udp(loop);
        co_await std::move(starting);
    } else {
        log::client().debug("force_tcp disabled but no CryptSetup received yet; UDP will start when server sends keys");
    }
}

// One work item; true when the loop must end.
asio::awaitable<bool> handle_item(Loop* loop, WorkItem item) {
    if (auto* udp = std::get_if<UdpMessage>(&item)) {
        log::client().trace("handle_server_message: UDP message");
        loop->handler->on_udp_message(*udp);
        log::client().trace("handle_server_message: on_udp_message returned");
        co_return false;
    }
    if (auto* control = std::get_if<ControlMessage>(&item)) {
        auto handling = handle_control(loop, std::move(*control));
        const bool end = co_await std::move(handling);
        co_return end;
    }
    if (auto* command = std::get_if<BoxedCommand>(&item)) {
        auto handling = handle_command(loop, std::move(*command));
        const bool end = co_await std::move(handling);
        co_return end;
    }
    log::client().info("shutdown signal");
    co_return true;
}

asio::awaitable<void> command_forwarder_task(Receiver<BoxedCommand> commands, WorkQueueSenders senders) {
    for (;;) {
        auto receiving = receive_next(&commands);
        std::optional<BoxedCommand> command = co_await std::move(receiving);
        if (!command) co_return;
        auto handing_over = send_waiting(senders.commands.core(), std::move(*command));
        const bool taken = co_await std::move(handing_over);
        if (!taken) co_return;
    }
}

messages::Ping control_ping(const PingStats& pings, const CryptStats& crypt) {
    messages::Ping ping;
    ping.set_timestamp(unix_millis());
    ping.set_good(crypt.good);
    ping.set_late(crypt.late);
    ping.set_lost(crypt.lost);
    ping.set_resync(crypt.resync);
    ping.set_udp_packets(pings.udp_packets);
    ping.set_tcp_packets(pings.tcp_packets);
    ping.set_udp_ping_avg(pings.udp_ping_avg);
    ping.set_udp_ping_var(pings.udp_ping_var);
    ping.set_tcp_ping_avg(pings.tcp_ping_avg);
    ping.set_tcp_ping_var(pings.tcp_ping_var);
    return ping;
}

asio::awaitable<void> ping_timer_task(std::chrono::nanoseconds interval, Sender<ControlMessage> outbound,
                                      std::shared_ptr<SharedRecord<PingStats>> ping_stats,
                                      std::shared_ptr<SharedRecord<CryptStats>> crypt_stats) {
    const Executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const std::chrono::nanoseconds period = std::max(interval, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        ControlMessage ping{control_ping(ping_stats->read(), crypt_stats->read())};
        auto sending = send_waiting(outbound.core(), std::move(ping));
        const bool taken = co_await std::move(sending);
        if (!taken) co_return;
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Wakes the loop every few seconds for the UDP ping and the liveness check.
asio::awaitable<void> udp_check_task(std::shared_ptr<std::atomic<bool>> due, std::shared_ptr<Doorbell> bell) {
    const Executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        timer.expires_after(udp_check_period);
        co_await timer.async_wait(asio::use_awaitable);
        due->store(true);
        bell->ring();
    }
}

// A branch other than the work queue that is ready now; true when one was
// served. `shutdown` is set when the control reader has ended.
asio::awaitable<bool> serve_other_branch(Loop* loop, SubTasks* tasks, bool* shutdown) {
    std::optional<UdpMessage> audio;
    if (loop->queue.audio().try_receive(audio) == Receiver<UdpMessage>::Poll::item) {
        send_outbound_audio(loop, std::move(*audio));
        co_return true;
    }
    bool force_tcp = false;
    if (loop->force_tcp_rx.take_change(force_tcp)) {
        auto changing = force_tcp_changed(loop, force_tcp);
        co_await std::move(changing);
        co_return true;
    }
    if (tasks->reader_alive && tasks->reader.finished()) {
        log::client().warn("TCP reader ended unexpectedly: Ok(())");
        tasks->reader_alive = false;
        *shutdown = true;
        co_return true;
    }
    if (loop->udp_check_due->exchange(false)) {
        auto pinging = send_udp_ping(loop);
        co_await std::move(pinging);
        co_return true;
    }
    co_return false;
}

asio::awaitable<Result<void>> run_event_loop(LoopInputs inputs) {
    Loop loop{.strand = inputs.strand,
              .bell = inputs.bell,
              .senders = inputs.senders,
              .queue = std::move(inputs.queue),
              .force_tcp_rx = inputs.force_tcp_rx,
              .udp_config = inputs.udp,
              .handler = inputs.handler};
    auto [outbound_tx, outbound_rx] = make_channel<ControlMessage>(inputs.strand, 64, std::make_shared<Doorbell>(inputs.strand));
    loop.outbound = outbound_tx;
    SubTasks tasks;
    tasks.command_channel = inputs.command_channel;
    tasks.audio_channel = loop.queue.audio().core();
    tasks.writer = spawn_task(inputs.strand, tcp_writer_task(inputs.connection, std::move(outbound_rx)));
    tasks.reader = spawn_task(inputs.strand, tcp_reader_task(inputs.connection, std::move(inputs.buffer), inputs.senders),
                              inputs.bell);
    tasks.connection = std::move(inputs.connection);
    tasks.ping_timer = spawn_task(inputs.strand, ping_timer_task(inputs.ping_interval, outbound_tx,
                                                                 loop.state.ping_stats, loop.state.crypt_stats));
    tasks.forwarder = spawn_task(inputs.strand, command_forwarder_task(std::move(inputs.command_rx), inputs.senders));
    tasks.udp_check = spawn_task(inputs.strand, udp_check_task(loop.udp_check_due, inputs.bell));
    tasks.udp = &loop.udp;
    loop.force_tcp = loop.force_tcp_rx.current();
    log::client().info("entering main event loop");

    int turns_without_wait = 0;
    for (;;) {
        loop.turn += 1;
        std::optional<WorkItem> item = loop.queue.try_next();
        if (!item) {
            bool shutdown = false;
            auto serving = serve_other_branch(&loop, &tasks, &shutdown);
            const bool served = co_await std::move(serving);
            if (shutdown) {
                item.emplace(ShutdownItem{});
            } else if (!served) {
                update_udp_activity(&loop);
                turns_without_wait = 0;
                std::shared_ptr<Doorbell> bell = loop.bell;
                co_await bell->wait();
                continue;
            }
        }
        if (item) {
            const auto started = std::chrono::steady_clock::now();
            auto handling = handle_item(&loop, std::move(*item));
            const bool end = co_await std::move(handling);
            const auto elapsed = std::chrono::steady_clock::now() - started;
            if (is_slow_item(elapsed)) {
                log::client().warn("event loop: processing took {} (iter={})", duration_debug_text(elapsed), loop.turn);
            }
            if (end) break;
        }
        update_udp_activity(&loop);
        if (++turns_without_wait >= turns_before_yield) {
            // Let the reader and writer, which share this strand, run.
            turns_without_wait = 0;
            co_await asio::post(loop.strand, asio::use_awaitable);
        }
    }
    tasks.close_application_channels();
    loop.handler->on_disconnected();
    co_return Result<void>();
}

asio::awaitable<void> event_loop_task(LoopInputs inputs) {
    auto running = run_event_loop(std::move(inputs));
    Result<void> result = co_await std::move(running);
    if (!result) log::client().error("client event loop error: {}", result.error().display());
    log::client().warn("client event loop task exiting");
}

// ---- connect ----

// Closes what a step waits on when its time is up. The expiry action refers
// to the step's own locals, so the guard stops the timer on every way out of
// the step: a normal end, an early return, and the unwinding of a connect
// whose caller cancelled it.
class DeadlineGuard {
public:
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

asio::awaitable<ConnectOutcome> connect_on_strand(Strand strand, ClientConfig config,
                                                  std::shared_ptr<EventHandler> handler) {
    const std::string address = config.tcp.host + ":" + std::to_string(config.tcp.port);
    const ProtocolError timed_out = ProtocolError::Other{"connection to " + address + " timed out"};
    log::tcp().debug("connecting TCP addr={}", address);

    asio::ip::tcp::resolver resolver(strand);
    asio::ip::tcp::socket socket(strand);
    std::optional<DeadlineGuard> deadline;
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
    if (deadline->fired()) co_return ConnectOutcome(timed_out);
    if (error) co_return ConnectOutcome(ProtocolError(ProtocolError::Io{error}));

    Result<std::shared_ptr<asio::ssl::context>> tls = build_tls_config(config.tcp);
    if (!tls) co_return ConnectOutcome(std::move(tls).error());
    auto connection = std::make_shared<TlsConnection>(*tls, std::move(socket));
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
    if (!server_matches_pin(connection->stream, config.tcp)) {
        co_return ConnectOutcome(ProtocolError(ProtocolError::Tls{"server certificate does not match the pinned SHA-256"}));
    }
    log::tcp().debug("TLS handshake complete");
    log::client().info("TCP connected to {}:{}", config.tcp.host, config.tcp.port);

    Result<std::vector<std::uint8_t>> frame = encode_frame(ControlMessage(client_version_message(config.client_version)));
    if (!frame) co_return ConnectOutcome(std::move(frame).error());
    co_await asio::async_write(connection->stream, asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, error));
    deadline->stop();
    if (deadline->fired()) co_return ConnectOutcome(timed_out);
    if (error) co_return ConnectOutcome(ProtocolError(ProtocolError::Io{error}));
    log::tcp().trace("sent TCP message");
    const ClientVersion& version = config.client_version;
    log::client().info("Version {}.{}.{} sent", version.major, version.minor, version.patch);

    auto bell = std::make_shared<Doorbell>(strand);
    auto [senders, queue] = WorkQueue::create(strand, bell);
    auto [command_tx, command_rx] = make_channel<BoxedCommand>(strand, command_capacity, std::make_shared<Doorbell>(strand));
    auto [force_tcp_tx, force_tcp_rx] = make_watch(config.force_tcp, bell);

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
