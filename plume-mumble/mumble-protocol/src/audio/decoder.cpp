/*
 * Turns Opus packets into buffers of F32 samples. create checks the channel count and opens a
 * libopus state, decode writes into a scratch buffer that the decoder keeps between calls and
 * copies out the part that was filled, and reset swaps in a fresh state.
 */
#include "mumble_protocol/audio/decoder.hpp"

#include "audio/opus_failure.hpp"

#include <opus.h>

#include <climits>
#include <string>
#include <utility>

namespace mumble_protocol {
namespace {

// Room for the longest Opus frame.
constexpr std::size_t longest_frame_ms = 120;

Result<OpusDecoder*> create_state(const AudioFormat& format) {
    int code = OPUS_OK;
    OpusDecoder* state = opus_decoder_create(static_cast<opus_int32>(format.sample_rate), format.channels, &code);
    if (code != OPUS_OK || state == nullptr) {
        if (state != nullptr) opus_decoder_destroy(state);
        // A null state that came with OPUS_OK is reported as an allocation failure, so the error
        // text cannot read as success.
        return detail::opus_failure("opus_decoder_create", code == OPUS_OK ? OPUS_ALLOC_FAIL : code);
    }
    return state;
}

}  // namespace

void AudioDecoder::StateDeleter::operator()(OpusDecoder* state) const { opus_decoder_destroy(state); }

// The scratch buffer is sized once: 48000 Hz stereo gives 2 * 48 * 120 = 11520 floats.
AudioDecoder::AudioDecoder(State state, const AudioFormat& format)
    : output_(std::size_t{format.channels} * (format.sample_rate / 1000) * longest_frame_ms, 0.0f),
      format_(format),
      state_(std::move(state)) {}

Result<AudioDecoder> AudioDecoder::create(const AudioFormat& format) {
    if (format.channels != 1 && format.channels != 2) {
        return ProtocolError{ProtocolError::InvalidState{"Opus only supports 1 or 2 channels, got " +
                                                         std::to_string(format.channels)}};
    }
    Result<OpusDecoder*> created = create_state(format);
    if (!created) return std::move(created).error();
    return AudioDecoder(State(*created), format);
}

Result<AudioBuffer> AudioDecoder::decode(const EncodedPacket& packet) {
    // Checked before the cast below, which would otherwise cut a larger size down to 32 bits.
    if (packet.data.size() > INT32_MAX) return detail::opus_failure("opus_decode_float", OPUS_INVALID_PACKET);
    // libopus counts samples per channel, so 11520 floats of stereo are a capacity of 5760.
    const int capacity = static_cast<int>(output_.size() / format_.channels);
    // An empty packet goes in as null, which libopus takes as a lost packet and conceals.
    const int decoded = opus_decode_float(state_.get(), packet.data.empty() ? nullptr : packet.data.data(),
                                          static_cast<opus_int32>(packet.data.size()), output_.data(), capacity, 0);
    if (decoded < 0) return detail::opus_failure("opus_decode_float", decoded);

    // The samples are floats whatever format the decoder was created with.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(output_.data());
    AudioBuffer buffer{
        .data = std::vector<std::uint8_t>(bytes, bytes + std::size_t(decoded) * format_.channels * sizeof(float)),
        .format = format_,
        .sequence = packet.frame_number,
    };
    buffer.format.sample_format = SampleFormat::F32;
    return buffer;
}

void AudioDecoder::reset() {
    // If no new state can be made, the old one stays in use.
    Result<OpusDecoder*> created = create_state(format_);
    if (created) state_.reset(*created);
}

}  // namespace mumble_protocol
