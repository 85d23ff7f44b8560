/*
 * Checks the Opus encoder and decoder wrappers, mostly with mono 48 kHz float frames that go
 * through encode and then decode. The encoder carries its frame number and codec settings from
 * call to call, so the expected numbers depend on the order of the calls within a test. Errors
 * raised by libopus are compared with text from opus_strerror, while the wrappers' own refusals
 * are spelled out.
 */
#include "mumble_protocol/audio/decoder.hpp"
#include "mumble_protocol/audio/encoder.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "error_text.hpp"

namespace mumble_protocol {
namespace {

using test::error_text;

const AudioFormat voice{.sample_rate = 48'000, .channels = 1, .sample_format = SampleFormat::F32};
// 960 samples at 48 kHz are 20 ms, which is two units in the frame numbering.
constexpr std::size_t frame = 960;

// first_sample sets the phase, so tone(960, 960) continues exactly where tone(0, 960) stopped and
// consecutive frames join without a click. The rate is fixed at 48 kHz to match voice.
std::vector<float> tone(std::size_t first_sample, std::size_t count, double hertz = 440.0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hertz * double(first_sample + i) / 48'000.0));
    }
    return samples;
}

AudioBuffer frame_of(const std::vector<float>& samples) { return AudioBuffer::from_f32(samples, voice); }

AudioEncoder voice_encoder() { return AudioEncoder::create(EncoderConfig{}, voice).value(); }
AudioDecoder voice_decoder() { return AudioDecoder::create(voice).value(); }

TEST(AudioCodec, CreationChecksChannelsAndRate) {
    // Two layers refuse here. The wrappers check the channel count themselves and answer "Invalid
    // state", while the sample rate is left to libopus and comes back as a codec error.
    const AudioFormat three_channels{48'000, 3, SampleFormat::F32};
    const AudioFormat no_channels{48'000, 0, SampleFormat::F32};
    const AudioFormat cd_rate{44'100, 1, SampleFormat::F32};
    const std::string bad_argument = opus_strerror(OPUS_BAD_ARG);

    EXPECT_TRUE(AudioEncoder::create(EncoderConfig{}, voice).ok());
    EXPECT_TRUE(AudioDecoder::create(voice).ok());
    EXPECT_TRUE(AudioDecoder::create({48'000, 2, SampleFormat::F32}).ok());
    EXPECT_EQ(error_text(AudioEncoder::create(EncoderConfig{}, three_channels)),
              "Invalid state: Opus only supports 1 or 2 channels, got 3");
    EXPECT_EQ(error_text(AudioDecoder::create(no_channels)), "Invalid state: Opus only supports 1 or 2 channels, got 0");
    EXPECT_EQ(error_text(AudioEncoder::create(EncoderConfig{}, cd_rate)),
              "Opus codec error: opus_encoder_create failed: " + bad_argument);
    EXPECT_EQ(error_text(AudioDecoder::create(cd_rate)), "Opus codec error: opus_decoder_create failed: " + bad_argument);

    EncoderConfig too_complex;
    // Opus accepts complexity 0 to 10, so 11 is the first value too high. A setting refused during
    // configuration makes the whole creation fail, and the error names the request.
    too_complex.complexity = 11;
    EXPECT_EQ(error_text(AudioEncoder::create(too_complex, voice)),
              "Opus codec error: opus_encoder_ctl(OPUS_SET_COMPLEXITY) failed: " + bad_argument);
}

// What libopus reports back after configure, request by request.
TEST(AudioCodec, ConfigureAppliesTheVoiceSettings) {
    int code = 0;
    // A bare libopus state lets the test read each setting back directly after configure has run
    // on it.
    OpusEncoder* state = opus_encoder_create(48'000, 1, OPUS_APPLICATION_AUDIO, &code);
    ASSERT_EQ(code, OPUS_OK);
    ASSERT_TRUE(AudioEncoder::configure(state, EncoderConfig{}).ok());
    const struct {
        const char* name;
        int request;
        opus_int32 expected;
    } settings[] = {
        {"bitrate", OPUS_GET_BITRATE_REQUEST, 72'000},     {"vbr", OPUS_GET_VBR_REQUEST, 1},
        {"complexity", OPUS_GET_COMPLEXITY_REQUEST, 8},    {"inband fec", OPUS_GET_INBAND_FEC_REQUEST, 1},
        {"loss", OPUS_GET_PACKET_LOSS_PERC_REQUEST, 3},    {"dtx", OPUS_GET_DTX_REQUEST, 0},
    };
    for (const auto& setting : settings) {
        // No expected value is -1, so a request that wrote nothing could not pass.
        opus_int32 value = -1;
        ASSERT_EQ(opus_encoder_ctl(state, setting.request, &value), OPUS_OK) << setting.name;
        EXPECT_EQ(value, setting.expected) << setting.name;
    }
    // configure only borrows the state, so releasing it is up to the test.
    opus_encoder_destroy(state);
}

TEST(AudioCodec, ToneFramesRoundTripAndCorrelate) {
    AudioEncoder encoder = voice_encoder();
    AudioDecoder decoder = voice_decoder();
    constexpr std::size_t frames = 10;
    std::vector<float> sent;
    std::vector<float> heard;
    for (std::size_t i = 0; i < frames; ++i) {
        // Starts at the running sample position, which makes the ten frames one unbroken sine for
        // the comparison below.
        const std::vector<float> samples = tone(i * frame, frame);
        sent.insert(sent.end(), samples.begin(), samples.end());
        Result<EncodedPacket> packet = encoder.encode(frame_of(samples));
        ASSERT_TRUE(packet.ok()) << packet.error().display();
        EXPECT_EQ(packet->frame_number, 2 * i) << "20 ms frames count two 10 ms units";
        EXPECT_EQ(packet->samples, frame);
        Result<AudioBuffer> decoded = decoder.decode(*packet);
        ASSERT_TRUE(decoded.ok()) << decoded.error().display();
        // The decoder hands the packet's frame number on as the buffer's sequence.
        EXPECT_EQ(decoded->sequence, 2 * i);
        EXPECT_EQ(decoded->format, voice);
        std::span<const float> floats = decoded->as_f32().value();
        ASSERT_EQ(floats.size(), frame);
        heard.insert(heard.end(), floats.begin(), floats.end());
    }
    // Opus delays its output by its look-ahead: take the best lag within one
    // frame and compare the second half of the stream, past the ramp-up.
    double best = 0;
    // For each lag this computes a normalized correlation: the cross product divided by the root
    // of both energies. A mere change in volume cancels out, and a perfect match gives 1.
    for (std::size_t lag = 0; lag < frame; ++lag) {
        double cross = 0, sent_energy = 0, heard_energy = 0;
        // Starts at sample 5 * 960 = 4800. The bound on i + lag keeps both indices inside the 9600
        // samples, and even lag 959 still compares 3841 of them.
        for (std::size_t i = frames / 2 * frame; i + lag < heard.size(); ++i) {
            cross += double(sent[i]) * heard[i + lag];
            sent_energy += double(sent[i]) * sent[i];
            heard_energy += double(heard[i + lag]) * heard[i + lag];
        }
        best = std::max(best, cross / std::sqrt(sent_energy * heard_energy));
    }
    EXPECT_GT(best, 0.95);
}

// A session lowers its bitrate to fit a server's limit; the new one holds
// after a talk's reset, and a refused one changes nothing.
TEST(AudioCodec, TheBitrateChangesAndSurvivesAReset) {
    AudioEncoder encoder = voice_encoder();
    EXPECT_EQ(encoder.bitrate().value(), 72'000u);
    ASSERT_TRUE(encoder.set_bitrate(57'200).ok());
    EXPECT_EQ(encoder.bitrate().value(), 57'200u);
    encoder.reset();
    EXPECT_EQ(encoder.bitrate().value(), 57'200u);
    // The refusal comes from libopus, and the check after it confirms that the earlier 57,200
    // stays in force.
    EXPECT_EQ(error_text(encoder.set_bitrate(0)),
              std::string("Opus codec error: opus_encoder_ctl(OPUS_SET_BITRATE) failed: ") + opus_strerror(OPUS_BAD_ARG));
    EXPECT_EQ(encoder.bitrate().value(), 57'200u);
}

TEST(AudioCodec, NumberingSurvivesFailuresAndRestartsAfterReset) {
    AudioEncoder encoder = voice_encoder();
    const AudioBuffer silence = frame_of(std::vector<float>(frame, 0.0f));
    // Three frames of two units each, which leaves 6 as the next number.
    for (std::uint64_t expected : {0u, 2u, 4u}) EXPECT_EQ(encoder.encode(silence).value().frame_number, expected);

    // 1000 samples is no Opus frame length at 48 kHz.
    EXPECT_EQ(error_text(encoder.encode(frame_of(std::vector<float>(1000, 0.0f)))),
              std::string("Opus codec error: opus_encode_float failed: ") + opus_strerror(OPUS_BAD_ARG));
    Result<EncodedPacket> next = encoder.encode(silence);
    // Still 6: the failed encode in between did not use up a number.
    EXPECT_EQ(next.value().frame_number, 6u);
    // Silence with DTX off is still a packet.
    EXPECT_FALSE(next->data.empty());
    EXPECT_LE(next->data.size(), 4000u);

    encoder.reset();
    // reset sends the numbering back to 0, whatever was reached before.
    EXPECT_EQ(encoder.encode(frame_of(tone(0, frame))).value().frame_number, 0u);
    EXPECT_EQ(encoder.encode(frame_of(tone(frame, frame))).value().frame_number, 2u);

    // A 10 ms frame moves the number by one unit, a 60 ms frame by six.
    EXPECT_EQ(encoder.encode(frame_of(tone(0, 480))).value().frame_number, 4u);
    EXPECT_EQ(encoder.encode(frame_of(tone(0, 2880))).value().frame_number, 5u);
    EXPECT_EQ(encoder.encode(silence).value().frame_number, 11u);
}

TEST(AudioCodec, FrameNumbersCountTenMillisecondUnits) {
    // The step is the frame length in 10 ms units: 960 * 100 / 48000 = 2, and 320 samples at 16
    // kHz also give 2. It does not drop below 1, so a 2.5 ms frame still advances the number, and
    // a sample rate of zero gives 1 instead of a division by zero.
    const struct {
        std::uint64_t frame_size;
        std::uint32_t sample_rate;
        std::uint64_t step;
    } cases[] = {
        {480, 48'000, 1}, {960, 48'000, 2}, {1920, 48'000, 4}, {2880, 48'000, 6},
        {320, 16'000, 2}, {120, 48'000, 1} /* 2.5 ms still moves it */, {960, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_number_step(c.frame_size, c.sample_rate), c.step) << c.frame_size << " at " << c.sample_rate;
    }
}

TEST(AudioCodec, EncoderRefusesBuffersThatAreNotFloats) {
    AudioEncoder encoder = voice_encoder();
    // The byte count is right for 960 I16 samples, so only the format can be the reason for the
    // refusal.
    AudioBuffer integers{.data = std::vector<std::uint8_t>(frame * 2), .format = {48'000, 1, SampleFormat::I16}};
    EXPECT_EQ(error_text(encoder.encode(integers)), "Invalid state: audio buffer holds I16 samples, F32 expected");
    // 960 * 4 + 2 = 3842 bytes, two more than whole four-byte floats fill.
    AudioBuffer ragged{.data = std::vector<std::uint8_t>(frame * 4 + 2), .format = voice};
    EXPECT_EQ(error_text(encoder.encode(ragged)), "Invalid state: audio buffer of 3842 bytes is not whole F32 samples");
    // Neither refused buffer used up a frame number, so the first real frame is still 0.
    EXPECT_EQ(encoder.encode(frame_of(tone(0, frame))).value().frame_number, 0u);
}

TEST(AudioCodec, DecoderConcealsLossAndSurvivesGarbage) {
    AudioEncoder encoder = voice_encoder();
    AudioDecoder decoder = voice_decoder();
    EncodedPacket real = encoder.encode(frame_of(tone(0, frame))).value();

    // A TOC byte announcing a code-3 packet with no frame count is malformed.
    const EncodedPacket garbage{.data = {0xFF}, .frame_number = 7, .samples = frame};
    EXPECT_EQ(error_text(decoder.decode(garbage)),
              std::string("Opus codec error: opus_decode_float failed: ") + opus_strerror(OPUS_INVALID_PACKET));
    // The decoder stays usable after a malformed packet.
    EXPECT_EQ(decoder.decode(real).value().as_f32().value().size(), frame);

    // Empty data stands for a lost packet, and the decoder fills the gap with audio of its own
    // making.
    const EncodedPacket lost{.data = {}, .frame_number = 8, .samples = frame};
    Result<AudioBuffer> concealed = decoder.decode(lost);
    ASSERT_TRUE(concealed.ok()) << concealed.error().display();
    // Concealment yields 5760 samples, 120 ms at 48 kHz and the longest Opus packet duration. The
    // 960 announced in the packet does not limit it.
    EXPECT_EQ(concealed->as_f32().value().size(), 5760u);
    EXPECT_EQ(concealed->sequence, 8u);

    decoder.reset();
    EXPECT_EQ(decoder.decode(real).value().as_f32().value().size(), frame);
}

TEST(AudioCodec, SampleFormatNames) {
    // These names also appear in the encoder's error text for a buffer of the wrong format.
    EXPECT_EQ(to_string(SampleFormat::I16), "I16");
    EXPECT_EQ(to_string(SampleFormat::F32), "F32");
}

}  // namespace
}  // namespace mumble_protocol
