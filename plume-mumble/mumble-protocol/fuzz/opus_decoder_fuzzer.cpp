// The Opus decoder wrapper on any packets a speaker can send: each decodes
// to whole frames of finite samples that fit the longest Opus frame, or to
// an error; an empty packet stands for a lost one.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "mumble_protocol/audio/decoder.hpp"

namespace {

using namespace mumble_protocol;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks mono or stereo; the rest is a run of packets, each
    // a length byte followed by that many bytes.
    if (size == 0) return 0;
    const AudioFormat format{48000, static_cast<std::uint16_t>(data[0] % 2 + 1), SampleFormat::F32};
    Result<AudioDecoder> created = AudioDecoder::create(format);
    require(created.ok());
    AudioDecoder decoder = std::move(created).value();
    std::size_t at = 1;
    for (std::uint64_t frame = 0; at < size; frame += 2) {
        const std::size_t wanted = data[at++];
        const std::size_t length = std::min(wanted, size - at);
        EncodedPacket packet{std::vector<std::uint8_t>(data + at, data + at + length), frame, 0};
        at += length;
        Result<AudioBuffer> decoded = decoder.decode(packet);
        if (!decoded.ok()) continue;
        require(decoded->format == format);
        require(decoded->sequence == frame);
        Result<std::span<const float>> samples = decoded->as_f32();
        require(samples.ok());
        require(samples->size() % format.channels == 0);
        require(samples->size() <= std::size_t{format.channels} * 48 * 120);
        for (const float sample : *samples) require(std::isfinite(sample));
        if (frame % 8 == 6) decoder.reset();
    }
    return 0;
}
