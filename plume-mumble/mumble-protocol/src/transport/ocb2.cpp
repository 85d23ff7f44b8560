/*
 * Seals and opens datagrams with AES-128 in OCB2 mode and tracks the nonces of both directions.
 * CryptState::encrypt steps its nonce, calls seal and puts a 4-byte header in front of the
 * ciphertext: the low nonce byte and the first three tag bytes. CryptState::decrypt rebuilds the
 * full nonce from that one byte, calls open, compares the tag and only then records the nonce as
 * used. Both modes run on the block cipher in Aes128, which does nothing until set_key has
 * succeeded. A received nonce is tried in place, so a failed datagram has to put the old one back.
 */
#include "transport/ocb2.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace mumble_protocol {
namespace ocb2 {
namespace {

// Blocks are handled as two 64-bit words; the byte order of the words is
// the block's (memcpy in and out), so xor needs no swapping.
struct Words {
    std::uint64_t first;
    std::uint64_t second;
};

// Copies with memcpy because the bytes may lie at any alignment: the payload of a datagram, for
// one, starts 4 bytes into its vector.
Words load(const std::uint8_t* bytes) {
    Words words;
    std::memcpy(&words.first, bytes, 8);
    std::memcpy(&words.second, bytes + 8, 8);
    return words;
}

void store(const Words& words, std::uint8_t* bytes) {
    std::memcpy(bytes, &words.first, 8);
    std::memcpy(bytes + 8, &words.second, 8);
}

// Multiplication by x in GF(2^128): the block read as one big-endian number,
// shifted left by one, reduced by x^128 = x^7 + x^2 + x + 1.
void times_two(Block& block) {
    Words words = load(block.data());
    std::uint64_t high = __builtin_bswap64(words.first);
    std::uint64_t low = __builtin_bswap64(words.second);
    // The bit that falls out at the top comes back as 0x87, the low terms of the polynomial. For a
    // block holding only the top bit (0x80, then zeros), high becomes 0 and low becomes 0x87, so
    // the result is fifteen zero bytes and 0x87.
    const std::uint64_t reduce = (high >> 63) * 0x87;
    high = high << 1 | low >> 63;
    low = low << 1 ^ reduce;
    store({__builtin_bswap64(high), __builtin_bswap64(low)}, block.data());
}

void xor_into(std::uint8_t* target, const std::uint8_t* source) {
    const Words a = load(target);
    const Words b = load(source);
    store({a.first ^ b.first, a.second ^ b.second}, target);
}

bool first_fifteen_zero(const std::uint8_t* block) {
    std::uint8_t any = 0;
    // Stops one short of the block size, so byte 15 does not count; that is where a length block
    // keeps its bits.
    for (std::size_t i = 0; i + 1 < block_size; ++i) any |= block[i];
    return any == 0;
}

// The length block of a last block of `bytes` bytes: its bit length in byte 15.
Block length_block(std::size_t bytes) {
    Block block{};
    // The last block holds at most 16 bytes, and 16 * 8 = 128 still fits in one byte. An empty
    // last block gives 0.
    block[block_size - 1] = static_cast<std::uint8_t>(bytes * 8);
    return block;
}

// Blocks handled before the last one: while more than 16 bytes remain.
std::size_t full_block_count(std::size_t length) {
    // A length that is a multiple of 16 keeps its final whole block as the last one: 16 gives 0,
    // 17 and 32 give 1, 33 gives 2. Zero is tested first because length - 1 would wrap around.
    return length == 0 ? 0 : (length - 1) / block_size;
}

// XORs the successive offsets 2·delta, 4·delta, ... into `blocks` blocks and
// returns the offset of the last of them (delta itself for none).
Block apply_offsets(Block delta, std::uint8_t* data, std::size_t blocks) {
    // `delta` is a copy, so the caller's offset only moves when it stores the result. That lets
    // seal and open run the same sequence twice, before and after the cipher.
    for (std::size_t i = 0; i < blocks; ++i) {
        times_two(delta);
        xor_into(data + i * block_size, delta.data());
    }
    return delta;
}

// The tag is E(checksum xor 3·delta), with 3·delta formed as 2·delta xor delta. `checksum` is
// passed by value and serves as scratch space; `delta` must already be the offset of the last
// block.
bool compute_tag(Aes128& aes, const Block& delta, Block checksum, Block& tag) {
    Block doubled = delta;
    times_two(doubled);
    xor_into(checksum.data(), doubled.data());
    xor_into(checksum.data(), delta.data());
    return aes.encrypt(checksum.data(), tag.data(), 1);
}

}  // namespace

void Aes128::ContextDeleter::operator()(evp_cipher_ctx_st* context) const {
    EVP_CIPHER_CTX_free(context);
}

Aes128::Aes128() : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    const Block zero{};
    set_key(zero);
}

