#pragma once

// The raw OCB2-AES128 mode: an explicit nonce and the full 16-byte tag. The
// crypt state builds the voice datagrams on it; tests check it against the
// published vectors.

#include <cstdint>
#include <span>

#include "mumble_protocol/transport/ocb2.hpp"

namespace mumble_protocol::ocb2 {

// The countermeasure against the published OCB2 forgery (a two-block query
// whose first block is the length block turns into a valid one-block
// ciphertext). Sealing flips the low bit of a second-to-last block whose
// first 15 bytes are zero, so such a query never reaches the cipher;
// opening refuses a last block whose first 15 bytes equal its offset.
enum class ForgeryGuard { off, on };

enum class OpenOutcome {
    opened,         // the tag is computed; the caller compares it
    forgery_shape,  // refused by the guard
    cipher_failed,  // OpenSSL failed
};

// `ciphertext` has room for plaintext.size() bytes and does not overlap the
// plaintext. False when OpenSSL failed.
bool seal(Aes128& aes, const Block& nonce, std::span<const std::uint8_t> plaintext,
          std::uint8_t* ciphertext, Block& tag, ForgeryGuard guard);

// `plaintext` has room for ciphertext.size() bytes and does not overlap the
// ciphertext.
OpenOutcome open(Aes128& aes, const Block& nonce, std::span<const std::uint8_t> ciphertext,
                 std::uint8_t* plaintext, Block& tag, ForgeryGuard guard);

}  // namespace mumble_protocol::ocb2
