// The audio engine over the scripted device layer: device and configuration
// choice, the start and stop of the engine thread, the stream callbacks and
// voice_devices.
#include "voice/audio/audio_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "log_capture.hpp"
#include "poison.h"
#include "fake_audio_backend.h"
#include "voice/manager/voice_manager.h"
#include "voice/shared/voice_shared.h"
#include "waiting.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mumble_protocol::test::LogCapture;
using test::eventually;
using test::seconds_since;

// Session state without a session around it. The push-to-talk flag, the fourth argument, is null
// here; the test of the capture pace builds its own state to pass one.
std::shared_ptr<VoiceShared> session(VoiceSettings settings = {}) {
  return VoiceShared::create(std::move(settings), VoiceCredentials{}, "fingerprint", nullptr, nullptr);
}

// No value asks for the default device, while an empty string counts as a name that has to be
// looked up.
VoiceSettings devices_named(std::optional<std::string> input, std::optional<std::string> output) {
  VoiceSettings settings;
  settings.input_device = std::move(input);
  settings.output_device = std::move(output);
  return settings;
}

// A microphone "TestMic" (default) and two speakers, "Speakers" (default)
// and "Headset".
FakeAudioScript usual_devices() {
  // The positions matter: 0 is TestMic, 1 Speakers, 2 Headset and 3 USB Mic. The defaults are
  // indexes into this list, and the cases further down change devices by these numbers.
  FakeAudioScript script;
  script.devices = {FakeDevice::microphone("TestMic"), FakeDevice::speaker("Speakers"), FakeDevice::speaker("Headset"),
                    FakeDevice::microphone("USB Mic")};
  script.default_capture = 0;
  script.default_render = 1;
  return script;
}

// A change to the usual devices and what it leads to.
struct ScriptCase {
  const char* what;
  // Applied to a fresh copy of the usual devices, so no case sees the changes of another.
  std::function<void(FakeAudioScript&)> change;
  std::string expected;
};

std::vector<std::string> builds(const FakeAudioBackend& fake) {
  // Keeps only the "build" events, in the order they happened. Each names the direction, device,
  // channel count and sample format, which is enough to tell what was chosen.
  std::vector<std::string> out;
  for (const std::string& event : fake.events()) {
    if (event.rfind("build ", 0) == 0) out.push_back(event);
  }
  return out;
}

std::string open_error(FakeAudioScript script, VoiceSettings settings = {}) {
  FakeAudioBackend fake(std::move(script));
  auto streams = open_audio_streams(session(std::move(settings)), fake, Clock::now() + 5s);
  // An opening that succeeds against expectation yields "opened", so the comparison fails with a
  // readable text. The streams are declared after the fake and so are gone before it.
  return streams.ok() ? "opened" : streams.error();
}

// ---- configuration choice --------------------------------------------------

SupportedConfig config(std::uint16_t channels, SampleFormat format, std::uint32_t low = 8'000,
                       std::uint32_t high = 192'000) {
  // The default range of 8 to 192 kHz includes 48 kHz, so a case that gives no range tests
  // channels and format alone.
  return SupportedConfig{channels, low, high, format};
}

