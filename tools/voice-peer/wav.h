#pragma once

// Mono 48 kHz sound files: reading a WAV file (16-bit PCM or 32-bit float,
// any channel count, mixed down to mono) and writing one as 16-bit PCM whose
// header is kept valid after every append, so a reader can open it while it
// grows.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace voice_peer {

inline constexpr std::uint32_t wav_rate = 48'000;

struct WavSound {
  std::vector<float> samples;  // mono
  std::uint32_t rate = 0;
};

// The sound of `path`, or an error text in `error`.
bool read_wav(const std::string& path, WavSound& sound, std::string& error);

class WavWriter {
 public:
  explicit WavWriter(std::string path);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool ok() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  // Samples written so far.
  std::uint64_t written() const { return written_; }
  void append(std::span<const float> samples);
  void append_silence(std::uint64_t count);

 private:
  void update_header();
  std::string path_;
  std::FILE* file_ = nullptr;
  std::uint64_t written_ = 0;
};

}  // namespace voice_peer
