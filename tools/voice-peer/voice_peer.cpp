// A voice peer for tests, benchmarks and local runs: joins a voice server as
// a named user, speaks a WAV file or a tone, records what it hears per speaker
// session and prints what happens as JSON lines on standard output.
//
//   voice-peer --host H --port P --name NAME [--password TEXT] [--ca FILE]...
//              [--cert FILE --key FILE] [--tone HZ | --wav FILE] [--level A]
//              [--loop] [--from SECONDS] [--until SECONDS] [--record DIR]
//              [--packets] [--force-tcp]
//
// Speaking starts at the server's synchronisation; --from and --until limit it
// to that window (seconds after the synchronisation); a WAV file (48 kHz)
// plays once unless --loop. Each talk ends with an end-of-transmission packet.
// Standard input takes the lines "speak", "hush" and "quit".
//
// Events: {"event":"connected"}, {"event":"synced","session":S},
// {"event":"user_joined","session":S,"name":N}, {"event":"user_left","session":S},
// {"event":"frames","session":S,"count":N} (each second while frames arrive, and
// at each end of transmission), {"event":"packet","session":S,"frame":F,
// "terminator":B,"bytes":N} (with --packets), {"event":"recording","session":S,
// "file":PATH}, {"event":"speaking"}, {"event":"silent"}, {"event":"udp","active":B},
// {"event":"rejected","type":T,"reason":R}, {"event":"disconnected"},
// {"event":"error","text":T}. Every event also carries "at", when it happened
// in milliseconds of the system's monotonic clock, which a test on the same
// machine can compare with its own steady clock. Exit status: 0 after "quit" or a signal, 1 when
// the connection could not be made, 2 when the server ended the session.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mumble_protocol/audio/decoder.hpp"
#include "mumble_protocol/audio/encoder.hpp"
#include "mumble_protocol/client.hpp"
#include "wav.h"

namespace {

namespace mp = mumble_protocol;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t frame_samples = 960;  // 20 ms at 48 kHz
const mp::AudioFormat voice_format{voice_peer::wav_rate, 1, mp::SampleFormat::F32};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 64738;
  std::string name;
  std::optional<std::string> password;
  std::vector<std::string> ca_files;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<double> tone_hz;
  std::optional<std::string> wav_file;
  float level = 0.3f;
  bool loop = false;
  double from = 0.0;
  double until = INFINITY;
  std::optional<std::string> record_dir;
  bool packets = false;
  bool force_tcp = false;
};

