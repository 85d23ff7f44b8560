#pragma once

// Certificates made by the tests with OpenSSL: a test CA, a server
// certificate it signs, and self-signed client certificates.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mumble_protocol::test {

struct PemPair {
    std::string cert_pem;
    std::string key_pem;
    std::vector<std::uint8_t> cert_der;
};

struct TestPki {
    PemPair ca;
    PemPair server;  // for "localhost" (and 127.0.0.1, unless asked not to), signed by `ca`
};

// Which names the server certificate carries.
enum class ServerNames { localhost_and_loopback, localhost_only };

// EC P-256 keys throughout.
TestPki make_test_pki(ServerNames names = ServerNames::localhost_and_loopback);
// A server certificate signed by an existing CA (its certificate and key as
// PEM; the DER is filled in); throws when they cannot be read.
TestPki make_test_pki(const PemPair& ca);
PemPair make_self_signed(const std::string& common_name);

std::array<std::uint8_t, 32> sha256_of(const std::vector<std::uint8_t>& bytes);
std::string sha1_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace mumble_protocol::test
