/*
 * Drives a connected session from one coroutine on the connection's strand. run_event_loop starts
 * sub-tasks for reading, writing, pinging, forwarding commands and checking UDP, then takes turns:
 * a waiting work item first, and voice, the force_tcp switch, the reader's end or a due UDP check
 * when no item waits. The handlers share the Loop struct by pointer and send control messages
 * through its outbound channel. Voice goes over UDP while datagrams from the server keep opening,
 * otherwise through the TCP tunnel. On a normal end the application's channels close before
 * on_disconnected is called, and SubTasks then aborts the rest.
 */
#include "event_loop.hpp"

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

namespace {

// UDP counts as usable while a datagram from the server has opened within
// this time; with a UDP ping every udp_check_period, dead UDP is noticed
// within udp_silence_limit + udp_check_period = 20 s.
constexpr std::chrono::seconds udp_silence_limit{15};
constexpr std::chrono::seconds udp_check_period{5};
constexpr int turns_before_yield = 16;

// The last complete key setup, kept so that UDP can start later without new keys from the server,
// when force_tcp is switched off.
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
    // Cleared once the loop has seen the reader finish, so the destructor does not abort it again.
    bool reader_alive = true;
    TaskHandle writer;
    TaskHandle udp_check;
    // Points into the Loop, which must outlive this struct; run_event_loop declares the Loop
    // first, so it is destroyed last.
    UdpSlots* udp = nullptr;
    std::shared_ptr<ChannelCore<BoxedCommand>> command_channel;
    std::shared_ptr<ChannelCore<UdpMessage>> audio_channel;
    // Closed at the end, so a read or write still pending on the stream ends
    // with the tasks instead of keeping the connection open.
    std::shared_ptr<TlsConnection> connection;

    // Commands and voice from the application are refused from the moment
    // the loop ends.
    void close_application_channels() {
        // Runs twice on a normal end, before on_disconnected and again from the destructor, so it
        // must tolerate channels that are already closed. The pointers are null until
        // run_event_loop fills them in.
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

// What the handlers of one session share. It is used on the strand without locks; the parts other
// tasks also touch, such as liveness and udp_check_due, are held by shared_ptr so that they
// outlive the loop if a task still holds them.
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
    // The legacy codec serves until the server's Version message arrives and handle_control picks
    // one by extension version.
    std::unique_ptr<ExtensionCodec> codec = std::make_unique<LegacyCodec>();
    UdpSlots udp{};
    std::shared_ptr<UdpLiveness> liveness = std::make_shared<UdpLiveness>();
    std::shared_ptr<std::atomic<bool>> udp_check_due = std::make_shared<std::atomic<bool>>(false);
    // What the handler was last told, and at the same time the gate that udp_usable checks before
    // voice goes over UDP.
    bool udp_reported_active = false;
    std::optional<SavedCryptSetup> saved_crypt{};
    bool force_tcp = false;
    std::uint64_t turn = 0;
    std::uint64_t outbound_audio = 0;

    bool protobuf_form() const { return use_protobuf_form(state.server_version); }
    // Both parts are needed: the flag may lag behind the slots until the next update_udp_activity,
    // and callers dereference udp.sending on the strength of this.
    bool udp_usable() const { return udp.sending.has_value() && udp_reported_active; }
};

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Whether UDP carries voice now: started, and a datagram from the server has
// opened recently.
void update_udp_activity(Loop* loop) {
    const auto now = std::chrono::steady_clock::now();
    // A server that has not yet opened a datagram counts as silent whatever last_open holds. With
    // the limit of 15 s, a last opening 14 s ago keeps UDP active and one 16 s ago does not.
    const bool active = loop->udp.sending.has_value() && !loop->force_tcp && loop->liveness->opened &&
                        now - loop->liveness->last_open <= udp_silence_limit;
    // The handler hears of changes only, although this runs after nearly every turn.
    if (active == loop->udp_reported_active) return;
    loop->udp_reported_active = active;
    if (active) {
        log::client().info("UDP is answering, voice goes over UDP");
    } else {
        log::client().warn("no datagram from the server for a while, voice goes through the TCP tunnel");
    }
    loop->handler->on_udp_active(active);
}

// Needs saved_crypt to be set, which both callers make sure of. The keys are copied, so the saved
// setup remains for another start.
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
    // Asks whether a sender exists, not udp_usable: pings have to go out while UDP counts as
    // silent, because the answer to one is what can make it active again.
    if (!loop->udp.sending) co_return;
    auto sending = send_udp_datagram(&*loop->udp.sending, udp_ping_datagram(loop->protobuf_form()));
    Result<void> sent = co_await std::move(sending);
    if (!sent) log::client().warn("UDP ping send failed: {}", sent.error().display());
}

