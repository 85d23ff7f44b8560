#include "voice/transmit/transmit.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "mumble_protocol/audio/encoder.hpp"
#include "voice/transmit/transmit_gate.h"
#include "voice/transmit/voice_bitrate.h"
#include "voice/voice_log.h"

namespace voice {
namespace {

using mumble_protocol::AudioPacket;
using mumble_protocol::Header;

// Takes one frame when a whole one waits and gives where it ends in the
// microphone's stream; none otherwise.
std::optional<std::uint64_t> take_frame(VoiceShared& shared, std::array<float, transmit_frame_samples>& frame) {
  auto ring = shared.capture.lock_or_fail();
  if (ring->size() < frame.size()) return std::nullopt;
  ring->pop_front(frame);
  return shared.captured_samples() - ring->size();
}


// Copies the session's settings into `out` (the defaults while their lock is
// poisoned). Assigning into the same object each frame reuses the storage of
// its texts, so a frame allocates nothing for them.
void refresh_settings(VoiceShared& shared, VoiceSettings& out) {
  auto guard = shared.settings.read();
  if (guard.poisoned()) {
    out = VoiceSettings{};
    return;
  }
  out = *guard;
}

bool frame_waiting(VoiceShared& shared) { return shared.capture.lock_or_fail()->size() >= transmit_frame_samples; }

// The next tick after `now` on the grid of `first` + k * period: a backlog
// is taken at one frame per tick, never in a burst.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point first,
                                                std::chrono::steady_clock::time_point now) {
  const auto periods = (now - first) / transmit_tick + 1;
  return first + periods * transmit_tick;
}

// Keeps the encoder's bitrate within what the server allows over the way
// voice goes now. The first choice of a session is logged; later ones, as
// voice moves between UDP and the control connection, only for debugging.
class BitrateKeeper {
 public:
  void apply(VoiceShared& shared, mumble_protocol::AudioEncoder& encoder) {
    const std::uint32_t limit = shared.server_max_bandwidth.load();
    const bool tunnelled = shared.voice_tunnelled();
    const std::uint32_t wanted = voice_bitrate(limit == 0 ? std::nullopt : std::optional(limit), tunnelled);
    if (wanted == applied_) return;
    if (auto set = encoder.set_bitrate(wanted); !set) {
      log::transmit().warn("cannot set the voice bitrate to {} bit/s: {}", wanted, set.error().display());
      return;
    }
    applied_ = wanted;
    const auto reported = encoder.bitrate();
    shared.sent_bitrate.store(reported ? *reported : wanted);
    const std::string_view way = tunnelled ? "through the control connection" : "over UDP";
    if (logged_) {
      log::transmit().debug("voice bitrate now {} bit/s, {}", wanted, way);
      return;
    }
    logged_ = true;
    if (limit == 0) {
      log::transmit().info("voice bitrate {} bit/s; the server announces no limit", wanted);
    } else {
      log::transmit().info("voice bitrate {} bit/s, {}, within the server's {} bit/s per user", wanted, way, limit);
    }
  }

 private:
  std::uint32_t applied_ = 0;
  bool logged_ = false;
};

}  // namespace

asio::awaitable<void> voice_transmit_task(std::shared_ptr<VoiceShared> shared, mumble_protocol::ClientHandle client) {
  mumble_protocol::Result<mumble_protocol::AudioEncoder> created =
      mumble_protocol::AudioEncoder::create(mumble_protocol::EncoderConfig{}, voice_format);
  if (!created) {
    const std::string text = created.error().display();
    log::transmit().error("cannot create the Opus encoder: {}", text);
    shared->set_status("error", "Opus encoder failed: " + text);
    co_return;
  }
  mumble_protocol::AudioEncoder encoder = std::move(created).value();
  TransmitGate gate;
  BitrateKeeper bitrate;
  std::array<float, transmit_frame_samples> frame{};
  VoiceSettings settings;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Rung by the capture routines when a whole frame waits: the task sleeps
  // until then instead of looking on a short timer.
  auto bell = CaptureBell::create(executor);
  shared->set_capture_bell(bell);
  // Nothing rings the bell once the task has ended, however it ends.
  struct BellRegistration {
    VoiceShared& shared;
    ~BellRegistration() { shared.set_capture_bell(nullptr); }
  } registration{*shared};
  const auto first = std::chrono::steady_clock::now();
  // No packet goes out before this tick: one per tick at most.
  auto earliest = first;

  for (;;) {
    if (std::chrono::steady_clock::now() < earliest && frame_waiting(*shared)) {
      // Behind (after a stall): the backlog is worked off tick by tick.
      timer.expires_at(earliest);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const std::optional<std::uint64_t> frame_end = take_frame(*shared, frame);
    if (!frame_end) {
      // A ring that came after the look is kept, so none is missed.
      co_await bell->wait();
      continue;
    }
    refresh_settings(*shared, settings);
    const FrameStep step = gate.step(frame, settings, shared->key_down_for(*frame_end));
    shared->input_level.store(std::min(step.rms, 1.0f));
    // The tick paces what goes out. A frame that only moves the level
    // leaves it to the next frame, so frames that arrive together while
    // nobody talks are measured in one wake-up instead of one per tick.
    if (step.action == FrameStep::Action::none) continue;
    earliest = next_tick(first, std::chrono::steady_clock::now());

    if (step.action == FrameStep::Action::send) {
      bitrate.apply(*shared, encoder);
      auto encoded = encoder.encode(mumble_protocol::AudioBuffer::from_f32(frame, voice_format));
      // A frame that cannot be encoded is lost alone.
      if (!encoded) continue;
      AudioPacket packet;
      packet.header = Header::target(0);
      packet.frame_number = encoded->frame_number;
      packet.opus_data = std::move(encoded->data);
      // A full or closed channel loses the packet; the talk goes on as if sent.
      (void)mumble_protocol::queue_outbound_audio(client, mumble_protocol::UdpMessage(std::move(packet)));
      gate.sent();
    } else if (step.action == FrameStep::Action::end_talk) {
      AudioPacket end;
      end.header = Header::target(0);
      end.is_terminator = true;
      (void)mumble_protocol::queue_outbound_audio(client, mumble_protocol::UdpMessage(std::move(end)));
      encoder.reset();
    }
  }
}

}  // namespace voice
