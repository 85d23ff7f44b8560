/*
 * Connects a UDP socket, sends sealed datagrams through it, and runs a coroutine that receives,
 * opens and decodes what comes back. start_udp_transport keys two separate CryptStates from the
 * same key and nonces: one moves into the reader, the other into the sending slot, while both
 * directions share the socket. The reader is steered from outside through a ResyncBox, which holds
 * queued nonces and a closed flag; cancelling the socket's pending wait makes the reader look at
 * them.
 */
#include "mumble_protocol/transport/udp.hpp"

#include <asio/ip/udp.hpp>

#include <array>
#include <limits>
#include <string>

#include "client_internal.hpp"

namespace mumble_protocol {

// The flag is set before the cancel, so the reader finds it once woken and ends.
ResyncSender::~ResyncSender() {
    if (!box_) return;
    box_->closed = true;
    asio::error_code ignored;
    box_->socket->cancel(ignored);
}

// A cancel that comes while the reader is not waiting loses nothing, because the reader empties
// the queue before each wait. On full or closed the nonce is not queued and goes away with the
// parameter.
TrySend ResyncSender::try_send(std::vector<std::uint8_t> nonce) {
    if (!box_ || box_->closed) return TrySend::closed;
    if (box_->nonces.size() >= resync_capacity) return TrySend::full;
    box_->nonces.push_back(std::move(nonce));
    asio::error_code ignored;
    box_->socket->cancel(ignored);
    return TrySend::sent;
}

// The reader is aborted through its handle before an empty handle replaces it.
void UdpSlots::clear() {
    reader.abort();
    reader = TaskHandle();
    resync.reset();
    sending.reset();
}

namespace {

struct Endpoint {
    asio::ip::udp::endpoint address;
};

// Uses the first resolved address only. Each setup step runs only while error is clear, so the
// last check reports the first step that failed.
asio::awaitable<Result<std::shared_ptr<UdpSocket>>> connect_udp_socket(Strand strand, UdpConfig config) {
    asio::ip::udp::resolver resolver(strand);
    asio::error_code error;
    const std::string port = std::to_string(config.port);
    asio::ip::udp::resolver::results_type answer =
        co_await resolver.async_resolve(config.host, port, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return ProtocolError(ProtocolError::InvalidState{"DNS lookup failed: " + error.message()});
    if (answer.empty()) co_return ProtocolError(ProtocolError::InvalidState{"DNS lookup returned no addresses"});
    const asio::ip::udp::endpoint server = answer.begin()->endpoint();
    auto socket = std::make_shared<UdpSocket>(strand);
    socket->open(server.protocol(), error);
    // Port 0 lets the system pick a free local port; the address family has to match the server's.
    if (!error) socket->bind(asio::ip::udp::endpoint(server.protocol(), 0), error);
    // Connecting a UDP socket exchanges no packets. It fixes the peer, so sends need no address
    // and datagrams from other endpoints are not delivered.
    if (!error) socket->connect(server, error);
    // The reader calls receive directly on its strand, so a receive that finds no data must return
    // would_block instead of blocking.
    if (!error) socket->non_blocking(true, error);
    if (error) co_return ProtocolError(ProtocolError::Io{error});
    log::udp().debug("UDP socket connected server={}:{}", server.address().to_string(), server.port());
    co_return socket;
}

}  // namespace

std::vector<std::uint8_t> udp_ping_datagram(bool protobuf) {
    UdpPing ping;
    ping.timestamp = unix_millis();
    return encode_udp_ping(ping, protobuf);
}

// Does not wait for room: on the non-blocking socket a full send buffer comes back as an Io error.
Result<void> try_send_udp_datagram(UdpSendingState& state, std::span<const std::uint8_t> datagram) {
    Result<std::vector<std::uint8_t>> sealed = state.crypt.encrypt(datagram);
    if (!sealed) return std::move(sealed).error();
    asio::error_code error;
    state.socket->send(asio::buffer(*sealed), 0, error);
    if (error) return ProtocolError(ProtocolError::Io{error});
    return {};
}

// The body first runs when awaited, so state must still be valid then. After that the local socket
// reference and the sealed bytes in the coroutine frame carry the send, even if the slot is
// emptied meanwhile.
asio::awaitable<Result<void>> send_udp_datagram(UdpSendingState* state, std::vector<std::uint8_t> datagram) {
    Result<std::vector<std::uint8_t>> sealed = state->crypt.encrypt(datagram);
    if (!sealed) co_return std::move(sealed).error();
    std::shared_ptr<UdpSocket> socket = state->socket;
    asio::error_code error;
    co_await socket->async_send(asio::buffer(*sealed), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return ProtocolError(ProtocolError::Io{error});
    co_return Result<void>();
}

// Returns false with the slots untouched if keying or connecting fails. A failed first ping is
// only logged and still gives true. slots is used after the awaits, so it must outlive the
// coroutine.
asio::awaitable<bool> start_udp_transport(UdpStart start, UdpSlots* slots) {
    CryptState encrypting;
    Result<void> keyed = encrypting.set_key(start.key, start.client_nonce, start.server_nonce);
    if (!keyed) {
        log::client().warn("failed to initialize UDP encrypt crypto: {}", keyed.error().display());
        co_return false;
    }
    CryptState decrypting;
    keyed = decrypting.set_key(start.key, start.client_nonce, start.server_nonce);
    if (!keyed) {
        log::client().warn("failed to initialize UDP decrypt crypto: {}", keyed.error().display());
        co_return false;
    }
    auto connecting = connect_udp_socket(start.strand, start.config);
    Result<std::shared_ptr<UdpSocket>> socket = co_await std::move(connecting);
    if (!socket) {
        log::client().warn("failed to connect UDP socket: {}", socket.error().display());
        co_return false;
    }
    // An earlier reader is stopped only once the new socket is ready, so a failed start leaves it
    // running.
    slots->reader.abort();
    auto box = std::make_shared<ResyncBox>();
    box->socket = *socket;
    slots->resync.emplace(box);
    slots->reader = spawn_task(start.strand,
                               udp_reader_task(std::move(decrypting), *socket, box, start.inbound, start.outbound,
                                               start.crypt_stats, start.liveness, start.loop_bell));
    slots->sending.emplace(UdpSendingState{std::move(encrypting), *socket});
    auto pinging = send_udp_datagram(&*slots->sending, udp_ping_datagram(start.protobuf));
    Result<void> pinged = co_await std::move(pinging);
    if (pinged) {
        log::client().debug("sent initial UDP ping for NAT traversal");
    } else {
        log::client().warn("failed to send initial UDP ping: {}", pinged.error().display());
    }
    log::client().info("UDP transport started with OCB2-AES128 encryption");
    co_return true;
}

namespace {

// A datagram that failed to open: count it and ask the server for a new nonce
// after a run of failures. False when the reader must end.
bool count_failure(std::uint32_t& failures, std::chrono::steady_clock::time_point& last_request,
                   Sender<ControlMessage>& outbound) {
    // Stops at the maximum; wrapping to zero would put the count below the threshold again.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    const auto now = std::chrono::steady_clock::now();
    // A request needs both a long enough run of failures and enough time since the last one sent.
    if (failures < resync_failure_threshold || now - last_request < resync_spacing) return true;
    ControlMessage request{messages::CryptSetup{}};
    switch (outbound.try_send(request)) {
        case TrySend::sent:
            log::client().info("UDP: requested CryptSetup resync ({} consecutive decrypt failures)", failures);
            last_request = now;
            failures = 0;
            return true;
        // Neither the count nor last_request changes here, so the next failure tries again at
        // once.
        case TrySend::full:
            log::client().warn("UDP: cannot send resync request, outbound channel full");
            return true;
        case TrySend::closed:
            log::client().debug("UDP reader: outbound channel closed, exiting");
            return false;
    }
    return true;
}

bool is_refused_earlier(const asio::error_code& error) {
    // An earlier datagram refused by the peer's host; Linux reports it as
    // "connection refused" on the next receive.
    return error == asio::error::connection_refused || error == asio::error::connection_reset;
}

}  // namespace

// Loops until the task is cancelled, the resync box or a channel closes, or a read fails for good.
// Datagrams that do not open or decode are skipped.
asio::awaitable<void> udp_reader_task(CryptState crypt, std::shared_ptr<UdpSocket> socket,
                                      std::shared_ptr<ResyncBox> resync, Sender<UdpMessage> inbound,
                                      Sender<ControlMessage> outbound,
                                      std::shared_ptr<SharedRecord<CryptStats>> crypt_stats,
                                      std::shared_ptr<UdpLiveness> liveness, std::shared_ptr<Doorbell> loop_bell) {
    std::array<std::uint8_t, 1024> buffer{};
    std::uint32_t failures = 0;
    // Set back by one full spacing, so the first request is not held up by the time limit.
    auto last_request = std::chrono::steady_clock::now() - resync_spacing;
    for (;;) {
        // Nonces are applied in order of arrival, so the newest one stands. The count restarts
        // because earlier failures say nothing about the new nonce.
        while (!resync->nonces.empty()) {
            crypt.set_decrypt_nonce(resync->nonces.front());
            resync->nonces.pop_front();
            failures = 0;
            log::client().info("UDP: applied server-supplied decrypt nonce resync");
        }
        if (resync->closed) {
            log::client().debug("UDP reader: resync channel closed");
            co_return;
        }
        asio::error_code error;
        // Waiting for readability takes no data off the socket, so a cancel that wakes the reader
        // cannot lose a datagram.
        co_await socket->async_wait(UdpSocket::wait_read, asio::redirect_error(asio::use_awaitable, error));
        // Asked before operation_aborted is examined, since cancelling the task can end the wait
        // with that same error and the loop would go on.
        const bool stop = co_await task_cancelled();
        if (stop) co_return;
        if (error == asio::error::operation_aborted) continue;  // a nonce came or the channel closed
        std::size_t count = 0;
        if (!error) count = socket->receive(asio::buffer(buffer), 0, error);
        // Readiness is only a hint, so finding no datagram is normal; both cases go back to
        // waiting.
        if (error == asio::error::would_block || is_refused_earlier(error)) continue;
        if (error) {
            log::client().warn("UDP read error: {}", error.message());
            co_return;
        }
        Result<std::vector<std::uint8_t>> plain = crypt.decrypt(std::span<const std::uint8_t>(buffer.data(), count));
        if (!plain) {
            log::client().warn("UDP decrypt failed, skipping: {}", plain.error().display());
            if (!count_failure(failures, last_request, outbound)) co_return;
            continue;
        }
        // Opening the datagram is what proves the path works, so the count, statistics and
        // liveness are updated before decoding, and a message that fails to decode still counts.
        failures = 0;
        crypt_stats->write(crypt.stats());
        liveness->opened = true;
        liveness->last_open = std::chrono::steady_clock::now();
        loop_bell->ring();
        Result<UdpMessage> message = decode_udp_message(*plain);
        if (!message) {
            log::client().warn("UDP decode failed, skipping: {}", message.error().display());
            continue;
        }
        auto handing_over = send_waiting(inbound.core(), std::move(*message));
        const bool taken = co_await std::move(handing_over);
        if (!taken) co_return;
    }
}

}  // namespace mumble_protocol
