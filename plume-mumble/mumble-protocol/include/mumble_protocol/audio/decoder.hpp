#pragma once

#include <memory>
#include <vector>

#include "mumble_protocol/audio/encoder.hpp"
#include "mumble_protocol/audio/sample.hpp"
#include "mumble_protocol/result.hpp"

struct OpusDecoder;

namespace mumble_protocol {

// Turns Opus packets of one speaker back into float samples.
class AudioDecoder {
public:
    static Result<AudioDecoder> create(const AudioFormat& format);

    // The decoded F32 samples, carrying the packet's frame number. An empty
    // packet stands for a lost one: libopus conceals 120 ms.
    Result<AudioBuffer> decode(const EncodedPacket& packet);
    // Starts over with a fresh libopus state (after a speaker's last packet).
    void reset();

    const AudioFormat& format() const { return format_; }

private:
    struct StateDeleter {
        void operator()(OpusDecoder* state) const;
    };
    using State = std::unique_ptr<OpusDecoder, StateDeleter>;

    AudioDecoder(State state, const AudioFormat& format);

    std::vector<float> output_;
    AudioFormat format_;
    State state_;
};

}  // namespace mumble_protocol
