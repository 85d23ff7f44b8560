#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mumble_protocol/result.hpp"

namespace mumble_protocol {

// How samples are stored in a buffer; both little-endian.
enum class SampleFormat { I16, F32 };

std::string_view to_string(SampleFormat format);

struct AudioFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// Interleaved samples with their format. `sequence` is the frame number of
// the packet a decoded buffer came from, 0 in buffers the application builds.
struct AudioBuffer {
    std::vector<std::uint8_t> data;
    AudioFormat format;
    std::uint64_t sequence = 0;

    static AudioBuffer from_f32(std::span<const float> samples, AudioFormat format);

    // The data as 32-bit floats: only for F32 buffers of whole samples.
    Result<std::span<const float>> as_f32() const;
};

}  // namespace mumble_protocol
