// The proximity client's line framing over a scripted peer: the input picks
// the buffer size, the longest line, and how the peer's bytes arrive (chunks
// of any size, time-outs, stops, errors, the end). Whatever the script:
// every line handed over is valid UTF-8, no longer than the limit, ends at
// its only line feed (or at the end of the stream), and is the next piece of
// what the peer sent; bytes are skipped only with a line that was given up.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/utf_text.h"
#include "voice/proximity/line_reader.h"

namespace {

using voice::LineReader;
using voice::Received;

class ScriptedPeer final : public voice::ByteSource {
 public:
  explicit ScriptedPeer(FuzzedDataProvider& script) : script_(script) {}

  Received receive(std::span<char> into, voice::LineClock::time_point) override {
    fuzz::require(!into.empty(), "a receive into no room");
    if (script_.remaining_bytes() == 0) return {Received::Kind::end};
    switch (script_.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        return {Received::Kind::timeout};
      case 1:
        return {Received::Kind::stopped};
      case 2:
        return {Received::Kind::error, 0, "scripted failure"};
      case 3:
        return {Received::Kind::end};
      default: {
        const std::size_t count = script_.ConsumeIntegralInRange<std::size_t>(1, into.size());
        const std::string bytes = script_.ConsumeBytesAsString(count);
        if (bytes.empty()) return {Received::Kind::end};
        std::copy(bytes.begin(), bytes.end(), into.begin());
        sent_ += bytes;
        return {Received::Kind::bytes, bytes.size()};
      }
    }
  }

  const std::string& sent() const { return sent_; }

 private:
  FuzzedDataProvider& script_;
  std::string sent_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider script(data, size);
  const std::size_t buffer_size = script.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::size_t max_line = script.ConsumeIntegralInRange<std::size_t>(1, 256);
  ScriptedPeer peer(script);
  LineReader reader(peer, std::chrono::seconds(2), buffer_size, max_line);

  // Where the reader stands in what was sent: a line is everything its call
  // took; a time-out or stop drops the part of a line it had, and nothing
  // that had not arrived. After an error the client gives the connection up.
  std::size_t taken = 0;
  int ends = 0;
  std::string line;
  std::string reason;
  for (int call = 0; call < 10'000 && ends < 3; ++call) {
    const LineReader::Result result = reader.read_line(line, reason);
    const std::string& sent = peer.sent();
    switch (result) {
      case LineReader::Result::line: {
        fuzz::require(!line.empty(), "an empty line");
        fuzz::require(line.size() <= max_line, "a line over the limit");
        fuzz::require(platform::is_valid_utf8(line), "a line that is not UTF-8");
        const std::size_t feed = line.find('\n');
        fuzz::require(feed == std::string::npos || feed + 1 == line.size(), "a line feed inside the line");
        fuzz::require(sent.compare(taken, line.size(), line) == 0, "a line that is not the next piece of what was sent");
        taken += line.size();
        fuzz::require(feed != std::string::npos || taken == sent.size(), "a line without a feed before the end");
        break;
      }
      case LineReader::Result::end:
        fuzz::require(line.empty(), "the end with a line left");
        fuzz::require(taken == sent.size(), "the end with bytes left");
        ++ends;
        break;
      case LineReader::Result::timeout:
      case LineReader::Result::stopped:
        taken = sent.size();
        break;
      case LineReader::Result::error:
        fuzz::require(!reason.empty(), "an error without a reason");
        return 0;
    }
  }
  return 0;
}