// Keys both directions, stopping at the first step that fails; `keyed_` then stays false and
// encrypt and decrypt refuse to run. Padding must be off: with it on, EVP holds back the final
// block when decrypting, and run_blocks would see fewer bytes written than it passed in.
bool Aes128::set_key(std::span<const std::uint8_t, block_size> key) {
    keyed_ = encrypt_ && decrypt_ &&
             EVP_EncryptInit_ex(encrypt_.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(encrypt_.get(), 0) == 1 &&
             EVP_DecryptInit_ex(decrypt_.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(decrypt_.get(), 0) == 1;
    return keyed_;
}

namespace {

// EVP takes an int length: long inputs go through in slices.
constexpr std::size_t blocks_per_call = std::size_t{1} << 20;

template <typename Update>
bool run_blocks(Update update, evp_cipher_ctx_st* context, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks) {
    // `in` and `out` may be the same buffer, as seal and open use it. Zero blocks succeed without
    // a call, and a short write counts as a failure just like an EVP error.
    for (std::size_t done = 0; done < blocks;) {
        const std::size_t slice = std::min(blocks - done, blocks_per_call);
        const int length = static_cast<int>(slice * block_size);
        int written = 0;
        if (update(context, out + done * block_size, &written, in + done * block_size, length) != 1 ||
            written != length) {
            return false;
        }
        done += slice;
    }
    return true;
}

}  // namespace

bool Aes128::encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
    return keyed_ && run_blocks(EVP_EncryptUpdate, encrypt_.get(), in, out, blocks);
}

bool Aes128::decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
    return keyed_ && run_blocks(EVP_DecryptUpdate, decrypt_.get(), in, out, blocks);
}

bool seal(Aes128& aes, const Block& nonce, std::span<const std::uint8_t> plaintext,
          std::uint8_t* ciphertext, Block& tag, ForgeryGuard guard) {
    Block delta;
    if (!aes.encrypt(nonce.data(), delta.data(), 1)) return false;

    // The full blocks go through the cipher in one call: P xor offset, then
    // E, then xor the same offset again.
    const std::size_t full = full_block_count(plaintext.size());
    Block checksum{};
    // The work is done in place on this copy, so the caller's plaintext stays unchanged even when
    // the guard flips a bit. An empty or one-block message has nothing to copy.
    if (full > 0) std::memcpy(ciphertext, plaintext.data(), full * block_size);
    for (std::size_t i = 0; i < full; ++i) {
        std::uint8_t* block = ciphertext + i * block_size;
        // The flip comes before the checksum, so the tag covers the altered block and still
        // verifies. The receiver gets the plaintext with that one bit changed.
        if (guard == ForgeryGuard::on && i + 1 == full && first_fifteen_zero(block)) block[0] ^= 1;
        xor_into(checksum.data(), block);
    }
    // The result is dropped on purpose: the second pass below must start from the same delta to
    // xor in the same offsets again.
    apply_offsets(delta, ciphertext, full);
    if (full > 0 && !aes.encrypt(ciphertext, ciphertext, full)) return false;
    delta = apply_offsets(delta, ciphertext, full);

    // The last block has its own offset, one doubling past the final full block.
    times_two(delta);
    // Between 1 and 16, or 0 for an empty message. For 20 bytes of plaintext, full is 1 and this
    // is 4.
    const std::size_t last_length = plaintext.size() - full * block_size;
    Block pad = length_block(last_length);
    xor_into(pad.data(), delta.data());
    if (!aes.encrypt(pad.data(), pad.data(), 1)) return false;
    const std::uint8_t* last_plain = plaintext.data() + full * block_size;
    std::uint8_t* last_cipher = ciphertext + full * block_size;
    for (std::size_t i = 0; i < block_size; ++i) {
        if (i < last_length) {
            last_cipher[i] = last_plain[i] ^ pad[i];
            checksum[i] ^= last_plain[i];
        } else {
            // The checksum takes the last plaintext filled up to 16 bytes with pad bytes. With a
            // last length of 4, bytes 4 to 15 come from the pad; open must arrive at the same
            // block.
            checksum[i] ^= pad[i];
        }
    }
    return compute_tag(aes, delta, checksum, tag);
}

