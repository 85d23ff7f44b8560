// Figures for the voice core, printed, never asserted:
// - OCB2 sealing and opening of a 190-byte voice datagram, next to OpenSSL's
//   own AES-128-OCB on the same size;
// - Opus encoding and decoding of a 20 ms speech-like frame through our
//   wrapper, next to the same libopus calls made directly.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "mumble_protocol/audio/decoder.hpp"
#include "mumble_protocol/audio/encoder.hpp"
#include "mumble_protocol/transport/ocb2.hpp"
#include "transport/ocb2.hpp"

namespace mumble_protocol {
namespace {

constexpr std::size_t datagram_payload = 190;
// The 16-byte size matters beyond this line: the raw benchmarks view the key as a fixed span of
// exactly 16 bytes.
const std::vector<std::uint8_t> key(16, 0x42);
const std::vector<std::uint8_t> start_nonce(16, 0x00);

// Builds the same bytes on every call, so all the cipher benchmarks work on equal input. Byte i is
// i * 31 + 7 cut to eight bits: bytes 0, 1 and 2 are 7, 38 and 69, and byte 9 is 286 - 256 = 30.
std::vector<std::uint8_t> payload() {
    std::vector<std::uint8_t> bytes(datagram_payload);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

void CryptStateEncrypt(benchmark::State& state) {
    CryptState sender;
    (void)sender.set_key(key, start_nonce, start_nonce);
    const std::vector<std::uint8_t> plaintext = payload();
    for (auto _ : state) benchmark::DoNotOptimize(sender.encrypt(plaintext));
    // Only the 190 payload bytes count towards throughput, not the tag or other overhead, which
    // keeps the figures of all the cipher benchmarks comparable.
    state.SetBytesProcessed(state.iterations() * datagram_payload);
}

// Datagrams are sealed ahead of the timed loop and opened in the order they were sealed. After
// each round of 4096 the receiver is keyed afresh, which puts it back at the start nonce, where
// the first sealed datagram fits again.
void CryptStateDecrypt(benchmark::State& state) {
    constexpr std::size_t batch = 4096;
    CryptState sender;
    (void)sender.set_key(key, start_nonce, start_nonce);
    const std::vector<std::uint8_t> plaintext = payload();
    std::vector<std::vector<std::uint8_t>> sealed;
    for (std::size_t i = 0; i < batch; ++i) sealed.push_back(sender.encrypt(plaintext).value());
    CryptState receiver;
    // Starting at the end of the batch sends the first iteration into the keying branch; the
    // receiver has no key before that.
    std::size_t next = batch;
    for (auto _ : state) {
        if (next == batch) {
            // Keying must stay out of the measured time. Pausing the timer has a cost of its own,
            // but it is paid only once per batch.
            state.PauseTiming();
            (void)receiver.set_key(key, start_nonce, start_nonce);
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(receiver.decrypt(sealed[next++]));
    }
    state.SetBytesProcessed(state.iterations() * datagram_payload);
}

void RawOcb2Seal(benchmark::State& state) {
    ocb2::Aes128 aes;
    aes.set_key(std::span<const std::uint8_t, 16>(key.data(), 16));
    const std::vector<std::uint8_t> plaintext = payload();
    std::vector<std::uint8_t> ciphertext(datagram_payload);
    ocb2::Block nonce{};
    ocb2::Block tag{};
    for (auto _ : state) {
        // A new nonce per iteration makes each pass do the per-datagram nonce work as well as the
        // payload.
        ++nonce[0];
        ocb2::seal(aes, nonce, plaintext, ciphertext.data(), tag, ocb2::ForgeryGuard::on);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * datagram_payload);
}

void RawOcb2Open(benchmark::State& state) {
    ocb2::Aes128 aes;
    aes.set_key(std::span<const std::uint8_t, 16>(key.data(), 16));
    // These bytes were never sealed. The loop compares the computed tag with nothing, so the work
    // of opening is measured without needing genuine ciphertext.
    const std::vector<std::uint8_t> ciphertext = payload();
    std::vector<std::uint8_t> plaintext(datagram_payload);
    ocb2::Block nonce{};
    ocb2::Block tag{};
    for (auto _ : state) {
        ++nonce[0];
        ocb2::open(aes, nonce, ciphertext, plaintext.data(), tag, ocb2::ForgeryGuard::on);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * datagram_payload);
}

// OpenSSL's OCB (RFC 7253) with a 12-byte nonce and a 16-byte tag, the
// context keyed once and only the nonce set per datagram.
void OpensslOcbSeal(benchmark::State& state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_ocb(), nullptr, nullptr, nullptr);
    // Null arguments leave what the context already holds in place, so this call adds the key to
    // the chosen cipher, and the call in the loop changes the nonce alone.
    EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), nullptr);
    const std::vector<std::uint8_t> plaintext = payload();
    std::vector<std::uint8_t> ciphertext(datagram_payload + 16);
    std::uint8_t nonce[12] = {};
    std::uint8_t tag[16];
    for (auto _ : state) {
        ++nonce[11];
        int written = 0;
        EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(context, ciphertext.data(), &written, plaintext.data(), int(datagram_payload));
        // OCB handles whole 16-byte blocks in the update and leaves the remainder to this call: of
        // 190 bytes, 176 are written first and the last 14 here, at the offset the update
        // reported. The tag can be read only afterwards.
        EVP_EncryptFinal_ex(context, ciphertext.data() + written, &written);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(state.iterations() * datagram_payload);
}

void OpensslOcbOpen(benchmark::State& state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(context, EVP_aes_128_ocb(), nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), nullptr);
    const std::vector<std::uint8_t> ciphertext = payload();
    std::vector<std::uint8_t> plaintext(datagram_payload + 16);
    std::uint8_t nonce[12] = {};
    std::uint8_t tag[16] = {};
    for (auto _ : state) {
        ++nonce[11];
        int written = 0;
        EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(context, plaintext.data(), &written, ciphertext.data(), int(datagram_payload));
        // The expected tag has to be in place before the final call, which does the comparison.
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        // The tag is wrong on purpose; the work up to the comparison is done.
        benchmark::DoNotOptimize(EVP_DecryptFinal_ex(context, plaintext.data() + written, &written));
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(state.iterations() * datagram_payload);
}

const AudioFormat voice{.sample_rate = 48'000, .channels = 1, .sample_format = SampleFormat::F32};

// A voiced, speech-like frame: a 120 Hz pulse train's harmonics shaped by
// two formants, with a little breath noise.
std::vector<float> speech_frame() {
    // 960 samples are 20 ms at 48 kHz.
    std::vector<float> samples(960);
    // The fixed seed gives the same noise on each call, so the wrapper and the raw benchmarks
    // encode an identical frame.
    std::mt19937 noise(7);
    std::normal_distribution<float> breath(0.0f, 0.01f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double value = 0;
        // Runs up to harmonic 33 (3960 Hz); the 34th would be 4080 Hz.
        for (int harmonic = 1; harmonic * 120 < 4000; ++harmonic) {
            const double hertz = harmonic * 120.0;
            // Two bell curves centred on 700 and 1200 Hz. At 720 Hz the first gives about 0.98 and
            // the second almost nothing. The 0.05 added below keeps harmonics far from both peaks
            // from vanishing, and the division by the harmonic number weakens higher ones.
            const double formants = std::exp(-std::pow((hertz - 700) / 150, 2)) + 0.6 * std::exp(-std::pow((hertz - 1200) / 200, 2));
            value += (0.05 + formants) / harmonic * std::sin(2 * std::numbers::pi * hertz * double(i) / 48'000.0);
        }
        samples[i] = static_cast<float>(0.3 * value) + breath(noise);
    }
    return samples;
}

void WrapperOpusEncode(benchmark::State& state) {
    // The wrapper takes EncoderConfig's defaults while raw_encoder sets its options by hand, so
    // changing either side alone skews the comparison.
    AudioEncoder encoder = AudioEncoder::create(EncoderConfig{}, voice).value();
    const AudioBuffer frame = AudioBuffer::from_f32(speech_frame(), voice);
    for (auto _ : state) benchmark::DoNotOptimize(encoder.encode(frame));
}

// The caller owns the returned encoder and must destroy it.
OpusEncoder* raw_encoder() {
    int code = 0;
    OpusEncoder* encoder = opus_encoder_create(48'000, 1, OPUS_APPLICATION_AUDIO, &code);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(72'000));
    opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(8));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    // libopus spends bits on in-band FEC only when the expected loss is above zero, so this
    // setting goes together with the one before.
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(3));
    opus_encoder_ctl(encoder, OPUS_SET_DTX(0));
    return encoder;
}

void RawOpusEncode(benchmark::State& state) {
    OpusEncoder* encoder = raw_encoder();
    const std::vector<float> frame = speech_frame();
    std::vector<unsigned char> packet(4000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(opus_encode_float(encoder, frame.data(), 960, packet.data(), 4000));
    }
    opus_encoder_destroy(encoder);
}

std::vector<std::uint8_t> encoded_speech() {
    OpusEncoder* encoder = raw_encoder();
    const std::vector<float> frame = speech_frame();
    std::vector<std::uint8_t> packet(4000);
    // A few frames first so the packet is a steady-state one.
    opus_int32 length = 0;
    for (int i = 0; i < 5; ++i) length = opus_encode_float(encoder, frame.data(), 960, packet.data(), 4000);
    opus_encoder_destroy(encoder);
    // Each encode overwrites the buffer from its start, so only the fifth packet remains, trimmed
    // here to its own length.
    packet.resize(std::size_t(length));
    return packet;
}

void WrapperOpusDecode(benchmark::State& state) {
    AudioDecoder decoder = AudioDecoder::create(voice).value();
    const EncodedPacket packet{.data = encoded_speech(), .frame_number = 1, .samples = 960};
    for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(packet));
}

void RawOpusDecode(benchmark::State& state) {
    int code = 0;
    OpusDecoder* decoder = opus_decoder_create(48'000, 1, &code);
    const std::vector<std::uint8_t> packet = encoded_speech();
    // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can hold; this packet fills
    // 960 of them.
    std::vector<float> output(5760);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            opus_decode_float(decoder, packet.data(), opus_int32(packet.size()), output.data(), 5760, 0));
    }
    opus_decoder_destroy(decoder);
}

// Registered so that each wrapper's figure is followed by those of its raw counterparts.
BENCHMARK(CryptStateEncrypt);
BENCHMARK(RawOcb2Seal);
BENCHMARK(OpensslOcbSeal);
BENCHMARK(CryptStateDecrypt);
BENCHMARK(RawOcb2Open);
BENCHMARK(OpensslOcbOpen);
BENCHMARK(WrapperOpusEncode);
BENCHMARK(RawOpusEncode);
BENCHMARK(WrapperOpusDecode);
BENCHMARK(RawOpusDecode);

}  // namespace
}  // namespace mumble_protocol

BENCHMARK_MAIN();
