#pragma once

// The records exchanged with the front end through the voice commands.
// Readers take JSON values that the shell has already parsed (object or
// array form); writers give compact JSON text with the keys in order.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/result.h"

namespace voice {

inline constexpr std::string_view mode_push_to_talk = "push_to_talk";
inline constexpr std::string_view mode_voice_activation = "voice_activation";
inline constexpr std::string_view mode_open_mic = "open_mic";

// The user's voice settings. Keys: inputDevice, outputDevice, inputVolume,
// outputVolume, mode, activationThreshold.
struct VoiceSettings {
  std::optional<std::string> input_device;   // none: the system's default capture device
  std::optional<std::string> output_device;  // none: the system's default playback device
  float input_volume = 1.0f;
  float output_volume = 1.0f;
  std::string mode{mode_push_to_talk};
  float activation_threshold = 0.035f;

  static Result<VoiceSettings> from_json(const nlohmann::json& value);
  static Result<VoiceSettings> from_json(const nlohmann::ordered_json& value);
  std::string to_json() const;

  friend bool operator==(const VoiceSettings&, const VoiceSettings&) = default;
};

// Clamps input volume to 0..2, output volume to 0..4 and the activation
// threshold to 0.002..0.35, and turns any mode other than the three known
// ones (byte for byte) into "push_to_talk". Device names stay as they are.
VoiceSettings normalise_settings(VoiceSettings settings);

// The back end's voice enrollment answer, passed through unchanged. Keys:
// username, enrollmentToken, mumbleHost, mumblePort, falloffHost,
// falloffPort, falloffApiKey; all required.
struct VoiceCredentials {
  std::string username;
  std::string enrollment_token;
  std::string mumble_host;
  std::uint16_t mumble_port = 0;
  std::string falloff_host;
  std::uint16_t falloff_port = 0;
  std::string falloff_api_key;

  static Result<VoiceCredentials> from_json(const nlohmann::json& value);
  static Result<VoiceCredentials> from_json(const nlohmann::ordered_json& value);

  friend bool operator==(const VoiceCredentials&, const VoiceCredentials&) = default;
};

// The answer of voice_status. Keys: state, detail, inputLevel, outputLevel,
// udpActive, pttActive.
struct VoiceStatus {
  std::string state;
  std::string detail;
  float input_level = 0.0f;
  float output_level = 0.0f;
  bool udp_active = false;
  bool ptt_active = false;

  // The answer while no session runs.
  static VoiceStatus off();
  std::string to_json() const;

  friend bool operator==(const VoiceStatus&, const VoiceStatus&) = default;
};

// One audio device as voice_devices lists it. Keys: name, isDefault.
struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;
};

// The answer of voice_devices: a pair of lists, inputs first.
std::string device_list_to_json(const std::vector<AudioDeviceInfo>& inputs,
                                const std::vector<AudioDeviceInfo>& outputs);

}  // namespace voice
