#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mumble_protocol {

// The control connection: where it goes and how TLS is set up. The server is
// always verified; there is no mode that accepts any certificate.
struct TcpConfig {
    std::string host = "localhost";
    std::uint16_t port = 64738;
    // PEM text of the client certificate chain and of its private key.
    std::optional<std::string> client_cert_pem;
    std::optional<std::string> client_key_pem;
    // When set, the server is accepted exactly when the SHA-256 of its leaf
    // certificate (DER) equals this, whatever its chain and name.
    std::optional<std::array<std::uint8_t, 32>> pinned_server_cert_sha256;
    // PEM texts of CA certificates trusted besides the system's roots.
    std::vector<std::string> extra_trusted_ca_pems;
};

// Where voice datagrams are sent.
struct UdpConfig {
    std::string host = "localhost";
    std::uint16_t port = 64738;
};

struct ClientVersion {
    std::uint16_t major = 1;
    std::uint16_t minor = 6;
    std::uint16_t patch = 0;

    // The older 32-bit form: major << 16 | minor << 8 | patch.
    constexpr std::uint32_t legacy_form() const {
        return std::uint32_t{major} << 16 | std::uint32_t{minor} << 8 | patch;
    }
    // The 64-bit form: major << 48 | minor << 32 | patch << 16.
    constexpr std::uint64_t wide_form() const {
        return std::uint64_t{major} << 48 | std::uint64_t{minor} << 32 |
               std::uint64_t{patch} << 16;
    }
    friend bool operator==(const ClientVersion&, const ClientVersion&) = default;
};

// Where and how the client connects; a default-constructed value holds the
// defaults.
struct ClientConfig {
    TcpConfig tcp;
    UdpConfig udp;
    std::chrono::nanoseconds ping_interval = std::chrono::seconds(15);
    ClientVersion client_version;
    // Voice travels only inside the control connection.
    bool force_tcp = false;
};

}  // namespace mumble_protocol