// A configuration must cover 48 kHz to count at all. Among those that do, the smallest distance
// from the wanted channel count wins, 1 for input and 2 for output; then the format decides, then
// the place in the list. For output, 6 channels are at distance 4 and 1 channel at distance 1, so
// mono U16 beats six-channel F32: the format is compared only between equal distances.
TEST(AudioConfigChoice, NearestChannelsThenFormatThenDeviceOrder) {
  struct Case {
    const char* what;
    bool input;
    std::vector<SupportedConfig> configs;
    std::optional<std::size_t> chosen;  // index into configs
  };
  const std::vector<Case> cases = {
      {"mono I24 wins on distance over stereo F32", true,
       {config(1, SampleFormat::I24), config(2, SampleFormat::F32)}, 0},
      {"stereo F32 before stereo I16", false, {config(2, SampleFormat::I16), config(2, SampleFormat::F32)}, 1},
      {"stereo U16 before mono F32", false, {config(1, SampleFormat::F32), config(2, SampleFormat::U16)}, 1},
      {"U16 before I24 at equal distance", false, {config(2, SampleFormat::I24), config(2, SampleFormat::U16)}, 1},
      {"44.1 to 48 kHz qualifies", false, {config(2, SampleFormat::F32, 44'100, 48'000)}, 0},
      {"48,001 to 96 kHz does not", false, {config(2, SampleFormat::F32, 48'001, 96'000)}, std::nullopt},
      {"48 kHz alone qualifies", true, {config(1, SampleFormat::I16, 48'000, 48'000)}, 0},
      {"up to 47,999 Hz does not", true, {config(1, SampleFormat::F32, 8'000, 47'999)}, std::nullopt},
      {"equal keys: the earliest", false,
       {config(2, SampleFormat::F32, 8'000, 48'000), config(2, SampleFormat::F32, 48'000, 96'000)}, 0},
      {"a non-qualifying nearer one is passed over", true,
       {config(1, SampleFormat::F32, 96'000, 96'000), config(2, SampleFormat::I16)}, 1},
      {"0 channels is distance 1 for input, earlier wins the tie", true,
       {config(0, SampleFormat::F32), config(2, SampleFormat::F32)}, 0},
      {"0 channels is distance 2 for output, loses to 1 channel", false,
       {config(0, SampleFormat::F32), config(1, SampleFormat::I16)}, 1},
      {"6 channels lose to 1 for output", false, {config(6, SampleFormat::F32), config(1, SampleFormat::U16)}, 1},
      {"nothing offered", true, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SupportedConfig> chosen = c.input ? choose_input_config(c.configs) : choose_output_config(c.configs);
    // Stops here on a mismatch, since the lines below read both values.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.what;
    if (chosen) {
      EXPECT_EQ(*chosen, c.configs[*c.chosen]) << c.what;
    }
  }
}

// The choice comes first and the check for a usable format second, with no second try. The I24
// microphone is nearest with its one channel, so it is chosen and then refused, although a stereo
// F32 configuration was on offer. In the last case mono U16 beats stereo I16 for the microphone by
// distance, and F32 beats I16 for the speaker by format.
TEST(AudioConfigChoice, TheChosenConfigurationIsOpenedAt48kHzOrRefusedWithItsText) {
  struct Case {
    const char* what;
    std::vector<SupportedConfig> microphone;
    std::vector<SupportedConfig> speaker;
    std::string expected;  // the error text, or the two builds
  };
  const std::vector<Case> cases = {
      {"I24 microphone", {config(1, SampleFormat::I24), config(2, SampleFormat::F32)}, {config(2, SampleFormat::F32)},
       "Unsupported microphone format: I24"},
      {"F64 speaker", {config(1, SampleFormat::F32)}, {config(2, SampleFormat::F64), config(1, SampleFormat::F32)},
       "Unsupported output format: F64"},
      {"DsdU16 speaker", {config(1, SampleFormat::F32)}, {config(2, SampleFormat::DsdU16)},
       "Unsupported output format: DsdU16"},
      {"speaker above 48 kHz", {config(1, SampleFormat::F32)}, {config(2, SampleFormat::F32, 48'001, 96'000)},
       "The selected output device does not support 48 kHz audio"},
      {"microphone above 48 kHz", {config(1, SampleFormat::F32, 48'001, 96'000)}, {config(2, SampleFormat::F32)},
       "The selected microphone does not support 48 kHz audio"},
      {"both fine", {config(2, SampleFormat::I16), config(1, SampleFormat::U16)},
       {config(2, SampleFormat::I16), config(2, SampleFormat::F32)},
       "build capture TestMic 1ch U16|build playback Speakers 2ch F32"},
  };
  for (const Case& c : cases) {
    FakeAudioScript script;
    script.devices = {FakeDevice{Direction::capture, "TestMic", c.microphone, std::nullopt},
                      FakeDevice{Direction::render, "Speakers", c.speaker, std::nullopt}};
    script.default_capture = 0;
    script.default_render = 1;
    FakeAudioBackend fake(script);
    auto streams = open_audio_streams(session(), fake, Clock::now() + 5s);
    std::string outcome;
    if (streams.ok()) {
      // The builds are joined with "|" so that a success and an error text can be compared with
      // the same expected string. Capture comes first because it is built first.
      for (const std::string& build : builds(fake)) outcome += (outcome.empty() ? "" : "|") + build;
      EXPECT_EQ(fake.open_stream(Direction::render)->rate, 48'000u) << c.what;
    } else {
      outcome = streams.error();
    }
    EXPECT_EQ(outcome, c.expected) << c.what;
  }
}

// ---- device choice ---------------------------------------------------------

TEST(AudioDeviceChoice, NamesMatchByteForByteWithinTheirDirectionElseTheDefault) {
  // A name that matches nothing is no error: that direction falls back to its default device. Each
  // case expects both builds, so a name that wrongly affected the other direction would show as
  // well.
  struct Case {
    const char* what;
    VoiceSettings settings;
    std::vector<std::string> builds;
  };
  const std::vector<Case> cases = {
      {"no names: the defaults", devices_named(std::nullopt, std::nullopt),
       {"build capture TestMic 1ch F32", "build playback Speakers 2ch F32"}},
      {"both named", devices_named("USB Mic", "Headset"),
       {"build capture USB Mic 1ch F32", "build playback Headset 2ch F32"}},
      {"other letter case is another name", devices_named("usb mic", "headset"),
       {"build capture TestMic 1ch F32", "build playback Speakers 2ch F32"}},
      {"a trailing blank is another name", devices_named("USB Mic ", " Headset"),
       {"build capture TestMic 1ch F32", "build playback Speakers 2ch F32"}},
      {"names of the other direction", devices_named("Headset", "USB Mic"),
       {"build capture TestMic 1ch F32", "build playback Speakers 2ch F32"}},
      {"empty names", devices_named("", ""), {"build capture TestMic 1ch F32", "build playback Speakers 2ch F32"}},
      {"devices that went away", devices_named("Old Mic", "Old Speakers"),
       {"build capture TestMic 1ch F32", "build playback Speakers 2ch F32"}},
  };
  for (const Case& c : cases) {
    FakeAudioBackend fake(usual_devices());
    auto streams = open_audio_streams(session(c.settings), fake, Clock::now() + 5s);
    ASSERT_TRUE(streams.ok()) << c.what << ": " << streams.error();
    EXPECT_EQ(builds(fake), c.builds) << c.what;
  }
}

TEST(AudioDeviceChoice, AnUnreadableNameIsPassedOverAndTheFirstOfEqualNamesWins) {
  const std::vector<AudioDevice> devices = {
      {Direction::capture, std::nullopt, "a"}, {Direction::render, "Mic", "b"},
      {Direction::capture, "Mic", "c"},        {Direction::capture, "Mic", "d"}};
  // Two capture devices are called "Mic", and the earlier one, c, is answered. The render device b
  // has the same name and stands before both, yet it is skipped for its direction.
  EXPECT_EQ(find_device_by_name(devices, Direction::capture, "Mic")->id, "c");
  EXPECT_EQ(find_device_by_name(devices, Direction::render, "Mic")->id, "b");
  // Asking without a name finds nothing, not even device a, whose own name is missing too.
  EXPECT_FALSE(find_device_by_name(devices, Direction::capture, std::nullopt));
  EXPECT_FALSE(find_device_by_name(devices, Direction::render, "mic"));
}

TEST(AudioDeviceChoice, WithoutAMicrophoneTheSessionListensOnly) {
  // Covers two ways to be without a microphone: no capture device exists, or some exist but none
  // is the default. In the second, TestMic and USB Mic are listed and still not picked unasked.
  for (const bool no_capture_at_all : {true, false}) {
    FakeAudioScript script = usual_devices();
    if (no_capture_at_all) {
      script.devices = {FakeDevice::speaker("Speakers")};
      // Speakers is now the only device, so its index moves from 1 to 0.
      script.default_render = 0;
    }
    script.default_capture.reset();  // e.g. the default source is a monitor
    FakeAudioBackend fake(script);
    auto shared = session();
    auto streams = open_audio_streams(shared, fake, Clock::now() + 5s);
    ASSERT_TRUE(streams.ok()) << streams.error();
    EXPECT_FALSE(streams.value().has_capture());
    EXPECT_TRUE(shared->listen_only.load());
    EXPECT_EQ(builds(fake), std::vector<std::string>{"build playback Speakers 2ch F32"});
    // The reason is added to the detail text, so the user is told why nobody hears them.
    EXPECT_EQ(shared->connected_detail("Connected"), "Connected (listen-only: no microphone detected)");
  }
  // A named microphone that exists is used even without a default one.
  FakeAudioScript script = usual_devices();
  script.default_capture.reset();
  FakeAudioBackend fake(script);
  auto shared = session(devices_named("USB Mic", std::nullopt));
  ASSERT_TRUE(open_audio_streams(shared, fake, Clock::now() + 5s).ok());
  EXPECT_FALSE(shared->listen_only.load());
}

TEST(AudioDeviceChoice, FailuresAnswerTheirOwnTexts) {
  // The texts of the device layer come through unchanged; only a missing output device gets a
  // wording of its own. Unlike a missing microphone, it makes the opening fail.
  const std::vector<ScriptCase> cases = {
      {"no render device at all",
       [](FakeAudioScript& s) {
         // Only the microphone remains, so the index of the default speaker has to go as well.
         s.devices = {FakeDevice::microphone("TestMic")};
         s.default_render.reset();
       },
       "No output device was found"},
      {"render devices but no default and no name", [](FakeAudioScript& s) { s.default_render.reset(); },
       "No output device was found"},
      {"the connection", [](FakeAudioScript& s) { s.open_error = "Connection refused"; }, "Connection refused"},
      {"the listing", [](FakeAudioScript& s) { s.list_error = "Connection terminated"; }, "Connection terminated"},
      {"the speaker's configurations", [](FakeAudioScript& s) { s.devices[1].configs_error = "No such entity"; },
       "No such entity"},
      {"the microphone's configurations", [](FakeAudioScript& s) { s.devices[0].configs_error = "Access denied"; },
       "Access denied"},
      {"building capture", [](FakeAudioScript& s) { s.capture_build_error = "Invalid argument"; }, "Invalid argument"},
      {"building playback", [](FakeAudioScript& s) { s.playback_build_error = "Too large"; }, "Too large"},
      {"starting capture", [](FakeAudioScript& s) { s.capture_start_error = "Bad state"; }, "Bad state"},
      {"starting playback", [](FakeAudioScript& s) { s.playback_start_error = "Entity killed"; }, "Entity killed"},
  };
  for (const ScriptCase& c : cases) {
    FakeAudioScript script = usual_devices();
    c.change(script);
    EXPECT_EQ(open_error(script), c.expected) << c.what;
  }
}

TEST(AudioDeviceChoice, StreamsBuiltBeforeAFailureAreClosed) {
  FakeAudioScript script = usual_devices();
  // The last step of the opening fails, when both streams are built and capture already runs, so
  // everything has to be undone.
  script.playback_start_error = "Entity killed";
  FakeAudioBackend fake(script);
  ASSERT_FALSE(open_audio_streams(session(), fake, Clock::now() + 5s).ok());
  const std::vector<std::string> events = fake.events();
  // The order here is the reverse of building: playback, capture, host. An engine that stops
  // normally closes capture before playback, as the engine tests below expect.
  const std::vector<std::string> tail(events.end() - 5, events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"start capture", "start playback", "close playback", "close capture",
                                           "close host"}));
}

