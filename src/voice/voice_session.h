#pragma once

#include <memory>

namespace voice {

class VoiceShared;

// The running session in the manager's slot.
struct VoiceSession {
  std::shared_ptr<VoiceShared> shared;
};

}  // namespace voice
