/*
 * Pins the exact texts ProtocolError gives, how its kind is queried, and the success and error
 * states of Result. A table pairs error values with the display and debug strings expected of
 * them, and one loop compares both forms. The other tests build single errors or results and check
 * that the right kind or state answers and the wrong one does not. The tests share no state, so
 * their order does not matter.
 */
#include "mumble_protocol/protocol_error.hpp"
#include "mumble_protocol/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace mumble_protocol {
namespace {

struct ErrorTextCase {
    ProtocolError error;
    std::string display;
    std::string debug;
};

TEST(ProtocolError, DisplaysAndDebugFormsOfEveryVariant) {
    // The message wording belongs to the platform, so the expected strings are built from this
    // same error_code instead of being spelled out.
    const std::error_code refused = std::make_error_code(std::errc::connection_refused);
    // Debug text quotes and escapes its string, so Wrong "password" gains backslashes there but
    // not in the display form. Decode joins each message and field pair with a dot and the pairs
    // with commas; with no pairs the " in ..." part disappears.
    const std::vector<ErrorTextCase> cases = {
        {ProtocolError::Io{refused}, "IO error: " + refused.message(),
         "Io(generic:" + std::to_string(refused.value()) + " \"" + refused.message() + "\")"},
        {ProtocolError::Tls{"certificate verify failed"}, "TLS error: certificate verify failed",
         "Tls(\"certificate verify failed\")"},
        {ProtocolError::Decode{{"invalid string value", {{"Target", "group"}, {"VoiceTarget", "targets"}}}},
         "Protobuf decode error: invalid string value in Target.group, VoiceTarget.targets",
         "Decode(\"invalid string value in Target.group, VoiceTarget.targets\")"},
        {ProtocolError::Decode{{"invalid key value", {}}}, "Protobuf decode error: invalid key value",
         "Decode(\"invalid key value\")"},
        {ProtocolError::Encode{{12, 3}},
         "Protobuf encode error: buffer too small: 12 bytes required, 3 bytes remaining",
         "Encode(required: 12, remaining: 3)"},
        {ProtocolError::UnknownMessageType{999}, "Unknown message type: 999", "UnknownMessageType(999)"},
        {ProtocolError::Rejected{"Wrong \"password\""}, "Connection rejected: Wrong \"password\"",
         "Rejected(\"Wrong \\\"password\\\"\")"},
        {ProtocolError::ConnectionClosed{}, "Connection closed", "ConnectionClosed"},
        {ProtocolError::QueueClosed{}, "Work queue closed", "QueueClosed"},
        {ProtocolError::InvalidState{"payload too large: 8388609 bytes"},
         "Invalid state: payload too large: 8388609 bytes",
         "InvalidState(\"payload too large: 8388609 bytes\")"},
        {ProtocolError::NotEnoughSamples{}, "Not enough samples", "NotEnoughSamples"},
        {ProtocolError::OpusCodec{"invalid argument"}, "Opus codec error: invalid argument",
         "OpusCodec(\"invalid argument\")"},
        {ProtocolError::Other{"no usable address"}, "no usable address", "Other(\"no usable address\")"},
    };
    for (const ErrorTextCase& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(ProtocolError, KindIsQueryable) {
    const ProtocolError error = ProtocolError::UnknownMessageType{27};
    EXPECT_TRUE(error.is<ProtocolError::UnknownMessageType>());
    EXPECT_FALSE(error.is<ProtocolError::Other>());
    // ASSERT stops the test here on null, because the next line dereferences the pointer.
    ASSERT_NE(error.get_if<ProtocolError::UnknownMessageType>(), nullptr);
    EXPECT_EQ(error.get_if<ProtocolError::UnknownMessageType>()->type_id, 27);
    // Asking for a kind the error does not hold gives null, not an exception.
    EXPECT_EQ(error.get_if<ProtocolError::Decode>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
    Result<std::string> good = std::string("voice");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, "voice");
    EXPECT_EQ(good->size(), 5u);

    Result<std::string> bad = ProtocolError{ProtocolError::QueueClosed{}};
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Work queue closed");

    // With no value to carry, a default-constructed Result<void> already means success.
    Result<void> done;
    EXPECT_TRUE(done.ok());
    Result<void> failed = ProtocolError{ProtocolError::ConnectionClosed{}};
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is<ProtocolError::ConnectionClosed>());
}

}  // namespace
}  // namespace mumble_protocol
