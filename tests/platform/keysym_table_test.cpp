#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <vector>

#include "platform/x11_key_state.h"

namespace platform {
namespace {

std::vector<unsigned long> keysyms(VirtualKey key) {
  const auto span = keysyms_for_virtual_key(key);
  return {span.begin(), span.end()};
}

TEST(VirtualKeyMapping, NamesTheMatchingXKeys) {
  struct Case {
    VirtualKey key;
    std::vector<unsigned long> expected;
  };
  const Case cases[] = {
      {17, {XK_Control_L, XK_Control_R}},
      {16, {XK_Shift_L, XK_Shift_R}},
      {18, {XK_Alt_L, XK_Alt_R}},
      {91, {XK_Super_L}},
      {9, {XK_Tab}},
      {32, {XK_space}},
      {13, {XK_Return, XK_KP_Enter}},
      {27, {XK_Escape}},
      {8, {XK_BackSpace}},
      {20, {XK_Caps_Lock}},
      {33, {XK_Prior}},
      {34, {XK_Next}},
      {35, {XK_End}},
      {36, {XK_Home}},
      {37, {XK_Left}},
      {38, {XK_Up}},
      {39, {XK_Right}},
      {40, {XK_Down}},
      {45, {XK_Insert}},
      {46, {XK_Delete}},
      {'A', {XK_a}},
      {'V', {XK_v}},
      {'Z', {XK_z}},
      {'0', {XK_0}},
      {'5', {XK_5}},
      {96, {XK_KP_0}},
      {97, {XK_KP_1}},
      {111, {XK_KP_Divide}},
      {112, {XK_F1}},
      {135, {XK_F24}},
      // Codes with no key on a keyboard never count as pressed.
      {0, {}},
      {1, {}},
      {59, {}},
      {136, {}},
      {-1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keysyms(c.key), c.expected) << c.key;
}

}  // namespace
}  // namespace platform
