/*
 * Loads WAV sound into mono floats and writes mono floats out as a 16-bit file that can grow.
 * Reading pulls the whole file into memory, walks its chunks until the sample data, then averages
 * the channels of each frame; the sample rate is passed on as found, with no resampling. Writing
 * puts a header down first, and each append then adds samples at the end and rewrites that header
 * from the running sample count.
 */
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace voice_peer {
namespace {

// The top byte is widened first, because shifting it by 24 as a plain int could reach the sign
// bit.
std::uint32_t u32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr std::size_t header_size = 44;

}  // namespace

bool read_wav(const std::string& path, WavSound& sound, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    error = path + " is not a WAV file";
    return false;
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  const std::uint8_t* data = nullptr;
  std::size_t data_size = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32(&bytes[at + 4]);
    const std::size_t body = at + 8;
    // A chunk may claim more bytes than remain, so its size is cut to the file: 1000 claimed with
    // 600 left gives 600.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && available >= 16) {
      format = u16(&bytes[body]);
      channels = u16(&bytes[body + 2]);
      rate = u32(&bytes[body + 4]);
      bits = u16(&bytes[body + 14]);
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format.
      if (format == 0xFFFE && available >= 26) format = u16(&bytes[body + 24]);
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      data = &bytes[body];
      data_size = available;
      // The walk ends here, so a format chunk must come before the data; otherwise format stays 0
      // and the file is rejected.
      break;
    }
    // Chunks are padded to an even length: a body of 5 bytes at offset 20 puts the next chunk at
    // 26.
    at = body + size + (size & 1);
  }
  const bool pcm16 = format == 1 && bits == 16;
  const bool float32 = format == 3 && bits == 32;
  // Rejecting zero channels also keeps the divisions below from dividing by zero.
  if (!data || channels == 0 || !(pcm16 || float32)) {
    error = path + ": only 16-bit PCM or 32-bit float WAV files are read";
    return false;
  }
  const std::size_t frame_bytes = std::size_t{channels} * (bits / 8);
  // Integer division drops an incomplete last frame: 10 bytes of 16-bit stereo give 2 frames.
  const std::size_t frames = data_size / frame_bytes;
  sound.rate = rate;
  sound.samples.assign(frames, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c) {
      const std::uint8_t* p = data + f * frame_bytes + c * (bits / 8);
      if (pcm16) {
        sum += static_cast<std::int16_t>(u16(p)) / 32768.0f;
      } else {
        float value;
        std::memcpy(&value, p, sizeof value);
        sum += value;
      }
    }
    sound.samples[f] = sum / channels;
  }
  return true;
}

WavWriter::WavWriter(std::string path) : path_(std::move(path)) {
  file_ = std::fopen(path_.c_str(), "wb");
  // A header with zero samples goes out at once, before the first append.
  if (file_) update_header();
}

WavWriter::~WavWriter() {
  if (file_) std::fclose(file_);
}

void WavWriter::append(std::span<const float> samples) {
  if (!file_ || samples.empty()) return;
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // NaN would pass through the clamp, so non-finite samples become silence before rounding.
    const float clamped = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
    put16(&out[2 * i], static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(clamped * 32767.0f))));
  }
  // The last header update left the position just after the header, so writing without this seek
  // would overwrite earlier samples.
  std::fseek(file_, 0, SEEK_END);
  std::fwrite(out.data(), 1, out.size(), file_);
  written_ += samples.size();
  update_header();
}

void WavWriter::append_silence(std::uint64_t count) {
  const std::vector<float> zeros(4800, 0.0f);
  while (count > 0) {
    // Silence goes out in blocks: a count of 10000 becomes 4800, 4800 and 400.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    append(std::span<const float>(zeros.data(), n));
    count -= n;
  }
}

void WavWriter::update_header() {
  std::uint8_t header[header_size] = {};
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(written_ * 2);
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 100 samples make 200 data bytes and a value of
  // 236.
  put32(header + 4, 36 + data_bytes);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 1);  // PCM
  put16(header + 22, 1);  // mono
  put32(header + 24, wav_rate);
  put32(header + 28, wav_rate * 2);
  put16(header + 32, 2);
  put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, data_bytes);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(header, 1, header_size, file_);
  std::fflush(file_);
}

}  // namespace voice_peer
