/*
 * Cuts a byte stream into UTF-8 lines under a time and a size limit. Each call first uses up bytes
 * left from the previous receive, then asks the source for more until a line feed, the stream's
 * end, a limit or a stop.
 */
#include "voice/proximity/line_reader.h"

#include <algorithm>
#include <string_view>

#include "platform/utf_text.h"

namespace voice {
namespace {

// Whole lines are checked, since a single receive may split a multi-byte character.
LineReader::Result checked(const std::string& line, std::string& reason) {
  if (platform::is_valid_utf8(line)) return LineReader::Result::line;
  reason = "the proximity service sent a line that is not UTF-8";
  return LineReader::Result::error;
}

}  // namespace

LineReader::LineReader(ByteSource& source, std::chrono::milliseconds line_limit, std::size_t buffer_size,
                       std::size_t max_line)
    : source_(source), line_limit_(line_limit), max_line_(max_line), buffer_(buffer_size) {}

LineReader::Result LineReader::read_line(std::string& line, std::string& reason) {
  line.clear();
  const LineClock::time_point deadline = LineClock::now() + line_limit_;
  for (;;) {
    // After "OK\nUPD" arrives in one receive, the first call returns "OK\n" and the next one
    // starts with "UPD".
    const std::string_view waiting(buffer_.data() + start_, end_ - start_);
    const std::size_t feed = waiting.find('\n');
    const std::size_t take = feed == std::string_view::npos ? waiting.size() : feed + 1;
    line.append(waiting.substr(0, take));
    start_ += take;
    if (line.size() > max_line_) {
      reason = "the proximity service sent an overlong line";
      return Result::error;
    }
    if (feed != std::string_view::npos) return checked(line, reason);
    // However the line trickles in, it has this long.
    if (LineClock::now() >= deadline) return Result::timeout;

    // Without a line feed everything buffered has moved into `line`, so the buffer can be refilled
    // from its front.
    start_ = end_ = 0;
    const Received received = source_.receive(buffer_, deadline);
    switch (received.kind) {
      case Received::Kind::bytes:
        end_ = std::min(received.count, buffer_.size());
        continue;
      case Received::Kind::end:
        if (line.empty()) return Result::end;
        return checked(line, reason);
      case Received::Kind::timeout:
        return Result::timeout;
      case Received::Kind::stopped:
        return Result::stopped;
      case Received::Kind::error:
        reason = received.reason;
        return Result::error;
    }
  }
}

}  // namespace voice
