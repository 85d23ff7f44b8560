#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mumble_protocol/result.hpp"

struct evp_cipher_ctx_st;

namespace mumble_protocol {

namespace ocb2 {

inline constexpr std::size_t block_size = 16;
using Block = std::array<std::uint8_t, block_size>;

// AES-128 in both directions, keyed once per key. Blocks go through OpenSSL's
// EVP interface, so the processor's AES instructions are used where present.
class Aes128 {
public:
    // Keyed with sixteen zero bytes.
    Aes128();
    Aes128(Aes128&&) noexcept = default;
    Aes128& operator=(Aes128&&) noexcept = default;

    // False when OpenSSL could not set the key up; the old key is then gone.
    bool set_key(std::span<const std::uint8_t, block_size> key);

    // Whole blocks from `in` to `out` (`in` == `out` is allowed). False when
    // OpenSSL failed.
    bool encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
    bool decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);

private:
    struct ContextDeleter {
        void operator()(evp_cipher_ctx_st* context) const;
    };
    using Context = std::unique_ptr<evp_cipher_ctx_st, ContextDeleter>;

    Context encrypt_;
    Context decrypt_;
    bool keyed_ = false;
};

}  // namespace ocb2

// The receive-side counters reported to the server in the control ping.
struct CryptStats {
    std::uint32_t good = 0;
    std::uint32_t late = 0;
    std::uint32_t lost = 0;
    std::uint32_t resync = 0;
    friend bool operator==(const CryptStats&, const CryptStats&) = default;
};

// Seals and opens the voice datagrams of the UDP channel with OCB2-AES128.
// A datagram is: byte 0 of the sender's nonce, three tag bytes, the
// ciphertext. Each instance belongs to one task.
class CryptState {
public:
    CryptState();

    // Key and starting nonces from the server's CryptSetup (key, client
    // nonce, server nonce).
    Result<void> set_key(std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> encrypt_nonce,
                         std::span<const std::uint8_t> decrypt_nonce);
    // A resynchronisation from the server; anything but 16 bytes is ignored.
    void set_decrypt_nonce(std::span<const std::uint8_t> nonce);

    Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plaintext);
    Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> datagram);

    const CryptStats& stats() const { return stats_; }
    std::uint32_t good() const { return stats_.good; }
    std::uint32_t late() const { return stats_.late; }
    std::uint32_t lost() const { return stats_.lost; }
    std::uint32_t resync() const { return stats_.resync; }

    const ocb2::Block& encrypt_nonce() const { return encrypt_nonce_; }
    const ocb2::Block& decrypt_nonce() const { return decrypt_nonce_; }

private:
    // Where a received nonce byte lies relative to the newest accepted one.
    struct NonceStep {
        bool late = false;
        std::int32_t lost = 0;
    };
    Result<NonceStep> advance_decrypt_nonce(std::uint8_t received);
    void count_success(const NonceStep& step);

    ocb2::Aes128 cipher_;
    ocb2::Block key_{};
    ocb2::Block encrypt_nonce_{};
    ocb2::Block decrypt_nonce_{};
    std::array<std::uint8_t, 256> decrypt_history_{};
    CryptStats stats_;
    bool initialised_ = false;
};

}  // namespace mumble_protocol
