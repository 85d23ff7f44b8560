#pragma once

// What a running voice session shares between its tasks and threads, as far
// as the manager's commands reach into it: the stop flag, the session's copy
// of the settings, its status and levels, and the push-to-talk flag.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "voice/records.h"

namespace voice {

struct VoiceShared {
  // Set once when the session is stopped; every task and thread of the
  // session reads it.
  std::atomic<bool> stopped{false};

  std::shared_mutex settings_mutex;
  VoiceSettings settings;

  // State word, detail text and whether voice travels over UDP, written together.
  std::mutex status_mutex;
  std::string state;
  std::string detail;
  bool udp_active = false;

  std::atomic<float> input_level{0.0f};
  std::atomic<float> output_level{0.0f};

  // The manager's push-to-talk flag.
  std::shared_ptr<std::atomic<bool>> ptt_active;
};

// The running session in the manager's slot.
struct VoiceSession {
  std::shared_ptr<VoiceShared> shared;
};

}  // namespace voice
