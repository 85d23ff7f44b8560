/*
 * Drives the transmit gate one frame at a time, without encoder, timer or threads, and checks the
 * action it gives for each mode. The helpers build settings and samples; run hands each frame to
 * step and calls sent after a send, which is how the gate learns that a talk is under way. That
 * state lives in the gate from frame to frame, so independent runs need a gate of their own. step
 * also works on the samples it is given: it applies the input volume in place and measures the
 * level afterwards.
 */
#include "voice/transmit/transmit_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voice {
namespace {

using Action = FrameStep::Action;

// A frame whose samples alternate between +level and -level: its rms is
// exactly `level` whenever level² is exact in float.
std::vector<float> frame_at(float level) {
  std::vector<float> frame(transmit_frame_samples);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = i % 2 ? -level : level;
  return frame;
}

// At the default volume of 1 the samples stay as frame_at made them, so a frame's level can be
// compared directly with the threshold.
VoiceSettings settings_for(std::string mode, float threshold = 0.035f, float volume = 1.0f) {
  VoiceSettings settings;
  settings.mode = std::move(mode);
  settings.activation_threshold = threshold;
  settings.input_volume = volume;
  return settings;
}

struct Frame {
  float level;
  bool ptt;
};

// The actions for a run of frames, with every frame that is to be sent
// reported as sent.
std::vector<Action> run(TransmitGate& gate, const VoiceSettings& settings, const std::vector<Frame>& frames) {
  std::vector<Action> actions;
  for (const Frame& f : frames) {
    std::vector<float> samples = frame_at(f.level);
    const FrameStep step = gate.step(samples, settings, f.ptt);
    // This has to come before the next step: without it the gate knows of no talk and would answer
    // none where end_talk is expected.
    if (step.action == Action::send) gate.sent();
    actions.push_back(step.action);
  }
  return actions;
}

// Levels are set against the flag on purpose: push-to-talk sends silence while the flag is on and
// drops 0.5 once it is off, and voice activation ignores a set flag. The first frame after a
// release gives end_talk, the next none.
TEST(TransmitGate, ModesAndTheirTalkEnds) {
  const Action S = Action::send, E = Action::end_talk, N = Action::none;
  const struct {
    std::string name;
    VoiceSettings settings;
    std::vector<Frame> frames;
    std::vector<Action> actions;
  } cases[] = {
      {"push-to-talk follows the flag, its release ends the talk",
       settings_for("push_to_talk"),
       {{0.0f, true}, {0.0f, true}, {0.5f, false}, {0.5f, false}, {0.0f, true}},
       {S, S, E, N, S}},
      {"any other mode text is push-to-talk",
       settings_for("Open_Mic"),
       {{0.5f, false}, {0.5f, true}, {0.5f, false}},
       {N, S, E}},
      {"open microphone never ends a talk",
       settings_for("open_mic"),
       {{0.0f, false}, {0.0f, false}, {0.9f, true}, {0.0f, false}},
       {S, S, S, S}},
      {"voice activation: rms exactly at the threshold sends",
       settings_for("voice_activation", 0.25f),
       {{0.25f, false}},
       {S}},
      {"voice activation: below the threshold and nothing before stays quiet",
       settings_for("voice_activation", 0.25f),
       {{0.125f, false}, {0.0f, true}},
       {N, N}},
  };
  for (const auto& c : cases) {
    TransmitGate gate;
    EXPECT_EQ(run(gate, c.settings, c.frames), c.actions) << c.name;
  }
}

// The loud frame (0.05 against the default threshold 0.035) and 12 quiet ones are sent, indexes 0
// to 12; the 13th quiet frame ends the talk and the 14th gives none.
TEST(TransmitGate, VoiceActivationHangsOverTwelveFrames) {
  TransmitGate gate;
  std::vector<Frame> frames{{0.05f, false}};
  for (int i = 0; i < 13; ++i) frames.push_back({0.0f, false});
  frames.push_back({0.0f, false});
  const std::vector<Action> actions = run(gate, settings_for("voice_activation"), frames);
  ASSERT_EQ(actions.size(), 15u);
  EXPECT_EQ(std::count(actions.begin(), actions.begin() + 13, Action::send), 13);
  EXPECT_EQ(actions[13], Action::end_talk);
  EXPECT_EQ(actions[14], Action::none);

  // A loud frame during the hang-over starts it afresh.
  TransmitGate again;
  // 1 + 6 + 1 + 12 = 20 frames, all sent. Had the second loud frame not restarted the count, only
  // 6 of the last 12 quiet frames would still go out.
  std::vector<Frame> renewed{{0.05f, false}};
  for (int i = 0; i < 6; ++i) renewed.push_back({0.0f, false});
  renewed.push_back({0.05f, false});
  for (int i = 0; i < 12; ++i) renewed.push_back({0.0f, false});
  const std::vector<Action> kept = run(again, settings_for("voice_activation"), renewed);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), Action::send), static_cast<long>(kept.size()));
}

TEST(TransmitGate, AFrameThatWasNotSentStartsNoTalk) {
  TransmitGate gate;
  std::vector<float> frame = frame_at(0.5f);
  EXPECT_EQ(gate.step(frame, settings_for("open_mic"), false).action, Action::send);
  // The encoder failed: not reported as sent, so no talk has to end.
  EXPECT_EQ(gate.step(frame, settings_for("push_to_talk"), false).action, Action::none);
  EXPECT_FALSE(gate.transmitting());
}

// 0.7 at volume 2 would be 1.4 and is cut to 1. An rms of 1 shows that the level is taken after
// both steps: before them it would be 0.7.
TEST(TransmitGate, InputVolumeClampsAndTheLevelIsMeasuredAfterIt) {
  TransmitGate gate;
  std::vector<float> frame(transmit_frame_samples, 0.7f);
  FrameStep step = gate.step(frame, settings_for("push_to_talk", 0.035f, 2.0f), false);
  EXPECT_EQ(frame.front(), 1.0f);
  EXPECT_EQ(step.rms, 1.0f);
  EXPECT_EQ(step.action, Action::none);

  // -0.75 * 0.5 = -0.375 is exact in float, so the comparisons need no tolerance.
  std::vector<float> negative(transmit_frame_samples, -0.75f);
  step = gate.step(negative, settings_for("push_to_talk", 0.035f, 0.5f), false);
  EXPECT_EQ(negative.front(), -0.375f);
  EXPECT_EQ(step.rms, 0.375f);

  std::vector<float> silence(transmit_frame_samples, 0.0f);
  EXPECT_EQ(gate.step(silence, settings_for("open_mic"), false).rms, 0.0f);
}

}  // namespace
}  // namespace voice
