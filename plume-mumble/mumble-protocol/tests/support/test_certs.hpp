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
    PemPair server;  // for DNS name "localhost" only, signed by `ca`
};

// EC P-256 keys throughout.
TestPki make_test_pki();
PemPair make_self_signed(const std::string& common_name);

std::array<std::uint8_t, 32> sha256_of(const std::vector<std::uint8_t>& bytes);
std::string sha1_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace mumble_protocol::test
