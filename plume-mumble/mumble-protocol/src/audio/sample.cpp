/*
 * Packs float samples into the byte storage of an AudioBuffer and gives them back as a typed view,
 * after checking that the bytes really are whole F32 samples.
 */
#include "mumble_protocol/audio/sample.hpp"

#include <cstring>

namespace mumble_protocol {

std::string_view to_string(SampleFormat format) {
    return format == SampleFormat::I16 ? "I16" : "F32";
}

AudioBuffer AudioBuffer::from_f32(std::span<const float> samples, AudioFormat format) {
    AudioBuffer buffer{.data = std::vector<std::uint8_t>(samples.size_bytes()), .format = format, .sequence = 0};
    buffer.format.sample_format = SampleFormat::F32;
    // An empty span may hold a null pointer, which memcpy does not allow even for zero bytes.
    if (!samples.empty()) std::memcpy(buffer.data.data(), samples.data(), samples.size_bytes());
    return buffer;
}

// The span points into data, so it is valid only while this buffer lives and keeps its storage.
Result<std::span<const float>> AudioBuffer::as_f32() const {
    if (format.sample_format != SampleFormat::F32) {
        return ProtocolError{ProtocolError::InvalidState{"audio buffer holds I16 samples, F32 expected"}};
    }
    if (data.size() % sizeof(float) != 0) {
        return ProtocolError{ProtocolError::InvalidState{
            "audio buffer of " + std::to_string(data.size()) + " bytes is not whole F32 samples"}};
    }
    // Vector storage comes from operator new, aligned for any scalar type.
    return std::span<const float>(reinterpret_cast<const float*>(data.data()), data.size() / sizeof(float));
}

}  // namespace mumble_protocol