// Mirrors seal, but the checksum can only be summed once the full blocks are decrypted.
// `plaintext` is written before anything is verified, so a caller must discard it unless the
// outcome is `opened` and the tag it compares matches.
OpenOutcome open(Aes128& aes, const Block& nonce, std::span<const std::uint8_t> ciphertext,
                 std::uint8_t* plaintext, Block& tag, ForgeryGuard guard) {
    Block delta;
    if (!aes.encrypt(nonce.data(), delta.data(), 1)) return OpenOutcome::cipher_failed;

    const std::size_t full = full_block_count(ciphertext.size());
    if (full > 0) std::memcpy(plaintext, ciphertext.data(), full * block_size);
    apply_offsets(delta, plaintext, full);
    if (full > 0 && !aes.decrypt(plaintext, plaintext, full)) return OpenOutcome::cipher_failed;
    delta = apply_offsets(delta, plaintext, full);
    Block checksum{};
    for (std::size_t i = 0; i < full; ++i) xor_into(checksum.data(), plaintext + i * block_size);

    times_two(delta);
    const std::size_t last_length = ciphertext.size() - full * block_size;
    Block last = length_block(last_length);
    xor_into(last.data(), delta.data());
    if (!aes.encrypt(last.data(), last.data(), 1)) return OpenOutcome::cipher_failed;
    // `last` is now the pad; its first bytes become the last plaintext block,
    // the rest stay pad bytes, which is exactly what the checksum takes.
    for (std::size_t i = 0; i < last_length; ++i) {
        last[i] ^= ciphertext[full * block_size + i];
        plaintext[full * block_size + i] = last[i];
    }
    // `delta` is the last block's offset here, and `last` is the decrypted block together with its
    // leftover pad bytes. The test has to come after the loop above, which turns the pad into that
    // block.
    if (guard == ForgeryGuard::on && std::memcmp(last.data(), delta.data(), block_size - 1) == 0) {
        return OpenOutcome::forgery_shape;
    }
    xor_into(checksum.data(), last.data());
    return compute_tag(aes, delta, checksum, tag) ? OpenOutcome::opened : OpenOutcome::cipher_failed;
}

}  // namespace ocb2

namespace {

constexpr std::size_t header_size = 4;
constexpr std::size_t sent_tag_size = 3;
// How far behind the newest nonce a late datagram may be, and how far ahead
// a datagram may jump over lost ones.
constexpr int late_window = 29;
constexpr int ahead_window = 127;

ProtocolError invalid(std::string text) { return ProtocolError::InvalidState{std::move(text)}; }

// Adds one to a counter whose lowest byte is at `first`, carrying upwards while a byte wraps from
// 255 to 0. Starting at 1 applies just the carry out of byte 0.
void increment_from(ocb2::Block& nonce, std::size_t first) {
    for (std::size_t i = first; i < nonce.size(); ++i) {
        if (++nonce[i] != 0) break;
    }
}

void decrement_from(ocb2::Block& nonce, std::size_t first) {
    for (std::size_t i = first; i < nonce.size(); ++i) {
        // Tests the value before the subtraction: a byte that was 0 becomes 255 and borrows from
        // the next one, so 00 05 turns into FF 04.
        if (nonce[i]-- != 0) break;
    }
}

}  // namespace

CryptState::CryptState() = default;

Result<void> CryptState::set_key(std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> encrypt_nonce,
                                 std::span<const std::uint8_t> decrypt_nonce) {
    // All sizes are checked before anything is stored, so a call with a wrong length leaves the
    // present key and nonces in use.
    if (key.size() != ocb2::block_size) {
        return invalid("OCB2 key must be " + std::to_string(ocb2::block_size) + " bytes, got " +
                       std::to_string(key.size()));
    }
    if (encrypt_nonce.size() != ocb2::block_size || decrypt_nonce.size() != ocb2::block_size) {
        return invalid("OCB2 nonces must be 16 bytes");
    }
    std::copy(key.begin(), key.end(), key_.begin());
    std::copy(encrypt_nonce.begin(), encrypt_nonce.end(), encrypt_nonce_.begin());
    std::copy(decrypt_nonce.begin(), decrypt_nonce.end(), decrypt_nonce_.begin());
    if (!cipher_.set_key(key_)) {
        initialised_ = false;
        return invalid("AES-128 key setup failed");
    }
    // No history entry may match the starting nonce.
    decrypt_history_.fill(static_cast<std::uint8_t>(~decrypt_nonce_[1]));
    initialised_ = true;
    return {};
}

void CryptState::set_decrypt_nonce(std::span<const std::uint8_t> nonce) {
    // A nonce of the wrong length is ignored without a report.
    if (nonce.size() != ocb2::block_size) return;
    std::copy(nonce.begin(), nonce.end(), decrypt_nonce_.begin());
}

