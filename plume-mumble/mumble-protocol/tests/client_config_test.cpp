#include "mumble_protocol/client_config.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace mumble_protocol {
namespace {

TEST(ClientConfig, Defaults) {
    const ClientConfig config;
    EXPECT_EQ(config.tcp.host, "localhost");
    EXPECT_EQ(config.tcp.port, 64738);
    EXPECT_FALSE(config.tcp.client_cert_pem.has_value());
    EXPECT_FALSE(config.tcp.client_key_pem.has_value());
    EXPECT_FALSE(config.tcp.pinned_server_cert_sha256.has_value());
    EXPECT_TRUE(config.tcp.extra_trusted_ca_pems.empty());
    EXPECT_EQ(config.udp.host, "localhost");
    EXPECT_EQ(config.udp.port, 64738);
    EXPECT_EQ(config.ping_interval, std::chrono::seconds(15));
    EXPECT_EQ(config.ping_interval.count() % 1'000'000'000, 0);
    EXPECT_EQ(config.client_version, (ClientVersion{1, 6, 0}));
    EXPECT_FALSE(config.force_tcp);
}

TEST(ClientConfig, HostTextsAreSeparateCopies) {
    ClientConfig config;
    config.tcp.host = "voice.example.org";
    EXPECT_EQ(config.udp.host, "localhost");
}

TEST(ClientVersion, BothWireForms) {
    constexpr ClientVersion v{1, 6, 0};
    static_assert(v.legacy_form() == 0x010600);
    EXPECT_EQ(v.legacy_form(), 0x010600u);
    EXPECT_EQ(v.wide_form(), 0x0001'0006'0000'0000ull);
    constexpr ClientVersion odd{0xffff, 0x12, 0x34};
    EXPECT_EQ(odd.legacy_form(), 0xffff1234u);
    EXPECT_EQ(odd.wide_form(), 0xffff'0012'0034'0000ull);
}

}  // namespace
}  // namespace mumble_protocol
