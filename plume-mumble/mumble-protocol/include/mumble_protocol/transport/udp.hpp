#pragma once

// The OCB2-sealed UDP voice channel: its start on the server's keys, the
// reader task, single sealed sends, and the server's nonce
// resynchronisation. Everything here runs on the session's strand.

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mumble_protocol/client_config.hpp"
#include "mumble_protocol/result.hpp"
#include "mumble_protocol/runtime.hpp"
#include "mumble_protocol/server_state.hpp"
#include "mumble_protocol/transport/audio_codec.hpp"
#include "mumble_protocol/transport/ocb2.hpp"

namespace mumble_protocol {

using UdpSocket = asio::ip::udp::socket;

// What the event loop sends with: the encrypting crypt state and the
// connected socket (shared with the reader).
struct UdpSendingState {
    CryptState crypt;
    std::shared_ptr<UdpSocket> socket;
};

// When a datagram from the server last opened; the reader writes it, the
// event loop decides from it whether UDP is usable.
struct UdpLiveness {
    bool opened = false;
    std::chrono::steady_clock::time_point last_open{};
};

// Nonces from the server for the reader (at most 4 waiting). The reader waits
// on its socket, so a new nonce or the end of the channel cancels that wait.
struct ResyncBox {
    std::deque<std::vector<std::uint8_t>> nonces;
    bool closed = false;
    std::shared_ptr<UdpSocket> socket;
};

class ResyncSender {
public:
    explicit ResyncSender(std::shared_ptr<ResyncBox> box) : box_(std::move(box)) {}
    ResyncSender(ResyncSender&&) noexcept = default;
    ResyncSender& operator=(ResyncSender&&) noexcept = default;
    ~ResyncSender();
    TrySend try_send(std::vector<std::uint8_t> nonce);

private:
    std::shared_ptr<ResyncBox> box_;
};

inline constexpr std::size_t resync_capacity = 4;
inline constexpr std::uint32_t resync_failure_threshold = 50;
inline constexpr std::chrono::seconds resync_spacing{5};

// The event loop's UDP slots, replaced as a whole by each start.
struct UdpSlots {
    std::optional<UdpSendingState> sending;
    TaskHandle reader;
    std::optional<ResyncSender> resync;

    // Aborts the reader and releases the rest.
    void clear();
};

struct UdpStart {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> client_nonce;
    std::vector<std::uint8_t> server_nonce;
    UdpConfig config;
    bool protobuf = true;
    Strand strand;
    Sender<UdpMessage> inbound;
    Sender<ControlMessage> outbound;
    std::shared_ptr<SharedRecord<CryptStats>> crypt_stats;
    std::shared_ptr<UdpLiveness> liveness;
    std::shared_ptr<Doorbell> loop_bell;
};

// Sets the transport up and starts its reader; failures are logged and leave
// `slots` as they were. True when started.
asio::awaitable<bool> start_udp_transport(UdpStart start, UdpSlots* slots);

// Seals and sends one datagram, waiting until the socket takes it.
asio::awaitable<Result<void>> send_udp_datagram(UdpSendingState* state, std::vector<std::uint8_t> datagram);

// Seals and sends without waiting: Io with would_block when the socket is full.
Result<void> try_send_udp_datagram(UdpSendingState& state, std::span<const std::uint8_t> datagram);

// A UDP ping with the current time, in the given form.
std::vector<std::uint8_t> udp_ping_datagram(bool protobuf);

asio::awaitable<void> udp_reader_task(CryptState crypt, std::shared_ptr<UdpSocket> socket,
                                      std::shared_ptr<ResyncBox> resync, Sender<UdpMessage> inbound,
                                      Sender<ControlMessage> outbound,
                                      std::shared_ptr<SharedRecord<CryptStats>> crypt_stats,
                                      std::shared_ptr<UdpLiveness> liveness, std::shared_ptr<Doorbell> loop_bell);

}  // namespace mumble_protocol