Result<std::vector<std::uint8_t>> CryptState::encrypt(std::span<const std::uint8_t> plaintext) {
    if (!initialised_) return invalid("OCB2 not initialized");
    // Steps before sealing, so the starting nonce itself is never used to seal and a failed seal
    // still uses up its value. Reusing a nonce under the same key would break OCB.
    increment_from(encrypt_nonce_, 0);
    std::vector<std::uint8_t> datagram(plaintext.size() + header_size);
    ocb2::Block tag;
    if (!ocb2::seal(cipher_, encrypt_nonce_, plaintext, datagram.data() + header_size, tag,
                    ocb2::ForgeryGuard::on)) {
        return invalid("AES-128 block operation failed");
    }
    datagram[0] = encrypt_nonce_[0];
    std::copy_n(tag.begin(), sent_tag_size, datagram.begin() + 1);
    return datagram;
}

// Moves decrypt_nonce_ to the nonce the received low byte most likely stands for, and reports how
// it relates to the newest one. On an error the nonce is unchanged; on success the caller must
// restore it if the datagram fails or turns out to be late.
Result<CryptState::NonceStep> CryptState::advance_decrypt_nonce(std::uint8_t received) {
    const std::uint8_t newest = decrypt_nonce_[0];
    if (received == static_cast<std::uint8_t>(newest + 1)) {
        decrypt_nonce_[0] = received;
        // The low byte wrapped from 255 to 0, so the carry goes into byte 1 and up.
        if (received < newest) increment_from(decrypt_nonce_, 1);
        return NonceStep{};
    }
    // Distance from the newest nonce, folded so that the shorter way round
    // the 255 -> 0 wrap counts.
    int distance = int{received} - int{newest};
    // With newest 250 and received 3, -247 becomes 9: nine ahead, eight lost. With newest 3 and
    // received 250, 247 becomes -9: nine late. A distance of 0, a repeat of the newest, fits
    // neither window and is refused.
    if (distance > 128) distance -= 256;
    if (distance < -128) distance += 256;
    if (distance >= -late_window && distance <= -1) {
        decrypt_nonce_[0] = received;
        // A late byte larger than the newest belongs to the round before the wrap, so the upper
        // bytes go back by one.
        if (received > newest) decrement_from(decrypt_nonce_, 1);
        return NonceStep{.late = true, .lost = -1};
    }
    if (distance >= 2 && distance <= ahead_window) {
        decrypt_nonce_[0] = received;
        if (received < newest) increment_from(decrypt_nonce_, 1);
        return NonceStep{.late = false, .lost = distance - 1};
    }
    return invalid("OCB2 nonce out of range");
}

void CryptState::count_success(const NonceStep& step) {
    stats_.good += 1;
    if (step.late) stats_.late += 1;
    if (step.lost > 0) {
        stats_.lost += static_cast<std::uint32_t>(step.lost);
    } else if (step.lost < 0 && static_cast<std::int32_t>(stats_.lost) > -step.lost) {
        // A datagram counted as lost has arrived after all.
        stats_.lost -= static_cast<std::uint32_t>(-step.lost);
    }
}

Result<std::vector<std::uint8_t>> CryptState::decrypt(std::span<const std::uint8_t> datagram) {
    if (!initialised_) return invalid("OCB2 not initialized");
    if (datagram.size() < header_size) return invalid("UDP packet too short for OCB2 header");

    // Kept so that each failure below can undo the trial step; otherwise a forged datagram could
    // move the window.
    const ocb2::Block newest = decrypt_nonce_;
    Result<NonceStep> step = advance_decrypt_nonce(datagram[0]);
    if (!step) return std::move(step).error();
    // The history is indexed by nonce byte 0 and holds byte 1 of the last nonce accepted there. A
    // match means this nonce has already been opened.
    if (decrypt_history_[decrypt_nonce_[0]] == decrypt_nonce_[1]) {
        decrypt_nonce_ = newest;
        return invalid("OCB2 replay detected");
    }

    std::vector<std::uint8_t> plaintext(datagram.size() - header_size);
    ocb2::Block tag;
    const ocb2::OpenOutcome outcome = ocb2::open(cipher_, decrypt_nonce_, datagram.subspan(header_size),
                                                 plaintext.data(), tag, ocb2::ForgeryGuard::on);
    if (outcome != ocb2::OpenOutcome::opened ||
        CRYPTO_memcmp(tag.data(), datagram.data() + 1, sent_tag_size) != 0) {
        decrypt_nonce_ = newest;
        return invalid(outcome == ocb2::OpenOutcome::cipher_failed ? "AES-128 block operation failed"
                                                                   : "OCB2 authentication failed");
    }

    // Recorded only after the tag matched, so a rejected datagram cannot block the real one that
    // carries the same nonce.
    decrypt_history_[decrypt_nonce_[0]] = decrypt_nonce_[1];
    // A late datagram leaves the newest nonce where it was.
    if (step->late) decrypt_nonce_ = newest;
    count_success(*step);
    return plaintext;
}

}  // namespace mumble_protocol
