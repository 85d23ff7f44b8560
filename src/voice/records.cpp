/*
 * Converts the voice module's settings, credentials, status and device lists from or to JSON text.
 * Reading is driven by tables: each record has an array of fields with key, required flag and
 * reader, and read_record walks it for both the object and the array form, stopping at the first
 * error. Writing joins the text by hand in a fixed key order. Reading checks types and the 16-bit
 * range of ports; the ranges of settings are applied separately by normalise_settings.
 */
#include "voice/records.h"

#include <algorithm>
#include <array>
#include <functional>

#include "voice/json_text.h"

namespace voice {
namespace {

constexpr std::string_view expected_string = "a string";
constexpr std::string_view expected_f32 = "a 32-bit float";
constexpr std::string_view expected_u16 = "an unsigned 16-bit number";

// Each reader answers an error text, or nothing when the field was filled.
using FieldError = std::optional<std::string>;

template <typename Json>
FieldError read_text(const Json& value, std::string& out) {
  // Has to come before get_ref, which throws when the value is of another type.
  if (!value.is_string()) return invalid_type_text(value, expected_string);
  out = value.template get_ref<const std::string&>();
  return std::nullopt;
}

// Null clears the field. A text is read into a local first, so an error leaves `out` as it was.
template <typename Json>
FieldError read_optional_text(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string text;
  if (auto error = read_text(value, text)) return error;
  out = std::move(text);
  return std::nullopt;
}

template <typename Json>
FieldError read_f32(const Json& value, float& out) {
  // Unsigned is asked first because is_number_integer is also true for unsigned values, and one
  // above the signed 64-bit maximum would not survive the signed branch. Integers are converted
  // straight to float and so rounded once: 16777217 becomes 16777216.
  if (value.is_number_unsigned()) {
    out = static_cast<float>(value.template get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    out = static_cast<float>(value.template get<std::int64_t>());
  } else if (value.is_number_float()) {
    out = to_f32(value.template get<double>());
  } else {
    return invalid_type_text(value, expected_f32);
  }
  return std::nullopt;
}

template <typename Json>
FieldError read_u16(const Json& value, std::uint16_t& out) {
  // A number out of range is reported as a wrong value, anything that is not an integer as a wrong
  // type: 70000 and -1 fail as values, while 80.0 and "80" fail as types.
  constexpr std::uint64_t highest = 65535;
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    if (number > highest) return invalid_value_text(value, expected_u16);
    out = static_cast<std::uint16_t>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.template get<std::int64_t>();
    if (number < 0 || static_cast<std::uint64_t>(number) > highest) {
      return invalid_value_text(value, expected_u16);
    }
    out = static_cast<std::uint16_t>(number);
  } else {
    return invalid_type_text(value, expected_u16);
  }
  return std::nullopt;
}

template <typename Record, typename Json>
struct Field {
  std::string_view key;
  // Matters only for the object form; the array form needs an element for each field.
  bool required;
  std::function<FieldError(const Json&, Record&)> read;
};

// Reads a record from its object form (members by key, unknown keys
// ignored, missing required keys reported in declaration order) or its array
// form (the fields in declaration order).
template <typename Record, typename Json, std::size_t N>
Result<Record> read_record(const Json& value, const std::array<Field<Record, Json>, N>& fields,
                           std::string_view struct_name) {
  // Starts with the record's defaults, which an optional field keeps when its key is absent.
  Record record;
  if (value.is_object()) {
    std::array<bool, N> given{};
    // Members are visited in the container's own order: sorted by key for nlohmann::json, in
    // insertion order for ordered_json. With two bad members, the one reported can therefore
    // differ between the two. A bad member is also reported ahead of a missing one, as that check
    // runs after this loop.
    for (auto member = value.begin(); member != value.end(); ++member) {
      for (std::size_t i = 0; i < N; ++i) {
        if (member.key() != fields[i].key) continue;
        if (auto error = fields[i].read(member.value(), record)) return ErrorText{*error};
        given[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !given[i]) return ErrorText{missing_field_text(fields[i].key)};
    }
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      // Being optional does not help here: a settings array of 4 elements fails at i = 4 with
      // length 4 against the 6 expected. A device left unset has to be given as null.
      if (i >= value.size()) {
        return ErrorText{invalid_length_text(
            i, "struct " + std::string(struct_name) + " with " + std::to_string(N) + " elements")};
      }
      if (auto error = fields[i].read(value[i], record)) return ErrorText{*error};
    }
    // Checked last, so a bad value among the first N elements is reported before the surplus
    // length.
    if (value.size() > N) {
      return ErrorText{invalid_length_text(value.size(), "fewer elements in array")};
    }
    return record;
  }
  return ErrorText{invalid_type_text(value, "struct " + std::string(struct_name))};
}

template <typename Json>
Result<VoiceSettings> read_settings(const Json& value) {
  using F = Field<VoiceSettings, Json>;
  // The order of the entries is part of the accepted format: it gives the positions in the array
  // form and decides which missing key is reported first. Keys must stay in step with
  // VoiceSettings::to_json. The table is built once for each JSON type.
  static const std::array<F, 6> fields{
      F{"inputDevice", false,
        [](const Json& v, VoiceSettings& s) { return read_optional_text(v, s.input_device); }},
      F{"outputDevice", false,
        [](const Json& v, VoiceSettings& s) { return read_optional_text(v, s.output_device); }},
      F{"inputVolume", true,
        [](const Json& v, VoiceSettings& s) { return read_f32(v, s.input_volume); }},
      F{"outputVolume", true,
        [](const Json& v, VoiceSettings& s) { return read_f32(v, s.output_volume); }},
      F{"mode", true, [](const Json& v, VoiceSettings& s) { return read_text(v, s.mode); }},
      F{"activationThreshold", true,
        [](const Json& v, VoiceSettings& s) { return read_f32(v, s.activation_threshold); }},
  };
  return read_record(value, fields, "VoiceSettings");
}

template <typename Json>
Result<VoiceCredentials> read_credentials(const Json& value) {
  using F = Field<VoiceCredentials, Json>;
  // All seven are required, and their order matters in the same way as for the settings. Texts are
  // taken as they are, so an empty one passes, as does port 0.
  static const std::array<F, 7> fields{
      F{"username", true,
        [](const Json& v, VoiceCredentials& c) { return read_text(v, c.username); }},
      F{"enrollmentToken", true,
        [](const Json& v, VoiceCredentials& c) { return read_text(v, c.enrollment_token); }},
      F{"mumbleHost", true,
        [](const Json& v, VoiceCredentials& c) { return read_text(v, c.mumble_host); }},
      F{"mumblePort", true,
        [](const Json& v, VoiceCredentials& c) { return read_u16(v, c.mumble_port); }},
      F{"falloffHost", true,
        [](const Json& v, VoiceCredentials& c) { return read_text(v, c.falloff_host); }},
      F{"falloffPort", true,
        [](const Json& v, VoiceCredentials& c) { return read_u16(v, c.falloff_port); }},
      F{"falloffApiKey", true,
        [](const Json& v, VoiceCredentials& c) { return read_text(v, c.falloff_api_key); }},
  };
  return read_record(value, fields, "VoiceCredentials");
}

// Writes null for an unset device, the form that read_optional_text turns back into an unset one.
std::string optional_text_json(const std::optional<std::string>& text) {
  return text ? string_json_text(*text) : "null";
}

const char* bool_json(bool value) { return value ? "true" : "false"; }

// The comma goes before each element but the first, so an empty list gives "[]".
std::string device_array_json(const std::vector<AudioDeviceInfo>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":" + string_json_text(devices[i].name) +
           ",\"isDefault\":" + bool_json(devices[i].is_default) + "}";
  }
  return out + "]";
}

}  // namespace

