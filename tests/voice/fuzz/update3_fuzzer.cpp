// Any received line: an update parses to entries whose gains lie in [0, 1],
// pans in [-1, 1] (never NaN), and whose aliases are single tokens without
// commas; the map then mixes without a NaN reaching the output.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/utf_text.h"
#include "voice/audio/mixer.h"
#include "voice/proximity/update3.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The proximity client hands over only UTF-8 lines.
  if (!platform::is_valid_utf8(line)) return 0;
  const auto update = voice::parse_update3(line);
  if (!update) return 0;
  voice::AliasMap aliases;
  voice::SpeakerQueues speakers;
  std::uint32_t session = 1;
  for (const auto& [alias, proximity] : *update) {
    require(proximity.gain >= 0.0f && proximity.gain <= 1.0f);
    require(proximity.pan >= -1.0f && proximity.pan <= 1.0f);
    require(!alias.empty() && alias.find(',') == std::string::npos);
    const std::vector<std::string_view> tokens = platform::split_white_space(alias);
    require(tokens.size() == 1 && tokens.front() == alias);
    aliases[session] = alias;
    auto& queue = speakers.try_emplace(session, 4).first->second;
    queue.push_dropping_oldest(1.0f);
    queue.push_dropping_oldest(-1.0f);
    ++session;
  }
  std::vector<float> block(4);
  const float peak = voice::mix_block<float>(block, 2, speakers, &aliases, &*update, 4.0f);
  require(!std::isnan(peak) && peak <= 1.0f);
  for (const float sample : block) require(!std::isnan(sample) && std::fabs(sample) <= 1.0f);
  return 0;
}