void tunnel_audio(Loop* loop, const AudioPacket& packet) {
    ControlMessage tunnel{messages::UdpTunnel{encode_audio_packet(packet, loop->protobuf_form())}};
    // Tries once and drops the packet when the writer is behind, so that voice cannot hold up the
    // loop.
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
    // Logs packet 1, then 500, 1000 and so on, to keep the log readable at voice rates.
    if (loop->outbound_audio == 1 || loop->outbound_audio % 500 == 0) {
        log::client().debug("event loop: outbound audio #{} (udp={})", loop->outbound_audio, loop->udp_usable());
    }
    if (loop->udp_usable()) {
        const std::vector<std::uint8_t> datagram = datagram_of(loop, message);
        // Does not wait for the socket. A refused packet falls through to the tunnel, so a full
        // socket buffer costs this packet its UDP route but does not lose it; the next packet
        // tries UDP again.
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

// Waits for room in the outbound channel, which holds the loop until the writer task takes a
// message. False means the channel is closed.
asio::awaitable<bool> send_control(Loop* loop, ControlMessage message) {
    auto sending = send_waiting(loop->outbound.core(), std::move(message));
    const bool taken = co_await std::move(sending);
    co_return taken;
}

// The fields that are present decide the meaning. Key and both nonces start UDP, no fields at all
// ask for our nonce, and a server nonce without the key and client nonce together is a resync. Key
// and client nonce without a server nonce are ignored, as is a client nonce alone.
asio::awaitable<void> handle_crypt_setup(Loop* loop, messages::CryptSetup setup) {
    const bool has_key = setup.has_key() && setup.has_client_nonce();
    if (has_key && setup.has_server_nonce()) {
        // Saved before force_tcp is looked at, so that switching it off later finds the keys.
        loop->saved_crypt = SavedCryptSetup{bytes_of(setup.key()), bytes_of(setup.client_nonce()),
                                            bytes_of(setup.server_nonce())};
        if (loop->force_tcp) {
            log::client().info("UDP disabled (force_tcp=true), using TCP tunnel for audio");
            // Set directly and reported at once, so update_udp_activity finds no change and does
            // not log a silent server for a route that was chosen.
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
    // The slot is empty while no UDP reader runs, for instance under force_tcp.
    if (!loop->udp.resync) {
        log::client().debug("CryptSetup nonce resync received but UDP reader is not running");
        co_return;
    }
    // Handed over through a channel without waiting, because the reader applies it and the loop
    // must not stall on a full channel.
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
    // The codec comes first, so everything below sees the message in its decoded form.
    ControlMessage message = loop->codec->decode(std::move(received));
    if (logged_as_inbound(message)) log::client().trace("inbound control message type_id={}", message.type_id());
    // Tunnelled voice takes the same callback as voice from UDP and returns here, so it reaches
    // neither handle_server_message nor on_control_message. A payload that does not decode is
    // logged and skipped without ending the session.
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
    // Acted on before the general handling, which still passes the message to on_control_message.
    if (const auto* setup = message.get_if<messages::CryptSetup>()) {
        auto handling = handle_crypt_setup(loop, *setup);
        co_await std::move(handling);
    }
    handle_server_message(message, loop->state, *loop->handler);
    if (message.is<messages::Version>()) {
        // Has to follow handle_server_message, which applies the Version to the state this reads.
        loop->codec = select_codec(loop->state.extension_version);
    } else if (message.is<messages::Ping>()) {
        // Each Ping from the server also triggers a UDP ping, in addition to those from
        // udp_check_task.
        auto pinging = send_udp_ping(loop);
        co_await std::move(pinging);
    } else if (message.is<messages::Reject>()) {
        log::client().info("server rejected connection, exiting event loop");
        // The handler has already been given the Reject through handle_server_message.
        co_return true;
    }
    co_return false;
}

// Carries out what the command asks for in a fixed order: control messages, then voice, then the
// disconnect flag. True ends the loop.
asio::awaitable<bool> handle_command(Loop* loop, BoxedCommand command) {
    CommandOutput output = command->execute(loop->state);
    // The output stands on its own, so the command is freed before the waits below.
    command.reset();
    for (ControlMessage& message : output.messages) {
        // Read before the message is moved into the codec, because the log line below needs it.
        const std::uint16_t id = message.type_id();
        std::optional<ControlMessage> encoded = loop->codec->encode(std::move(message), loop->state);
        // The codec may have no form for a message; that one is skipped and the rest still go out.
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
        // Unlike send_outbound_audio, this awaits the UDP send and also waits for room in the
        // tunnel, so a command's voice is not dropped because a queue is full.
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
    // A watch can report a change that ends at the value already in force; restarting UDP for it
    // would be wasted.
    if (value == loop->force_tcp) co_return;
    loop->force_tcp = value;
    if (value) {
        // Ends the UDP transport at once, so the voice that follows takes the tunnel.
        loop->udp.clear();
        log::client().info("force_tcp enabled at runtime, switched to TCP tunnel");
        loop->udp_reported_active = false;
        loop->handler->on_udp_active(false);
    } else if (loop->saved_crypt) {
        // Starting UDP does not move voice yet: it stays in the tunnel until update_udp_activity
        // finds that UDP is answering.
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
    // The remaining alternative is ShutdownItem, either from the queue or put in by run_event_loop
    // when the reader has ended.
    log::client().info("shutdown signal");
    co_return true;
}

// Moves commands from the application's channel into the work queue one at a time. When the
// queue's channel is full this waits, the application's channel fills in turn, and send_command
// suspends its callers. It ends when either side is closed.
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
    // An interval of 0 becomes 1 ms, so the loop below cannot spin without waiting.
    const std::chrono::nanoseconds period = std::max(interval, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // The first ping goes out at once, and the counters are read afresh for each one.
        ControlMessage ping{control_ping(ping_stats->read(), crypt_stats->read())};
        auto sending = send_waiting(outbound.core(), std::move(ping));
        const bool taken = co_await std::move(sending);
        if (!taken) co_return;
        // Counted from the previous due time and not from the end of the send. With a 5 s
        // interval, a ping due at 5 s that waits 2 s for room is still followed by one at 10 s.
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
        // Set before the bell rings, so the woken loop finds it. If the loop is busy for several
        // periods, the flag stands for one check, not several.
        due->store(true);
        bell->ring();
    }
}

// A branch other than the work queue that is ready now; true when one was
// served. `shutdown` is set when the control reader has ended.
asio::awaitable<bool> serve_other_branch(Loop* loop, SubTasks* tasks, bool* shutdown) {
    std::optional<UdpMessage> audio;
    // Serves one packet per call, so run_event_loop looks at the work queue again before the next.
    // Voice comes first here, ahead of the switch, the reader's end and the UDP check.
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
    // The loop keeps copies of the queue's senders itself, so it watches the reader task directly
    // instead of relying on a closed channel.
    if (tasks->reader_alive && tasks->reader.finished()) {
        log::client().warn("TCP reader ended unexpectedly: Ok(())");
        tasks->reader_alive = false;
        *shutdown = true;
        co_return true;
    }
    // Reads and clears the flag in one step, so a check that falls due during the ping is kept for
    // a later turn. The liveness part follows in run_event_loop, which calls update_udp_activity
    // after a served branch.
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
    // Has its own doorbell, since the writer task waits on this channel while the loop only sends
    // to it.
    auto [outbound_tx, outbound_rx] = make_channel<ControlMessage>(inputs.strand, 64, std::make_shared<Doorbell>(inputs.strand));
    loop.outbound = outbound_tx;
    // Declared after the Loop, so its destructor runs first, while the udp slots it clears still
    // exist.
    SubTasks tasks;
    tasks.command_channel = inputs.command_channel;
    tasks.audio_channel = loop.queue.audio().core();
    tasks.writer = spawn_task(inputs.strand, tcp_writer_task(inputs.connection, std::move(outbound_rx)));
    // The reader is given the loop's bell as well, because its end matters to a loop that may be
    // asleep at that moment.
    tasks.reader = spawn_task(inputs.strand, tcp_reader_task(inputs.connection, std::move(inputs.buffer), inputs.senders),
                              inputs.bell);
    // Moved only after the writer and reader have taken their copies.
    tasks.connection = std::move(inputs.connection);
    tasks.ping_timer = spawn_task(inputs.strand, ping_timer_task(inputs.ping_interval, outbound_tx,
                                                                 loop.state.ping_stats, loop.state.crypt_stats));
    tasks.forwarder = spawn_task(inputs.strand, command_forwarder_task(std::move(inputs.command_rx), inputs.senders));
    tasks.udp_check = spawn_task(inputs.strand, udp_check_task(loop.udp_check_due, inputs.bell));
    tasks.udp = &loop.udp;
    // Read before the first item is handled, so a client configured with force_tcp does not open
    // UDP when the first CryptSetup arrives.
    loop.force_tcp = loop.force_tcp_rx.current();
    log::client().info("entering main event loop");

    int turns_without_wait = 0;
    for (;;) {
        loop.turn += 1;
        // Tried again on each turn, which is what puts inbound messages and commands ahead of
        // outgoing voice.
        std::optional<WorkItem> item = loop.queue.try_next();
        if (!item) {
            bool shutdown = false;
            auto serving = serve_other_branch(&loop, &tasks, &shutdown);
            const bool served = co_await std::move(serving);
            if (shutdown) {
                // Turned into an item, so the reader's end takes the same way out as a shutdown
                // from the queue.
                item.emplace(ShutdownItem{});
            } else if (!served) {
                // Checked before sleeping. udp_check_task rings the bell every 5 s, so silence is
                // noticed even when nothing else happens.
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
        // Counts items and served branches alike, and starts again after an idle wait.
        if (++turns_without_wait >= turns_before_yield) {
            // Let the reader and writer, which share this strand, run.
            turns_without_wait = 0;
            co_await asio::post(loop.strand, asio::use_awaitable);
        }
    }
    // Closed before the callback, so commands and voice the application sends from within
    // on_disconnected are already refused. A cancel from outside does not come this way and leaves
    // the closing to ~SubTasks.
    tasks.close_application_channels();
    loop.handler->on_disconnected();
    co_return Result<void>();
}

}  // namespace

asio::awaitable<void> event_loop_task(LoopInputs inputs) {
    auto running = run_event_loop(std::move(inputs));
    Result<void> result = co_await std::move(running);
    if (!result) log::client().error("client event loop error: {}", result.error().display());
    log::client().warn("client event loop task exiting");
}

}  // namespace mumble_protocol
