#pragma once

// The proximity service's line framing: lines up to and including a line
// feed, read through a buffer of fixed size from a source that may deliver
// them a byte at a time. The time limit covers a whole line, not each
// receive: a peer that trickles a byte a second still gets its limit, so the
// reader's caller can ping and look at its stop flag on time.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace voice {

using LineClock = std::chrono::steady_clock;

// What one receive gave.
struct Received {
  enum class Kind {
    bytes,    // `count` bytes were written into the buffer
    end,      // the peer closed its side
    timeout,  // nothing arrived before the deadline
    stopped,  // the caller's stop came first
    error,    // `reason` says what failed
  };
  Received(Kind what, std::size_t bytes = 0, std::string failure = {})
      : kind(what), count(bytes), reason(std::move(failure)) {}

  Kind kind;
  std::size_t count;
  std::string reason;
};

// Where a LineReader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the front of `into` with what has arrived, waiting at most until
  // `deadline`.
  virtual Received receive(std::span<char> into, LineClock::time_point deadline) = 0;
};

class LineReader {
 public:
  enum class Result { line, timeout, stopped, end, error };

  // `line_limit`: the time a whole line may take. `buffer_size`: the most
  // one receive takes. `max_line`: a longer line is an error.
  LineReader(ByteSource& source, std::chrono::milliseconds line_limit, std::size_t buffer_size,
             std::size_t max_line);

  // Reads up to and including a line feed into `line` (which starts empty).
  // At the end of the stream a partial line counts as a line. A line that
  // is not UTF-8 or too long is an error. When the limit passes before the
  // line is whole, the part read so far is dropped with it.
  Result read_line(std::string& line, std::string& reason);

 private:
  ByteSource& source_;
  const std::chrono::milliseconds line_limit_;
  const std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace voice
