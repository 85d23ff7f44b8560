// The readers of the voice commands' records (VoiceSettings and
// VoiceCredentials) on any JSON value a page can send: each answers a record
// or one error text; settings that read write back to the same record, and
// normalised settings lie within their ranges.

#include <cmath>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/utf_text.h"
#include "shell/bounded_json.h"
#include "shell/page_message.h"
#include "voice/records.h"

namespace {

bool texts_are_utf8(const voice::VoiceSettings& settings) {
  return platform::is_valid_utf8(settings.mode) && platform::is_valid_utf8(settings.input_device.value_or("")) &&
         platform::is_valid_utf8(settings.output_device.value_or(""));
}

void check_settings(const nlohmann::ordered_json& value) {
  const auto settings = voice::VoiceSettings::from_json(value);
  if (!settings.ok()) {
    fuzz::require(!settings.error().empty(), "a settings refusal without a text");
    return;
  }
  const voice::VoiceSettings& read = settings.value();
  const bool finite = std::isfinite(read.input_volume) && std::isfinite(read.output_volume) &&
                      std::isfinite(read.activation_threshold);
  if (finite && texts_are_utf8(read)) {
    const auto again = voice::VoiceSettings::from_json(nlohmann::ordered_json::parse(read.to_json()));
    fuzz::require(again.ok() && again.value() == read, "settings do not read back as written");
  }
  const voice::VoiceSettings normal = voice::normalise_settings(read);
  fuzz::require(normal.input_volume >= 0.0f && normal.input_volume <= 2.0f, "input volume out of range");
  fuzz::require(normal.output_volume >= 0.0f && normal.output_volume <= 4.0f, "output volume out of range");
  fuzz::require(normal.activation_threshold >= 0.002f && normal.activation_threshold <= 0.35f,
                "threshold out of range");
  fuzz::require(normal.mode == "push_to_talk" || normal.mode == "voice_activation" || normal.mode == "open_mic",
                "an unknown mode stored");
  fuzz::require(normal.input_device == read.input_device && normal.output_device == read.output_device,
                "device names changed");
}

void check_credentials(const nlohmann::ordered_json& value) {
  const auto credentials = voice::VoiceCredentials::from_json(value);
  if (!credentials.ok()) {
    fuzz::require(!credentials.error().empty(), "a credentials refusal without a text");
    return;
  }
  // Every key is required: an object that reads names all seven.
  if (value.is_object()) {
    for (const char* key : {"username", "enrollmentToken", "mumbleHost", "mumblePort", "falloffHost",
                            "falloffPort", "falloffApiKey"}) {
      fuzz::require(value.contains(key), "credentials read without a required key");
    }
  } else {
    fuzz::require(value.is_array() && value.size() == 7, "credentials read from another form");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What reaches the readers: a value inside a page message's arguments.
  const auto parsed = shell::parse_json_within_depth(fuzz::text(data, size), shell::kMaxMessageDepth - 2);
  if (parsed.outcome != shell::BoundedJson::Outcome::parsed) return 0;
  check_settings(parsed.value);
  check_credentials(parsed.value);
  return 0;
}