// ---- the engine thread -----------------------------------------------------

std::vector<std::string> after(const std::vector<std::string>& events, const std::string& first) {
  // If the event never happened the result is empty, so the comparison in the test fails and
  // prints it.
  auto found = std::find(events.begin(), events.end(), first);
  return {found, events.end()};
}

TEST(AudioEngine, StopMessageAndDroppedHandleCloseCaptureThenPlayback) {
  // Declared before the handles, so it outlives each of them; the engine threads belong to this
  // set.
  ThreadSet threads;
  for (const bool drop : {false, true}) {
    auto fake = std::make_shared<FakeAudioBackend>(usual_devices());
    auto handle = start_audio_engine(fake, session(), threads);
    ASSERT_TRUE(handle.ok()) << handle.error();
    EXPECT_TRUE(fake->open_stream(Direction::capture));
    // Waits the full 100 ms, to catch an engine that opens its streams and closes them straight
    // away.
    EXPECT_FALSE(fake->wait_for_event("close capture", 100ms)) << "the streams stay open while the session runs";
    if (drop) {
      { auto gone = std::move(handle); }
    } else {
      handle.value().stop();
      handle.value().stop();  // a second message is lost
    }
    // stop and the end of the handle only give the signal; the engine thread closes the streams in
    // its own time. "close host" is the last event, so once it is there the list is complete.
    ASSERT_TRUE(fake->wait_for_event("close host", 5s));
    EXPECT_EQ(after(fake->events(), "start capture"),
              (std::vector<std::string>{"start capture", "start playback", "close capture", "close playback",
                                        "close host"}));
  }
}

