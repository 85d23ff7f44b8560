// What a voice server (and the other users on it) can make a session's
// record do, through the event handler the voice-chat library calls: user
// states with any names, removals, synchronisations, rejections, and audio
// packets of any sender with valid or broken Opus, mixed into playback
// blocks between them. Whatever arrives: the alias map is exactly what the
// user states and removals said, the own alias is the name known for the
// own session when the sync came or a later "VC-" name of the own user, the
// state is one of the three, and playback gives finite samples
// within the limiter's range, silent unless a queued speaker's alias is in
// the proximity map.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mumble_protocol/audio/encoder.hpp"
#include "voice/audio/stream_routines.h"
#include "voice/shared/voice_shared.h"

namespace {

namespace mp = mumble_protocol;
namespace pb = ::mumble_proto;

const mp::AudioFormat voice_format{48'000, 1, mp::SampleFormat::F32};

// A few valid 20 ms Opus frames (a tone, then silence), made once.
const std::vector<std::vector<std::uint8_t>>& valid_frames() {
  static const std::vector<std::vector<std::uint8_t>> frames = [] {
    std::vector<std::vector<std::uint8_t>> out;
    auto encoder = mp::AudioEncoder::create({}, voice_format);
    if (!encoder) fuzz::fail("no Opus encoder");
    for (int f = 0; f < 4; ++f) {
      std::vector<float> samples(960);
      for (int i = 0; i < 960; ++i) samples[i] = f < 3 ? 0.9f * std::sin(0.07f * static_cast<float>(f * 960 + i)) : 0;
      auto packet = encoder->encode(mp::AudioBuffer::from_f32(samples, voice_format));
      if (!packet) fuzz::fail("a frame that does not encode");
      out.push_back(packet->data);
    }
    return out;
  }();
  return frames;
}

// What the record must hold, from the events alone.
struct Expected {
  std::map<std::uint32_t, std::string> aliases;
  std::optional<std::uint32_t> own_session;
  std::optional<std::string> own_alias;
  std::set<std::uint32_t> senders;  // sessions whose audio arrived since their removal
};

std::string name_from(FuzzedDataProvider& input) {
  std::string name = input.ConsumeRandomLengthString(24);
  if (input.ConsumeBool()) name = "VC-" + name;
  return name;
}

void check_record(voice::VoiceShared& shared, const Expected& expected) {
  const auto aliases = shared.alias_snapshot();
  fuzz::require(aliases != nullptr, "an alias map that cannot be read");
  fuzz::require(std::map<std::uint32_t, std::string>(aliases->begin(), aliases->end()) == expected.aliases,
                "an alias map other than the user states and removals said");
  fuzz::require(*shared.own_session.lock() == expected.own_session, "an own session other than the last sync's");
  fuzz::require(*shared.own_alias.lock() == expected.own_alias, "an own alias other than the sync and user states said");
  const std::string state = shared.status.lock()->state;
  fuzz::require(state == "connecting" || state == "connected" || state == "error", "a state of another name");
}

void play_block(FuzzedDataProvider& input, voice::VoiceShared& shared, const Expected& expected) {
  const std::uint16_t channels = input.ConsumeIntegralInRange<std::uint16_t>(1, 2);
  std::vector<float> block(channels * input.ConsumeIntegralInRange<std::size_t>(1, 2048));
  voice::fill_output_f32(block, channels, shared);
  const auto proximity = shared.proximity_snapshot();
  bool audible_speaker = false;
  for (const std::uint32_t sender : expected.senders) {
    const auto alias = expected.aliases.find(sender);
    if (alias == expected.aliases.end()) continue;
    const auto heard = proximity->find(alias->second);
    if (heard != proximity->end() && heard->second.gain > 0.0f) audible_speaker = true;
  }
  for (const float sample : block) {
    fuzz::require(std::isfinite(sample) && std::fabs(sample) <= 1.0f, "a sample beyond the limiter");
    if (!audible_speaker) fuzz::require(sample == 0.0f, "sound from nobody the proximity map lets be heard");
  }
  const float level = shared.output_level.load();
  fuzz::require(std::isfinite(level) && level >= 0.0f && level <= 1.0f, "an output level beyond its range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  voice::VoiceSettings settings;
  settings.output_volume = input.ConsumeFloatingPointInRange<float>(0.0f, 4.0f);
  // No proximity thread: a record without a thread set starts none.
  auto shared = voice::VoiceShared::create(settings, voice::VoiceCredentials{}, "fingerprint",
                                           std::make_shared<voice::PttFlag>(), nullptr);
  Expected expected;
  while (input.remaining_bytes() > 0) {
    const auto session = input.ConsumeIntegralInRange<std::uint32_t>(0, 5);
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {
        pb::UserState state;
        state.set_session(session);
        const bool named = input.ConsumeBool();
        if (named) state.set_name(name_from(input));
        shared->on_control_message(mp::ControlMessage(state));
        if (named) {
          expected.aliases[session] = state.name();
          // The server's name for the own user counts only in the voice users' form.
          if (expected.own_session == session && state.name().starts_with("VC-")) expected.own_alias = state.name();
        }
        break;
      }
      case 1: {
        pb::UserRemove remove;
        remove.set_session(session);
        shared->on_control_message(mp::ControlMessage(remove));
        expected.aliases.erase(session);
        expected.senders.erase(session);
        break;
      }
      case 2: {
        pb::ServerSync sync;
        if (input.ConsumeBool()) {
          sync.set_session(session);
          expected.own_session = session;
          // Whatever its form, the name known for the session at the sync.
          if (const auto known = expected.aliases.find(session); known != expected.aliases.end()) {
            expected.own_alias = known->second;
          }
        }
        shared->on_control_message(mp::ControlMessage(sync));
        break;
      }
      case 3: {
        pb::Reject reject;
        if (input.ConsumeBool()) reject.set_reason(input.ConsumeRandomLengthString(64));
        shared->on_control_message(mp::ControlMessage(reject));
        break;
      }
      case 4:
      case 5: {
        mp::AudioPacket packet;
        packet.sender_session = session;
        packet.frame_number = input.ConsumeIntegral<std::uint64_t>();
        packet.is_terminator = input.ConsumeBool();
        if (input.ConsumeBool()) {
          packet.opus_data = valid_frames()[input.ConsumeIntegralInRange<std::size_t>(0, valid_frames().size() - 1)];
        } else {
          packet.opus_data = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 200));
        }
        shared->on_udp_message(mp::UdpMessage(packet));
        if (session != 0 && !packet.opus_data.empty()) expected.senders.insert(session);
        break;
      }
      case 6: {
        voice::ProximityMap heard;
        for (const auto& [who, alias] : expected.aliases) {
          if (input.ConsumeBool()) {
            heard[alias] = {input.ConsumeFloatingPointInRange<float>(0.0f, 1.0f),
                            input.ConsumeFloatingPointInRange<float>(-1.0f, 1.0f)};
          }
        }
        *shared->proximity.write() = std::make_shared<const voice::ProximityMap>(std::move(heard));
        break;
      }
      case 7:
        input.ConsumeBool() ? shared->on_server_sync() : shared->on_udp_active(input.ConsumeBool());
        break;
      case 8:
        shared->on_disconnected();
        break;
      case 9:
        play_block(input, *shared, expected);
        break;
    }
    check_record(*shared, expected);
  }
  return 0;
}
