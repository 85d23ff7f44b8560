#pragma once

// The audio device layer over PulseAudio (and PipeWire's PulseAudio server),
// through libpulse's threaded main loop. It never starts a sound server.
//
// Playback devices are the sinks, capture devices the sources that are not
// monitors of a sink; a device's name is its description. A monitor as the
// server's default source counts as no default, so a machine without a
// microphone runs listen-only. Every device offers 1 and 2 channels (and its
// own count) in F32 and I16: the server converts. Streams ask for about
// 20 ms of buffering each way instead of the server's default of seconds
// (capture 100 ms fragments while told to be relaxed), and log the latency
// they reach to the logger the backend was made with, which outlives the
// backend and its streams.

#include <spdlog/logger.h>

#include <memory>

#include "platform/audio/audio_backend.h"

namespace platform {

std::shared_ptr<AudioBackend> pulse_audio_backend(spdlog::logger& log);

}  // namespace platform