TEST(AudioEngine, TheCaptureStreamFollowsThePaceTheSessionNeeds) {
  ThreadSet threads;
  auto fake = std::make_shared<FakeAudioBackend>(usual_devices());
  auto ptt = std::make_shared<PttFlag>();
  // The test keeps its own pointer to the flag, so storing into it is all it takes to press or
  // release the key. No call to the engine goes with it, and the next question to the stream must
  // already show the new pace.
  auto shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fingerprint", ptt, nullptr);
  auto handle = start_audio_engine(fake, shared, threads);
  ASSERT_TRUE(handle.ok()) << handle.error();
  EXPECT_EQ(fake->capture_pace(), CapturePace::relaxed) << "push-to-talk with the key up";
  ptt->store(true);
  EXPECT_EQ(fake->capture_pace(), CapturePace::prompt);
  ptt->store(false);
  EXPECT_EQ(fake->capture_pace(), CapturePace::relaxed);
  handle.value().stop();
  ASSERT_TRUE(fake->wait_for_event("close host", 5s));
  ptt->store(true);  // reaches no closed stream
}

TEST(AudioEngine, RunsOnANamedThreadAndPassesTheOpeningErrorOn) {
  // The engine thread's name, read from inside a device call.
  struct NameProbe final : AudioBackend {
    explicit NameProbe(std::shared_ptr<AudioBackend> inner) : inner(std::move(inner)) {}
    Result<std::unique_ptr<AudioHost>> open(AudioDeadline deadline) override {
      // Linux limits a thread name to 15 bytes and a closing zero, which is what these 16 bytes
      // hold.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      // Written on the engine thread and read by the test without a lock. That works because
      // start_audio_engine answers with a handle only after open has returned.
      seen = name;
      return inner->open(deadline);
    }
    std::shared_ptr<AudioBackend> inner;
    std::string seen;
  };
  auto probe = std::make_shared<NameProbe>(std::make_shared<FakeAudioBackend>(usual_devices()));
  ThreadSet threads;
  // The handle is a temporary, so this engine is told to stop as soon as the statement ends.
  ASSERT_TRUE(start_audio_engine(probe, session(), threads).ok());
  EXPECT_EQ(probe->seen, "tarnwick-audio-") << "tarnwick-audio-devices, cut to 15 bytes";

  FakeAudioScript script = usual_devices();
  script.capture_start_error = "Device busy";
  auto fake = std::make_shared<FakeAudioBackend>(script);
  const auto start = Clock::now();
  auto failed = start_audio_engine(fake, session(), threads);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Device busy");
  // The engine waits up to 8 seconds for its thread by default. An error must end that wait early.
  EXPECT_LT(seconds_since(start), 2.0) << "an answer is not held back";
}