// nlohmann::json and ordered_json are distinct types, so each gets its own overload; both run the
// same template and accept the same input.
Result<VoiceSettings> VoiceSettings::from_json(const nlohmann::json& value) {
  return read_settings(value);
}

Result<VoiceSettings> VoiceSettings::from_json(const nlohmann::ordered_json& value) {
  return read_settings(value);
}

// Unset devices are written out as null instead of being left out, so all six keys are present in
// the result.
std::string VoiceSettings::to_json() const {
  return "{\"inputDevice\":" + optional_text_json(input_device) +
         ",\"outputDevice\":" + optional_text_json(output_device) +
         ",\"inputVolume\":" + f32_json_text(input_volume) +
         ",\"outputVolume\":" + f32_json_text(output_volume) +
         ",\"mode\":" + string_json_text(mode) +
         ",\"activationThreshold\":" + f32_json_text(activation_threshold) + "}";
}

// Brings settings into the ranges the module works with, which from_json does not do. An input
// volume of 3.5 becomes 2 and a threshold of 0 becomes 0.002; values within range stay as they
// are.
VoiceSettings normalise_settings(VoiceSettings settings) {
  settings.input_volume = std::clamp(settings.input_volume, 0.0f, 2.0f);
  settings.output_volume = std::clamp(settings.output_volume, 0.0f, 4.0f);
  settings.activation_threshold = std::clamp(settings.activation_threshold, 0.002f, 0.35f);
  // from_json takes any text as the mode, so an unknown one ends up here and falls back to
  // push-to-talk.
  if (settings.mode != mode_open_mic && settings.mode != mode_push_to_talk &&
      settings.mode != mode_voice_activation) {
    settings.mode = std::string(mode_push_to_talk);
  }
  return settings;
}

Result<VoiceCredentials> VoiceCredentials::from_json(const nlohmann::json& value) {
  return read_credentials(value);
}

Result<VoiceCredentials> VoiceCredentials::from_json(const nlohmann::ordered_json& value) {
  return read_credentials(value);
}

VoiceStatus VoiceStatus::off() { return VoiceStatus{"disconnected", "Voice is off"}; }

std::string VoiceStatus::to_json() const {
  return "{\"state\":" + string_json_text(state) + ",\"detail\":" + string_json_text(detail) +
         ",\"inputLevel\":" + f32_json_text(input_level) +
         ",\"outputLevel\":" + f32_json_text(output_level) +
         ",\"udpActive\":" + bool_json(udp_active) + ",\"pttActive\":" + bool_json(ptt_active) +
         "}";
}

// The two lists are told apart by position alone, inputs first. One default input "Mic" and no
// outputs give [[{"name":"Mic","isDefault":true}],[]].
std::string device_list_to_json(const std::vector<AudioDeviceInfo>& inputs,
                                const std::vector<AudioDeviceInfo>& outputs) {
  return "[" + device_array_json(inputs) + "," + device_array_json(outputs) + "]";
}

}  // namespace voice
