#pragma once

// The sound system's device layer (platform/audio) under the names the voice
// module uses.

#include "platform/audio/audio_backend.h"
#include "voice/result.h"

namespace voice {

using platform::AudioBackend;
using platform::AudioClock;
using platform::AudioDeadline;
using platform::AudioDevice;
using platform::AudioHost;
using platform::AudioStream;
using platform::audio_timeout_text;
using platform::CaptureBlock;
using platform::CaptureCallback;
using platform::CapturePace;
using platform::Direction;
using platform::PlaybackBlock;
using platform::PlaybackCallback;
using platform::PlaybackQueue;
using platform::sample_format_name;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::StreamErrorCallback;
using platform::SupportedConfig;

}  // namespace voice