TEST(AudioEngine, AnOpenThatTakesTooLongAnswersAtTheLimitAndTheLateThreadClosesItsStreams) {
  ThreadSet threads;
  FakeAudioScript script = usual_devices();
  script.build_delay = 4500ms;  // two builds: 9 s in all
  auto fake = std::make_shared<FakeAudioBackend>(script);
  const auto start = Clock::now();
  auto handle = start_audio_engine(fake, session(), threads);
  const double answered = seconds_since(start);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error(), "Audio devices did not start in time");
  // The limit is 8 s and the two builds need 9 s. An answer between 7.9 and 8.9 s therefore came
  // from the limit and not from the thread finishing.
  EXPECT_GE(answered, 7.9);
  EXPECT_LT(answered, 8.9);
  ASSERT_TRUE(fake->wait_for_event("close host", 10s)) << "the late thread must not keep its streams";
  // Closing cannot come before both builds are done at 9 s, so this shows that the thread was
  // still at work when the caller had its answer.
  EXPECT_GE(seconds_since(start), 8.9);
  // The late thread goes through the normal course: it starts both streams, finds nobody waiting
  // and closes them in the usual order.
  EXPECT_EQ(after(fake->events(), "start capture"),
            (std::vector<std::string>{"start capture", "start playback", "close capture", "close playback",
                                      "close host"}));
}