void emit(json event) {
  event["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  const std::string line = event.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool read_text(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// What the peer hears of one speaker session.
struct Speaker {
  std::optional<mp::AudioDecoder> decoder;
  std::unique_ptr<voice_peer::WavWriter> recording;
  Clock::time_point recording_started;
  std::uint64_t frames = 0;
  std::uint64_t reported = 0;
};

// Everything of the peer; touched only on the one thread that runs the
// io_context (the client's strands run there too).
struct Peer {
  Options options;
  asio::io_context io;
  std::optional<mp::ClientHandle> client;
  mp::TaskHandle event_loop;
  std::optional<std::uint32_t> own_session;
  std::optional<Clock::time_point> synced_at;
  std::map<std::uint32_t, std::string> names;
  std::map<std::uint32_t, Speaker> speakers;
  std::vector<float> sound;  // a WAV file to speak
  bool speech_enabled = true;
  bool quitting = false;
  int exit_status = 0;

  void hear(const mp::AudioPacket& packet);
  void report_frames(std::uint32_t session, Speaker& speaker);
  void record(std::uint32_t session, Speaker& speaker, std::span<const float> samples);
  void quit(int status);
};

void Peer::report_frames(std::uint32_t session, Speaker& speaker) {
  if (speaker.frames == speaker.reported) return;
  speaker.reported = speaker.frames;
  emit({{"event", "frames"}, {"session", session}, {"count", speaker.frames}});
}

void Peer::record(std::uint32_t session, Speaker& speaker, std::span<const float> samples) {
  if (!options.record_dir) return;
  const auto now = Clock::now();
  if (!speaker.recording) {
    const std::string path = *options.record_dir + "/session-" + std::to_string(session) + ".wav";
    speaker.recording = std::make_unique<voice_peer::WavWriter>(path);
    speaker.recording_started = now - std::chrono::microseconds(samples.size() * 1'000'000 / voice_peer::wav_rate);
    emit({{"event", "recording"}, {"session", session}, {"file", path}});
  }
  // Pauses between talks are kept as silence, so the file follows the
  // speaker's timing; a lag below three frames is network jitter.
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - speaker.recording_started);
  const std::uint64_t due = static_cast<std::uint64_t>(elapsed.count()) * voice_peer::wav_rate / 1'000'000;
  const std::uint64_t end = speaker.recording->written() + samples.size();
  if (due > end + 3 * frame_samples) speaker.recording->append_silence(due - end);
  speaker.recording->append(samples);
}

void Peer::hear(const mp::AudioPacket& packet) {
  const std::uint32_t session = packet.sender_session;
  Speaker& speaker = speakers[session];
  if (options.packets) {
    emit({{"event", "packet"}, {"session", session}, {"frame", packet.frame_number},
          {"terminator", packet.is_terminator}, {"bytes", packet.opus_data.size()}});
  }
  if (!packet.opus_data.empty()) {
    ++speaker.frames;
    if (!speaker.decoder) {
      auto created = mp::AudioDecoder::create(voice_format);
      if (created) speaker.decoder.emplace(std::move(created).value());
    }
    if (speaker.decoder) {
      auto decoded = speaker.decoder->decode(mp::EncodedPacket{packet.opus_data, packet.frame_number, 0});
      if (decoded) {
        auto samples = decoded->as_f32();
        if (samples) record(session, speaker, *samples);
      }
    }
  }
  if (packet.is_terminator) {
    if (speaker.decoder) speaker.decoder->reset();
    report_frames(session, speaker);
  }
}

void Peer::quit(int status) {
  if (quitting) return;
  quitting = true;
  exit_status = status;
  if (client) {
    // Leave politely, then stop whether or not the server answered.
    asio::co_spawn(io, client->send_command(std::make_unique<mp::commands::Disconnect>()),
                   [](std::exception_ptr, mp::Result<void>) {});
    auto timer = std::make_shared<asio::steady_timer>(io, 500ms);
    timer->async_wait([this, timer](const asio::error_code&) { io.stop(); });
  } else {
    io.stop();
  }
}

class PeerHandler final : public mp::EventHandler {
 public:
  explicit PeerHandler(Peer& peer) : peer_(peer) {}

  void on_server_sync() override {}

  void on_control_message(const mp::ControlMessage& message) override {
    if (const auto* sync = message.get_if<mp::messages::ServerSync>()) {
      if (sync->has_session()) peer_.own_session = sync->session();
      peer_.synced_at = Clock::now();
      emit({{"event", "synced"}, {"session", peer_.own_session.value_or(0)}});
    } else if (const auto* user = message.get_if<mp::messages::UserState>()) {
      if (!user->has_session() || !user->has_name()) return;
      const bool known = peer_.names.contains(user->session());
      peer_.names[user->session()] = user->name();
      if (!known) emit({{"event", "user_joined"}, {"session", user->session()}, {"name", user->name()}});
    } else if (const auto* removed = message.get_if<mp::messages::UserRemove>()) {
      if (peer_.names.erase(removed->session()) > 0) emit({{"event", "user_left"}, {"session", removed->session()}});
    } else if (const auto* reject = message.get_if<mp::messages::Reject>()) {
      emit({{"event", "rejected"}, {"type", reject->has_type() ? static_cast<int>(reject->type()) : 0}, {"reason", reject->reason()}});
    }
  }

  void on_udp_message(const mp::UdpMessage& message) override {
    if (const auto* packet = std::get_if<mp::AudioPacket>(&message)) peer_.hear(*packet);
  }

  void on_disconnected() override {
    emit({{"event", "disconnected"}});
    if (!peer_.quitting) {
      peer_.quitting = true;
      peer_.exit_status = 2;
    }
    peer_.io.stop();
  }

  void on_udp_active(bool active) override { emit({{"event", "udp"}, {"active", active}}); }

 private:
  Peer& peer_;
};

// The next frame of the sound source; false once a WAV file played once has ended.
bool next_frame(Peer& peer, std::uint64_t& position, std::vector<float>& frame) {
  const Options& o = peer.options;
  if (o.tone_hz) {
    for (std::size_t i = 0; i < frame_samples; ++i, ++position) {
      frame[i] = o.level * static_cast<float>(std::sin(2.0 * std::numbers::pi * *o.tone_hz *
                                                        static_cast<double>(position) / voice_peer::wav_rate));
    }
    return true;
  }
  if (peer.sound.empty()) return false;
  for (std::size_t i = 0; i < frame_samples; ++i, ++position) {
    if (position >= peer.sound.size()) {
      if (!o.loop) {
        if (i == 0) return false;
        frame[i] = 0.0f;
        continue;
      }
      position = 0;
    }
    frame[i] = peer.sound[position];
  }
  return true;
}

// Every 20 ms: one frame while speech is wanted, an end-of-transmission
// packet when a talk ends.
asio::awaitable<void> speak_task(Peer* peer) {
  auto encoder_made = mp::AudioEncoder::create(mp::EncoderConfig{}, voice_format);
  if (!encoder_made) {
    emit({{"event", "error"}, {"text", encoder_made.error().display()}});
    co_return;
  }
  mp::AudioEncoder encoder = std::move(encoder_made).value();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<float> frame(frame_samples);
  std::uint64_t position = 0;
  bool finished = false;
  bool talking = false;
  auto tick = Clock::now();
  for (;;) {
    tick += 20ms;
    if (tick < Clock::now() - 200ms) tick = Clock::now();  // after a stall, do not make up a burst
    timer.expires_at(tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (!peer->client) continue;
    bool wanted = false;
    if (peer->synced_at && !finished && peer->speech_enabled) {
      const double t = std::chrono::duration<double>(Clock::now() - *peer->synced_at).count();
      wanted = t >= peer->options.from && t < peer->options.until;
    }
    if (wanted && !next_frame(*peer, position, frame)) {
      finished = true;
      wanted = false;
    }
    if (wanted) {
      auto encoded = encoder.encode(mp::AudioBuffer::from_f32(frame, voice_format));
      if (!encoded) continue;
      mp::AudioPacket packet;
      packet.header = mp::Header::target(0);
      packet.frame_number = encoded->frame_number;
      packet.opus_data = std::move(encoded->data);
      (void)mp::queue_outbound_audio(*peer->client, mp::UdpMessage(std::move(packet)));
      if (!talking) emit({{"event", "speaking"}});
      talking = true;
    } else if (talking) {
      mp::AudioPacket end;
      end.header = mp::Header::target(0);
      end.is_terminator = true;
      (void)mp::queue_outbound_audio(*peer->client, mp::UdpMessage(std::move(end)));
      encoder.reset();
      talking = false;
      emit({{"event", "silent"}});
    }
  }
}

// Each second, the frame counts of the speakers heard since the last report.
asio::awaitable<void> report_task(Peer* peer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(1s);
    co_await timer.async_wait(asio::use_awaitable);
    for (auto& [session, speaker] : peer->speakers) peer->report_frames(session, speaker);
  }
}

asio::awaitable<void> run_peer(Peer* peer, mp::ClientConfig config) {
  auto executor = co_await asio::this_coro::executor;
  auto handler = std::make_shared<PeerHandler>(*peer);
  auto connecting = mp::connect_client(executor, std::move(config), handler);
  mp::Result<mp::ConnectedClient> connected = co_await std::move(connecting);
  if (!connected) {
    emit({{"event", "error"}, {"text", connected.error().display()}});
    peer->quit(1);
    co_return;
  }
  emit({{"event", "connected"}});
  peer->client = connected->handle;
  peer->event_loop = connected->event_loop;
  auto sending = peer->client->send_command(
      std::make_unique<mp::commands::Authenticate>(peer->options.name, peer->options.password, std::vector<std::string>{}));
  mp::Result<void> sent = co_await std::move(sending);
  if (!sent) {
    emit({{"event", "error"}, {"text", sent.error().display()}});
    peer->quit(1);
  }
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "voice-peer: " << problem
            << "\nusage: voice-peer --host H --port P --name NAME [--password TEXT] [--ca FILE]... "
               "[--cert FILE --key FILE] [--tone HZ | --wav FILE] [--level A] [--loop] [--from S] [--until S] "
               "[--record DIR] [--packets] [--force-tcp]\n";
  std::exit(64);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--host") o.host = value();
      else if (arg == "--port") o.port = static_cast<std::uint16_t>(std::stoul(value()));
      else if (arg == "--name") o.name = value();
      else if (arg == "--password") o.password = value();
      else if (arg == "--ca") o.ca_files.push_back(value());
      else if (arg == "--cert") o.cert_file = value();
      else if (arg == "--key") o.key_file = value();
      else if (arg == "--tone") o.tone_hz = std::stod(value());
      else if (arg == "--wav") o.wav_file = value();
      else if (arg == "--level") o.level = std::stof(value());
      else if (arg == "--loop") o.loop = true;
      else if (arg == "--from") o.from = std::stod(value());
      else if (arg == "--until") o.until = std::stod(value());
      else if (arg == "--record") o.record_dir = value();
      else if (arg == "--packets") o.packets = true;
      else if (arg == "--force-tcp") o.force_tcp = true;
      else usage("unknown option " + arg);
    } catch (const std::exception&) {
      usage("bad value for " + arg);
    }
  }
  if (o.name.empty()) usage("--name is required");
  if (o.tone_hz && o.wav_file) usage("--tone and --wav exclude each other");
  if (o.cert_file.has_value() != o.key_file.has_value()) usage("--cert and --key go together");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Peer peer;
  peer.options = parse(argc, argv);
  const Options& o = peer.options;

  mp::ClientConfig config;
  config.tcp.host = o.host;
  config.tcp.port = o.port;
  config.udp.host = o.host;
  config.udp.port = o.port;
  config.force_tcp = o.force_tcp;
  for (const std::string& path : o.ca_files) {
    std::string pem;
    if (!read_text(path, pem)) usage("cannot read " + path);
    config.tcp.extra_trusted_ca_pems.push_back(std::move(pem));
  }
  if (o.cert_file) {
    std::string cert, key;
    if (!read_text(*o.cert_file, cert) || !read_text(*o.key_file, key)) usage("cannot read the certificate or key");
    config.tcp.client_cert_pem = std::move(cert);
    config.tcp.client_key_pem = std::move(key);
  }
  if (o.wav_file) {
    voice_peer::WavSound sound;
    std::string error;
    if (!voice_peer::read_wav(*o.wav_file, sound, error)) usage(error);
    if (sound.rate != voice_peer::wav_rate) usage(*o.wav_file + " must be sampled at 48000 Hz");
    peer.sound = std::move(sound.samples);
  }
  if (!o.tone_hz && !o.wav_file) peer.speech_enabled = false;

  asio::signal_set signals(peer.io, SIGINT, SIGTERM);
  signals.async_wait([&peer](const asio::error_code& error, int) {
    if (!error) peer.quit(0);
  });

  // Standard input is read on a thread of its own; its commands run on the loop.
  std::thread([&peer] {
    std::string line;
    while (std::getline(std::cin, line)) {
      asio::post(peer.io, [&peer, line] {
        if (line == "quit") peer.quit(0);
        else if (line == "speak") peer.speech_enabled = peer.options.tone_hz || !peer.sound.empty();
        else if (line == "hush") peer.speech_enabled = false;
      });
    }
  }).detach();

  asio::co_spawn(peer.io, run_peer(&peer, std::move(config)), asio::detached);
  const auto strand = asio::make_strand(mp::Executor(peer.io.get_executor()));
  mp::TaskHandle speaker = mp::spawn_task(strand, speak_task(&peer));
  mp::TaskHandle reporter = mp::spawn_task(strand, report_task(&peer));
  peer.io.run();
  std::fflush(stdout);
  // The reading thread may still wait on standard input.
  std::_Exit(peer.exit_status);
}
