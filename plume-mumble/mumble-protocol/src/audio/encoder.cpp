/*
 * Turns frames of F32 samples into numbered Opus packets. create opens a libopus state and applies
 * the whole EncoderConfig before an encoder exists, and encode then writes into a scratch buffer
 * and copies out the bytes used. The encoder keeps its config and format, because reset builds a
 * new state from them. The frame counter lives here and not in libopus, so reset has to restart it
 * separately.
 */
#include "mumble_protocol/audio/encoder.hpp"

#include "audio/opus_failure.hpp"

#include <opus.h>

#include <climits>
#include <string>
#include <utility>

namespace mumble_protocol {
namespace {

// Size of the scratch buffer, which encode also passes to libopus as the upper limit for one
// packet.
constexpr std::size_t max_packet_bytes = 4000;

int application_code(OpusApplication application) {
    switch (application) {
        case OpusApplication::voip: return OPUS_APPLICATION_VOIP;
        case OpusApplication::audio: return OPUS_APPLICATION_AUDIO;
        case OpusApplication::restricted_low_delay: return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
    }
    // Reached only by a value outside the enumerators, which is then treated as general audio.
    return OPUS_APPLICATION_AUDIO;
}

Result<OpusEncoder*> create_state(const AudioFormat& format, OpusApplication application) {
    int code = OPUS_OK;
    OpusEncoder* state = opus_encoder_create(static_cast<opus_int32>(format.sample_rate), format.channels,
                                             application_code(application), &code);
    if (code != OPUS_OK || state == nullptr) {
        if (state != nullptr) opus_encoder_destroy(state);
        return detail::opus_failure("opus_encoder_create", code == OPUS_OK ? OPUS_ALLOC_FAIL : code);
    }
    return state;
}

}  // namespace

// Frame numbers count units of 10 ms: 960 samples at 48000 Hz give 960 * 100 / 48000 = 2. A
// 120-sample frame would give 0 and is raised to 1, so that numbers still advance; a zero rate
// also gives 1 and avoids the division.
std::uint64_t frame_number_step(std::uint64_t frame_size, std::uint32_t sample_rate) {
    if (sample_rate == 0) return 1;
    const std::uint64_t step = frame_size * 100 / sample_rate;
    return step == 0 ? 1 : step;
}

void AudioEncoder::StateDeleter::operator()(OpusEncoder* state) const { opus_encoder_destroy(state); }

AudioEncoder::AudioEncoder(State state, const EncoderConfig& config, const AudioFormat& format)
    : output_(max_packet_bytes, 0), format_(format), state_(std::move(state)), config_(config) {}

Result<AudioEncoder> AudioEncoder::create(const EncoderConfig& config, const AudioFormat& format) {
    if (format.channels != 1 && format.channels != 2) {
        return ProtocolError{ProtocolError::InvalidState{"Opus only supports 1 or 2 channels, got " +
                                                         std::to_string(format.channels)}};
    }
    Result<OpusEncoder*> created = create_state(format, config.application);
    if (!created) return std::move(created).error();
    // The state gets its owner before it is configured, so the early return below frees it.
    State state(*created);
    if (Result<void> configured = configure(state.get(), config); !configured) {
        return std::move(configured).error();
    }
    return AudioEncoder(std::move(state), config, format);
}

// Works on a bare state, so that create and reset can set one up before an encoder holds it. It
// stops at the first setting libopus refuses and names that request in the error.
Result<void> AudioEncoder::configure(OpusEncoder* state, const EncoderConfig& config) {
    const auto refused = [](const char* request, int code) {
        return detail::opus_failure(std::string("opus_encoder_ctl(") + request + ")", code);
    };
    int code = opus_encoder_ctl(state, OPUS_SET_BITRATE(static_cast<opus_int32>(config.bitrate)));
    if (code != OPUS_OK) return refused("OPUS_SET_BITRATE", code);
    code = opus_encoder_ctl(state, OPUS_SET_VBR(config.vbr ? 1 : 0));
    if (code != OPUS_OK) return refused("OPUS_SET_VBR", code);
    code = opus_encoder_ctl(state, OPUS_SET_COMPLEXITY(static_cast<opus_int32>(config.complexity)));
    if (code != OPUS_OK) return refused("OPUS_SET_COMPLEXITY", code);
    code = opus_encoder_ctl(state, OPUS_SET_INBAND_FEC(config.inband_fec ? 1 : 0));
    if (code != OPUS_OK) return refused("OPUS_SET_INBAND_FEC", code);
    code = opus_encoder_ctl(state, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(config.packet_loss_percent)));
    if (code != OPUS_OK) return refused("OPUS_SET_PACKET_LOSS_PERC", code);
    code = opus_encoder_ctl(state, OPUS_SET_DTX(config.dtx ? 1 : 0));
    if (code != OPUS_OK) return refused("OPUS_SET_DTX", code);
    return {};
}

Result<EncodedPacket> AudioEncoder::encode(const AudioBuffer& frame) {
    Result<std::span<const float>> samples = frame.as_f32();
    if (!samples) return std::move(samples).error();
    // Taken from the samples passed in, per channel: 1920 stereo floats are a frame of 960.
    const std::size_t frame_size = samples->size() / format_.channels;
    if (frame_size > INT_MAX) return detail::opus_failure("opus_encode_float", OPUS_BAD_ARG);
    const opus_int32 written = opus_encode_float(state_.get(), samples->data(), static_cast<int>(frame_size),
                                                 output_.data(), static_cast<opus_int32>(output_.size()));
    if (written < 0) return detail::opus_failure("opus_encode_float", written);
    EncodedPacket packet{
        .data = std::vector<std::uint8_t>(output_.begin(), output_.begin() + written),
        .frame_number = frame_counter_,
        .samples = static_cast<std::uint32_t>(config_.frame_size),
    };
    // The packet carries the number from before this step, so 20 ms frames are numbered 0, 2, 4. A
    // failed encode returns earlier and uses up no number.
    frame_counter_ += frame_number_step(frame_size, format_.sample_rate);
    return packet;
}

Result<void> AudioEncoder::set_bitrate(std::uint32_t bitrate) {
    const int code = opus_encoder_ctl(state_.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate)));
    if (code != OPUS_OK) return detail::opus_failure("opus_encoder_ctl(OPUS_SET_BITRATE)", code);
    // Remembered only once libopus has accepted it, because reset configures the new state from
    // config_.
    config_.bitrate = bitrate;
    return {};
}

// Asks libopus for the value in force instead of returning the one in config_.
Result<std::uint32_t> AudioEncoder::bitrate() const {
    opus_int32 value = 0;
    const int code = opus_encoder_ctl(state_.get(), OPUS_GET_BITRATE(&value));
    if (code != OPUS_OK) return detail::opus_failure("opus_encoder_ctl(OPUS_GET_BITRATE)", code);
    return static_cast<std::uint32_t>(value);
}

void AudioEncoder::reset() {
    // Done first, so numbering restarts even when no new state can be made.
    frame_counter_ = 0;
    Result<OpusEncoder*> created = create_state(format_, config_.application);
    // Without a fresh state the old one goes on; a reset has no one to tell.
    if (!created) return;
    // Configured while still separate; the old state is released when this one replaces it.
    State fresh(*created);
    (void)configure(fresh.get(), config_);
    state_ = std::move(fresh);
}

}  // namespace mumble_protocol