TEST(AudioEngine, AThreadThatEndsWithoutAnswerAnswersTheTimeOutAtOnce) {
  FakeAudioScript script = usual_devices();
  // The listing throws instead of returning an error, so the thread ends without having answered.
  script.list_throws = true;
  auto fake = std::make_shared<FakeAudioBackend>(script);
  LogCapture log("tarnwick::voice::audio");
  // Ends before the log capture: the thread logs its failure.
  ThreadSet threads;
  const auto start = Clock::now();
  auto handle = start_audio_engine(fake, session(), threads);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error(), "Audio devices did not start in time");
  // The caller gets the text of a time-out, but without waiting the 8 seconds for it.
  EXPECT_LT(seconds_since(start), 2.0);
  // The answer and the log line come from different steps of the ending thread, so the line may
  // appear a little after start_audio_engine has returned.
  EXPECT_TRUE(eventually([&] {
    for (const std::string& text : log.texts()) {
      if (text.find("the fake listing failed unexpectedly") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST(AudioEngine, AShortLimitIsKept) {
  ThreadSet threads;
  FakeAudioScript script = usual_devices();
  script.open_delay = 1500ms;
  auto fake = std::make_shared<FakeAudioBackend>(script);
  const auto start = Clock::now();
  // The caller's own limit of 300 ms replaces the default. The device layer needs 1500 ms to open,
  // so an answer within a second can only come from the limit.
  auto handle = start_audio_engine(fake, session(), threads, 300ms);
  EXPECT_EQ(handle.ok() ? "started" : handle.error(), "Audio devices did not start in time");
  EXPECT_LT(seconds_since(start), 1.0);
  // The open that came too late still has to be closed; it ends about 1.2 s after the answer.
  ASSERT_TRUE(fake->wait_for_event("close host", 5s));
}

// The owner of the engine thread ends without a stop message while the
// handle is still held: its end stops the engine and returns only once the
// streams are closed, so nothing the thread uses can go before it.
TEST(AudioEngine, TheEndOfItsThreadSetClosesTheStreamsAndWaitsForThem) {
  auto fake = std::make_shared<FakeAudioBackend>(usual_devices());
  auto threads = std::make_unique<ThreadSet>();
  auto handle = start_audio_engine(fake, session(), *threads);
  ASSERT_TRUE(handle.ok()) << handle.error();
  threads.reset();
  // Read without waiting for an event: if reset returned before the thread was done, the closing
  // events would be missing here.
  EXPECT_EQ(after(fake->events(), "start capture"),
            (std::vector<std::string>{"start capture", "start playback", "close capture", "close playback",
                                      "close host"}));
}

// ---- the stream callbacks --------------------------------------------------

TEST(AudioStreamCallbacks, CaptureBlocksFromTheLayersThreadReachTheCaptureRing) {
  ThreadSet threads;
  struct Case {
    SampleFormat format;
    std::uint16_t channels;
  };
  // One format per case, with one channel for F32 and two for the integer formats, so both the
  // conversion and the mix to mono are covered.
  for (const Case c : {Case{SampleFormat::F32, 1}, Case{SampleFormat::I16, 2}, Case{SampleFormat::U16, 2}}) {
    FakeAudioScript script;
    script.devices = {FakeDevice{Direction::capture, "Mic", {config(c.channels, c.format)}, std::nullopt},
                      FakeDevice::speaker("Speakers")};
    script.default_capture = 0;
    script.default_render = 1;
    auto fake = std::make_shared<FakeAudioBackend>(script);
    // Left 0.5 and right -0.25 (or 0.5 on one channel).
    fake->set_capture_source([](std::span<float> samples, std::uint16_t channels) {
      // Stereo samples are interleaved: even positions are left and odd ones right.
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (channels == 2 && i % 2 == 1) ? -0.25f : 0.5f;
    });
    auto shared = session();
    auto handle = start_audio_engine(fake, shared, threads);
    ASSERT_TRUE(handle.ok()) << handle.error();
    // 4,800 mono samples are 100 ms at 48 kHz. Capture runs on a thread of the device layer, so
    // the test has to wait for them.
    ASSERT_TRUE(eventually([&] { return shared->capture.lock()->size() >= 4'800; }));
    // Keeps the ring locked to the end of this round. It is declared after the handle and so
    // released before the engine is told to stop.
    auto ring = shared->capture.lock();
    std::vector<float> taken(ring->size());
    ring->pop_front(taken);
    // Two channels are averaged: (0.5 - 0.25) / 2 = 0.125. One channel passes as it is.
    const float expected = c.channels == 1 ? 0.5f : 0.125f;
    // The tolerance leaves room for the rounding of 16-bit samples, where one step is about 3e-5.
    for (float x : taken) ASSERT_NEAR(x, expected, 1e-4) << sample_format_name(c.format);
  }
}

TEST(AudioStreamCallbacks, PlaybackMixesTheSessionsSpeakersIntoTheDevicesFormat) {
  ThreadSet threads;
  for (const SampleFormat format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    FakeAudioScript script;
    // No capture device, so the session only listens and playback is tested alone.
    script.devices = {FakeDevice{Direction::render, "Speakers", {config(2, format)}, std::nullopt}};
    script.default_render = 0;
    // With a period of 0 the test pulls each block itself, so exactly one block is mixed: 100
    // frames of two channels, the 200 samples checked below.
    script.block_period = 0ms;
    script.block_frames = 100;
    auto fake = std::make_shared<FakeAudioBackend>(script);
    auto shared = session();
    auto handle = start_audio_engine(fake, shared, threads);
    ASSERT_TRUE(handle.ok()) << handle.error();
    *shared->aliases.lock() = std::make_shared<const AliasMap>(AliasMap{{7, "VC-left"}});
    *shared->proximity.write() = std::make_shared<const ProximityMap>(ProximityMap{{"VC-left", {1.0f, -1.0f}}});
    {
      // The block around this lock matters: the mixing needs the speakers too, so the lock must be
      // free again before pull_playback_block.
      auto speakers = shared->speakers.lock();
      SampleRing queue(speaker_queue_bound);
      // 100 samples are exactly one block. The queue is then empty, which is why the speaker is
      // expected to be gone at the end.
      for (int i = 0; i < 100; ++i) queue.push_dropping_oldest(0.5f);
      speakers->emplace(7, std::move(queue));
    }
    ASSERT_TRUE(fake->pull_playback_block());
    const std::vector<float> written = fake->take_playback();
    ASSERT_EQ(written.size(), 200u);
    // The speaker has gain 1 and stands fully to the left, so the left channel carries 0.5 and the
    // right one nothing. User 7 gets that place through the alias "VC-left"; a break in either map
    // would change the samples.
    for (std::size_t i = 0; i < written.size(); ++i) {
      ASSERT_NEAR(written[i], i % 2 == 0 ? 0.5f : 0.0f, 1e-4) << sample_format_name(format) << " at " << i;
    }
    // The level is that of the loudest sample; an average over both channels would give 0.25.
    EXPECT_FLOAT_EQ(shared->output_level.load(), 0.5f);
    EXPECT_TRUE(shared->speakers.lock()->empty()) << "a speaker whose queue ran empty leaves";
  }
}

TEST(AudioStreamCallbacks, AStreamErrorSetsTheStatusAndTheOtherStreamGoesOn) {
  ThreadSet threads;
  auto fake = std::make_shared<FakeAudioBackend>(usual_devices());
  auto shared = session();
  auto handle = start_audio_engine(fake, shared, threads);
  ASSERT_TRUE(handle.ok()) << handle.error();
  // The fake reports the error before it returns, so the status can be read right after it without
  // waiting.
  ASSERT_TRUE(fake->fail_stream(Direction::render, "Entity killed"));
  EXPECT_EQ(shared->status.lock()->state, "error");
  EXPECT_EQ(shared->status.lock()->detail, "Output error: Entity killed");
  {
    // Empties the ring, so that the samples found below must have arrived after the playback
    // error. The braces free the lock again, or capture could not add any.
    auto ring = shared->capture.lock();
    while (!ring->empty()) ring->pop_front();
  }
  // 960 samples are 20 ms at 48 kHz.
  EXPECT_TRUE(eventually([&] { return shared->capture.lock()->size() >= 960; })) << "capture goes on";
  ASSERT_TRUE(fake->fail_stream(Direction::capture, "Connection terminated"));
  EXPECT_EQ(shared->status.lock()->detail, "Microphone error: Connection terminated");
  ASSERT_TRUE(fake->fail_stream(Direction::render, "again"));
  // The newest error wins, even over one from the other stream.
  EXPECT_EQ(shared->status.lock()->detail, "Output error: again") << "each error replaces the status again";
}

std::size_t count_containing(LogCapture& log, const std::string& needle) {
  std::size_t count = 0;
  // Each log text adds 0 or 1, so a text that contains the needle twice still counts once.
  for (const std::string& text : log.texts()) count += text.find(needle) != std::string::npos;
  return count;
}

TEST(AudioStreamCallbacks, APoisonedLockSilencesItsStreamAndIsLoggedOnce) {
  FakeAudioScript script = usual_devices();
  // No blocks by themselves: the five rounds below decide how often each callback runs, and so how
  // often it could log.
  script.block_period = 0ms;
  // Device 1 is Speakers. With U16, silence is not the number zero, so a buffer merely filled with
  // zero bytes would not pass the check at the end.
  script.devices[1].configs = {config(2, SampleFormat::U16)};
  auto fake = std::make_shared<FakeAudioBackend>(script);
  auto shared = session();
  LogCapture session_log("tarnwick::voice::session");
  LogCapture audio_log("tarnwick::voice::audio");
  // Ends before the log captures: the thread logs as it closes the streams.
  ThreadSet threads;
  auto handle = start_audio_engine(fake, shared, threads);
  ASSERT_TRUE(handle.ok()) << handle.error();
  // Poisoned only now, because the opening has to succeed first.
  test::poison([&] { return shared->capture.lock(); });
  test::poison([&] { return shared->speakers.lock(); });
  for (int i = 0; i < 5; ++i) {
    // Both callbacks must keep answering the device layer after their lock has failed; a stream
    // that stopped would end the test here.
    ASSERT_TRUE(fake->deliver_capture_block());
    ASSERT_TRUE(fake->pull_playback_block());
  }
  // Two logs are involved: the session's names the lock, the audio one says what the stream does
  // from then on. Logging on every block would give 5 instead of 1.
  EXPECT_EQ(count_containing(session_log, "capture lock"), 1u);
  EXPECT_EQ(count_containing(session_log, "speaker lock"), 1u);
  EXPECT_EQ(count_containing(audio_log, "capture stops feeding the session"), 1u);
  EXPECT_EQ(count_containing(audio_log, "playback goes on with silence"), 1u);
  const std::vector<float> written = fake->take_playback();
  // Five blocks of 480 frames with two channels, 4,800 samples: silence is written in full and no
  // block is left out.
  ASSERT_EQ(written.size(), 5u * 480 * 2);
  for (float x : written) ASSERT_NEAR(x, 0.0f, 2e-5) << "U16 silence is 32767";
}

// ---- voice_devices ---------------------------------------------------------

std::string listing(FakeAudioScript script) {
  FakeAudioBackend fake(std::move(script));
  // Calls the listing directly, without the command's executor and time-out, which the last test
  // covers.
  CommandAnswer answer = list_voice_devices(fake, Clock::now() + 2s);
  // The prefix keeps an error apart from the JSON, so both fit one expected string.
  return answer.ok() ? answer.value() : "error: " + answer.error();
}

TEST(VoiceDevices, ListsEachDirectionWithDefaultMarks) {
  // The answer is a pair of lists, microphones first and speakers second, each in the order of the
  // devices. The default mark goes by name and not by device: a second "TestMic" is marked too,
  // and a default without a readable name marks nothing, since there is no name to compare.
  const std::vector<ScriptCase> cases = {
      {"the usual devices", [](FakeAudioScript&) {},
       R"([[{"name":"TestMic","isDefault":true},{"name":"USB Mic","isDefault":false}],)"
       R"([{"name":"Speakers","isDefault":true},{"name":"Headset","isDefault":false}]])"},
      {"two devices named like the default are both marked",
       [](FakeAudioScript& s) { s.devices.push_back(FakeDevice::microphone("TestMic")); },
       R"([[{"name":"TestMic","isDefault":true},{"name":"USB Mic","isDefault":false},)"
       R"({"name":"TestMic","isDefault":true}],)"
       R"([{"name":"Speakers","isDefault":true},{"name":"Headset","isDefault":false}]])"},
      {"unreadable names are left out",
       [](FakeAudioScript& s) {
         // Devices 2 and 3 are Headset and USB Mic, one of each direction, so both lists lose an
         // entry.
         s.devices[2].name.reset();
         s.devices[3].name.reset();
       },
       R"([[{"name":"TestMic","isDefault":true}],[{"name":"Speakers","isDefault":true}]])"},
      {"no defaults",
       [](FakeAudioScript& s) {
         s.default_capture.reset();
         s.default_render.reset();
       },
       R"([[{"name":"TestMic","isDefault":false},{"name":"USB Mic","isDefault":false}],)"
       R"([{"name":"Speakers","isDefault":false},{"name":"Headset","isDefault":false}]])"},
      {"a default whose name cannot be read marks nothing",
       [](FakeAudioScript& s) {
         // Device 1 is the default speaker. It drops out of the list itself, and Headset must not
         // take over its mark.
         s.devices[1].name.reset();
       },
       R"([[{"name":"TestMic","isDefault":true},{"name":"USB Mic","isDefault":false}],)"
       R"([{"name":"Headset","isDefault":false}]])"},
      {"no devices at all",
       [](FakeAudioScript& s) {
         s.devices.clear();
         // The defaults are indexes, so they cannot stay when the list is empty.
         s.default_capture.reset();
         s.default_render.reset();
       },
       "[[],[]]"},
      {"a listing failure", [](FakeAudioScript& s) { s.list_error = "Connection terminated"; },
       "error: Connection terminated"},
      {"a connection failure", [](FakeAudioScript& s) { s.open_error = "Connection refused"; },
       "error: Connection refused"},
  };
  for (const ScriptCase& c : cases) {
    FakeAudioScript script = usual_devices();
    c.change(script);
    EXPECT_EQ(listing(script), c.expected) << c.what;
  }
}

// A tick every 20 ms on the same executor, counted while the command waits.
asio::awaitable<void> tick(asio::steady_timer* timer, int* ticks, const bool* done) {
  // Ends at the first tick after done is set; otherwise io.run in the test would never run out of
  // work. Plain variables suffice because everything here runs on the one thread of that context.
  while (!*done) {
    timer->expires_after(20ms);
    co_await timer->async_wait(asio::use_awaitable);
    ++*ticks;
  }
}

TEST(VoiceDevices, TheCommandGivesASlowSoundSystemTwoSecondsWithoutHoldingItsExecutor) {
  struct Case {
    std::chrono::milliseconds list_delay;
    bool answered_late;
  };
  // Two listings of 1.5 s each: the answer is due before the second ends.
  for (const Case c : {Case{1500ms, true}, Case{0ms, false}}) {
    FakeAudioScript script = usual_devices();
    // The delay applies to each listing, so 1500 ms makes 3 s in all against a limit of 2 s.
    script.list_delay = c.list_delay;
    auto fake = std::make_shared<FakeAudioBackend>(script);
    auto manager = std::make_shared<VoiceManager>(VoiceManagerOptions{.audio_backend = fake});
    asio::io_context io;  // one thread: a blocked executor would stop the ticks
    std::optional<CommandAnswer> answer;
    Clock::duration took{};
    bool done = false;
    int ticks = 0;
    asio::steady_timer timer(io);
    const auto start = Clock::now();
    asio::co_spawn(io, voice_devices(manager), [&](std::exception_ptr, CommandAnswer result) {
      // Taken in the handler, since io.run returns later than the answer when the listing is slow.
      took = Clock::now() - start;
      answer = std::move(result);
      done = true;
    });
    // The coroutine works with pointers to these locals. They stay valid because io.run returns
    // only after it has ended.
    asio::co_spawn(io, tick(&timer, &ticks, &done), [](std::exception_ptr) {});
    io.run();  // returns once the listing thread has let go too
    ASSERT_TRUE(answer);
    const double seconds = std::chrono::duration<double>(took).count();
    if (c.answered_late) {
      EXPECT_EQ(answer->ok() ? answer->value() : answer->error(), "Audio devices did not answer in time");
      // Around the limit of 2 s, and below the 3 s that both listings would need.
      EXPECT_GE(seconds, 1.9);
      EXPECT_LT(seconds, 2.9);
      // About 100 ticks of 20 ms fit into 2 s. Asking for 40 leaves room for a busy machine, while
      // an executor blocked by the listing would give hardly any.
      EXPECT_GE(ticks, 40) << "the executor kept serving other tasks";
    } else {
      ASSERT_TRUE(answer->ok()) << answer->error();
      // The first twelve characters reach into the name of the first microphone, which shows that
      // a real list came back; the exact contents are tested above.
      EXPECT_EQ(answer->value().substr(0, 12), R"([[{"name":"T)");
      EXPECT_LT(seconds, 1.5);
    }
  }
}

}  // namespace
}  // namespace voice
