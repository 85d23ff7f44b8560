#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mumble_protocol/audio/sample.hpp"
#include "mumble_protocol/result.hpp"

struct OpusEncoder;

namespace mumble_protocol {

// The libopus application modes.
enum class OpusApplication : std::uint8_t {
    voip = 0,                  // OPUS_APPLICATION_VOIP (2048)
    audio = 1,                 // OPUS_APPLICATION_AUDIO (2049)
    restricted_low_delay = 2,  // OPUS_APPLICATION_RESTRICTED_LOWDELAY (2051)
};

// Encoder settings; the defaults are the ones voice is sent with.
struct EncoderConfig {
    std::uint64_t frame_size = 960;  // samples per channel in one frame
    std::uint32_t bitrate = 72'000;  // bits per second
    std::uint32_t complexity = 8;    // 0 to 10
    std::uint32_t packet_loss_percent = 3;
    OpusApplication application = OpusApplication::audio;
    bool vbr = true;
    bool inband_fec = true;
    bool dtx = false;
};

// One Opus packet, numbered by the encoder that made it.
struct EncodedPacket {
    std::vector<std::uint8_t> data;
    std::uint64_t frame_number = 0;
    std::uint32_t samples = 0;  // samples per channel the packet stands for
};

// How far a frame of `frame_size` samples per channel moves the frame
// number: Mumble peers count voice in 10 ms units (2 for a 20 ms frame) and
// their jitter buffers expect it; at least 1.
std::uint64_t frame_number_step(std::uint64_t frame_size, std::uint32_t sample_rate);

// Turns frames of float samples into Opus packets numbered from 0, in 10 ms
// units.
class AudioEncoder {
public:
    static Result<AudioEncoder> create(const EncoderConfig& config, const AudioFormat& format);
    // Applies bitrate, VBR, complexity, in-band FEC, expected loss and DTX,
    // in that order, stopping at the first refusal.
    static Result<void> configure(OpusEncoder* state, const EncoderConfig& config);

    // `frame` holds F32 samples of a frame length libopus takes at this rate.
    // A failure leaves the frame counter where it was.
    Result<EncodedPacket> encode(const AudioBuffer& frame);
    // Ends a transmission: numbering restarts at 0 with a fresh libopus state.
    void reset();
    // Sends at `bitrate` bits per second from the next frame on, also after
    // a reset; a refusal leaves the bitrate as it was.
    Result<void> set_bitrate(std::uint32_t bitrate);
    // The bitrate libopus is set to, as it reports it.
    Result<std::uint32_t> bitrate() const;

    const AudioFormat& format() const { return format_; }

private:
    struct StateDeleter {
        void operator()(OpusEncoder* state) const;
    };
    using State = std::unique_ptr<OpusEncoder, StateDeleter>;

    AudioEncoder(State state, const EncoderConfig& config, const AudioFormat& format);

    std::vector<std::uint8_t> output_;
    AudioFormat format_;
    State state_;
    EncoderConfig config_;
    std::uint64_t frame_counter_ = 0;
};

}  // namespace mumble_protocol
