/*
 * Tests OCB2 sealing at two levels: the raw seal and open functions against fixed vectors, and
 * CryptState, which adds a four-byte header, nonce tracking and delivery counters. Most CryptState
 * tests build a Channel, so a datagram goes straight from the sender's encrypt to the receiver's
 * decrypt. The receiver keeps state between calls, so what one decrypt returns depends on the
 * nonces accepted before it, and reordering deliveries changes the expected results. The forgery
 * tests mix both levels: they build a datagram by hand from raw ciphertext, then hand it to the
 * raw functions and to CryptState.
 */
#include "mumble_protocol/transport/ocb2.hpp"
#include "transport/ocb2.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "hex.hpp"

namespace mumble_protocol {
namespace {

using test::counting_bytes;
using test::error_text;
using test::from_hex;
using test::to_hex;

// Copies 16 bytes without checking the source size, so the caller must pass at least that many.
ocb2::Block block_of(const std::vector<std::uint8_t>& bytes) {
    ocb2::Block block{};
    std::copy_n(bytes.begin(), block.size(), block.begin());
    return block;
}

// Both strings are uppercase hex and are compared as text with to_hex output, so letter case
// matters. The plaintext is not stored because it follows from the length.
struct RawVector {
    std::size_t length;
    const char* ciphertext;
    const char* tag;
};

// Key and nonce 00 01 .. 0F, plaintext 00 01 .. (length - 1).
TEST(RawOcb2, MatchesThePublishedVectors) {
    // The lengths cover an empty message, a lone partial block, exact multiples of 16 and a
    // partial block after whole ones. The 24, 32 and 40 byte rows share their first 16 ciphertext
    // bytes because that block is not the last one there. The 16 byte row starts differently,
    // since OCB2 treats the final block in its own way.
    const std::vector<RawVector> vectors = {
        {0, "", "BF3108130773AD5EC70EC69E7875A7B0"},
        {8, "C636B3A868F429BB", "A45F5FDEA5C088D1D7C8BE37CABC8C5C"},
        {16, "52E48F5D19FE2D9869F0C4A4B3D2BE57", "F7EE49AE7AA5B5E6645DB6B3966136F9"},
        {24, "F75D6BC8B4DC8D66B836A2B08B32A636CC579E145D323BEB", "A1A50F822819D6E0A216784AC24AC84C"},
        {32, "F75D6BC8B4DC8D66B836A2B08B32A636CEC3C555037571709DA25E1BB0421A27",
         "09CA6C73F0B5C6C5FD587122D75F2AA3"},
        {40, "F75D6BC8B4DC8D66B836A2B08B32A6369F1CD3C5228D79FD6C267F5F6AA7B231C7DFB9D59951AE9C",
         "9DB0CDF880F73E3E10D4EB3217766688"},
    };
    const ocb2::Block key = block_of(counting_bytes(16));
    const ocb2::Block nonce = key;
    ocb2::Aes128 aes;
    ASSERT_TRUE(aes.set_key(key));

    for (const RawVector& vector : vectors) {
        SCOPED_TRACE(vector.length);
        const std::vector<std::uint8_t> plaintext = counting_bytes(vector.length);
        std::vector<std::uint8_t> ciphertext(vector.length);
        ocb2::Block tag{};
        // The vectors describe plain OCB2. The guard can change a plaintext bit before sealing, so
        // it stays off here.
        ASSERT_TRUE(ocb2::seal(aes, nonce, plaintext, ciphertext.data(), tag, ocb2::ForgeryGuard::off));
        EXPECT_EQ(to_hex(ciphertext), vector.ciphertext);
        EXPECT_EQ(to_hex(tag), vector.tag);

        std::vector<std::uint8_t> opened(vector.length);
        ocb2::Block open_tag{};
        // The outcome alone does not vouch for the tag: open writes the tag it computed into
        // open_tag and leaves the comparison to the caller.
        ASSERT_EQ(ocb2::open(aes, nonce, ciphertext, opened.data(), open_tag, ocb2::ForgeryGuard::off),
                  ocb2::OpenOutcome::opened);
        EXPECT_EQ(opened, plaintext);
        EXPECT_EQ(to_hex(open_tag), vector.tag);
    }
}

// Shared by Channel and the raw calls further down, so that both levels work under the same key.
const std::vector<std::uint8_t> test_key = from_hex("2B7E151628AED2A6ABF7158809CF4F3C");

// A sealing and an opening instance set up as the server's CryptSetup would:
// the sender's encrypt nonce equals the receiver's decrypt nonce.
struct Channel {
    // The tests use one direction only: sender encrypts, receiver decrypts.
    CryptState sender;
    CryptState receiver;

    explicit Channel(const std::vector<std::uint8_t>& start_nonce) {
        // set_key wants 16 bytes for both nonces, so the idle direction gets a filler that differs
        // from the start nonces used in these tests.
        const std::vector<std::uint8_t> unused(16, 0xEE);
        // The arguments are key, encrypt nonce, decrypt nonce, which is why the two calls pass
        // them in opposite order. EXPECT is used because the fatal ASSERT macros cannot return
        // from a constructor.
        EXPECT_TRUE(sender.set_key(test_key, start_nonce, unused).ok());
        EXPECT_TRUE(receiver.set_key(test_key, unused, start_nonce).ok());
    }
};

// Byte 0 is the low byte, the one that travels in the datagram, and byte 1 takes its carry.
// nonce_with(0xFA, 0x07) therefore stands for 0x07FA in the tables below.
std::vector<std::uint8_t> nonce_with(std::uint8_t byte0, std::uint8_t byte1) {
    std::vector<std::uint8_t> nonce(16, 0);
    nonce[0] = byte0;
    nonce[1] = byte1;
    return nonce;
}

TEST(CryptState, RoundTripsEveryLengthAroundTheBlockEdges) {
    Channel channel(nonce_with(0, 0));
    // The last length goes through OpenSSL in more than one slice.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 190u, 1020u, (16u << 20) + 33u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> plaintext = counting_bytes(length);
        // Turns 0, 1, 2 into 3, 10, 17. The blocks are then far from the near-zero ones that the
        // guard alters, so the plaintext can be expected back exactly.
        std::transform(plaintext.begin(), plaintext.end(), plaintext.begin(),
                       [](std::uint8_t b) { return static_cast<std::uint8_t>(b * 7 + 3); });
        Result<std::vector<std::uint8_t>> sealed = channel.sender.encrypt(plaintext);
        ASSERT_TRUE(sealed.ok());
        // The overhead is one nonce byte and three tag bytes. The ciphertext is as long as the
        // plaintext, with no padding, so an empty message gives a four-byte datagram.
        ASSERT_EQ(sealed->size(), length + 4);
        Result<std::vector<std::uint8_t>> opened = channel.receiver.decrypt(*sealed);
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        EXPECT_EQ(*opened, plaintext);
    }
    // One good delivery for each of the 11 lengths, all on one channel. Adding a length to the
    // list means raising this count.
    EXPECT_EQ(channel.receiver.stats(), (CryptStats{.good = 11, .late = 0, .lost = 0, .resync = 0}));
}

TEST(CryptState, SealedDatagramCarriesTheAdvancedNonceByte) {
    Channel channel(nonce_with(0xFE, 0x41));
    Result<std::vector<std::uint8_t>> first = channel.sender.encrypt({});
    ASSERT_TRUE(first.ok());
    // The nonce is advanced before sealing, so the start value 0xFE is not sent first. The next
    // datagram wraps byte 0 to 0x00 and carries byte 1 from 0x41 to 0x42.
    EXPECT_EQ((*first)[0], 0xFF);
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(channel.sender.encrypt({}).ok());
    // 256 datagrams: byte 0 is back where it started, byte 1 went up once.
    EXPECT_EQ(channel.sender.encrypt_nonce()[0], 0xFE);
    EXPECT_EQ(channel.sender.encrypt_nonce()[1], 0x42);
}

TEST(CryptState, RefusesBadKeysAndUseBeforeKeying) {
    CryptState fresh;
    EXPECT_EQ(error_text(fresh.encrypt({})), "Invalid state: OCB2 not initialized");
    // Four bytes are enough for the header, so the error has to come from the missing key and not
    // from the length check.
    EXPECT_EQ(error_text(fresh.decrypt(from_hex("00000000"))), "Invalid state: OCB2 not initialized");

    const std::vector<std::uint8_t> nonce(16, 1);
    const std::vector<std::uint8_t> short_nonce(15, 1);
    CryptState state;
    // Each of these three calls has exactly one argument of the wrong size, so each message can be
    // tied to its own check.
    EXPECT_EQ(error_text(state.set_key(std::vector<std::uint8_t>(32, 1), nonce, nonce)),
              "Invalid state: OCB2 key must be 16 bytes, got 32");
    EXPECT_EQ(error_text(state.set_key(test_key, short_nonce, nonce)),
              "Invalid state: OCB2 nonces must be 16 bytes");
    EXPECT_EQ(error_text(state.set_key(test_key, nonce, short_nonce)),
              "Invalid state: OCB2 nonces must be 16 bytes");
    // The refused keys left the instance unusable, as before.
    EXPECT_EQ(error_text(state.encrypt({})), "Invalid state: OCB2 not initialized");

    // A refused set_key does not spoil the instance: the same object becomes usable once all sizes
    // are right.
    ASSERT_TRUE(state.set_key(test_key, nonce, nonce).ok());
    // One byte short of the four-byte header. With a key in place, the length check is what
    // answers.
    EXPECT_EQ(error_text(state.decrypt(from_hex("010203"))),
              "Invalid state: UDP packet too short for OCB2 header");
}

// One delivery to the receiver and what must hold afterwards.
struct Delivery {
    // Label shown by SCOPED_TRACE when this step fails.
    const char* what;
    int index;                       // which sealed datagram (the i-th sealed has nonce start + 1 + i)
    std::optional<std::string> error;  // the refusal text, or none when it opens
    // Running totals since the start of the channel in the order good, late, lost, resync, not the
    // change made by this step.
    CryptStats stats;
    std::uint16_t newest;            // bytes 1 and 0 of the receiver's decrypt nonce
    // Damages the tag in a copy, so a later step can still deliver the same index intact.
    bool corrupt_tag = false;
};

// Seals all needed datagrams first and delivers them afterwards in the listed order. Loss,
// reordering and repeats are then only a matter of which indices a table names.
void deliver_in_turn(std::uint8_t start_byte0, std::uint8_t start_byte1, const std::vector<Delivery>& steps) {
    Channel channel(nonce_with(start_byte0, start_byte1));
    // Sealing runs up to the largest index named. A table that ends near index 267 needs 268
    // datagrams, even though few are delivered.
    int highest = 0;
    for (const Delivery& step : steps) highest = std::max(highest, step.index);
    std::vector<std::vector<std::uint8_t>> sealed;
    for (int i = 0; i <= highest; ++i) {
        // The index is spread over two bytes because tables go past 255. Index 267 gives 0x0B 0x01
        // 0x5A, so opening the wrong datagram shows up in the payload.
        const std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x5A};
        sealed.push_back(channel.sender.encrypt(payload).value());
    }
    for (const Delivery& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<std::uint8_t> datagram = sealed[step.index];
        // Byte 2 is the second of the three tag bytes, after the nonce byte at 0. The nonce stays
        // valid, so only authentication can refuse the datagram.
        if (step.corrupt_tag) datagram[2] ^= 0x10;
        Result<std::vector<std::uint8_t>> opened = channel.receiver.decrypt(datagram);
        if (step.error) {
            // A fatal failure leaves this helper and skips the remaining steps, whose expected
            // values build on this one.
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error().display(), "Invalid state: " + *step.error);
        } else {
            ASSERT_TRUE(opened.ok()) << opened.error().display();
            EXPECT_EQ(*opened, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(step.index),
                                                           static_cast<std::uint8_t>(step.index >> 8), 0x5A}));
        }
        // Checked after refusals too: a refused datagram must leave both the counters and the
        // nonce as the step before left them.
        EXPECT_EQ(channel.receiver.stats(), step.stats);
        const ocb2::Block& newest = channel.receiver.decrypt_nonce();
        EXPECT_EQ(newest[1] << 8 | newest[0], step.newest);
        // A carry or borrow must stay within bytes 0 and 1 for the nonces used here, so the other
        // 14 bytes remain zero.
        EXPECT_TRUE(std::all_of(newest.begin() + 2, newest.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

// Nonces start at 0x07FA, so the i-th sealed datagram carries 0x07FB + i and
// index 5 is the first after the 0xFF -> 0x00 wrap of byte 0.
TEST(CryptState, ReceiveWindowAcrossTheWrap) {
    // Reported for an older nonce inside the window that was accepted before. The texts leave out
    // the "Invalid state: " prefix, which deliver_in_turn adds.
    const char* replay = "OCB2 replay detected";
    // Also the answer when the newest datagram is repeated, because a distance of zero is neither
    // ahead nor behind.
    const char* out_of_range = "OCB2 nonce out of range";
    const char* forged = "OCB2 authentication failed";
    // With 0x0805 newest, index 137 carries 0x0884, 127 ahead: it is accepted and adds the 126
    // skipped ones to lost, 3 + 126 = 129. Index 138 would be 128 ahead and is refused. From
    // 0x0884, index 108 carries 0x0867, 29 behind, and is still taken as late, while 30 behind is
    // refused. A late arrival does not move the newest nonce.
    deliver_in_turn(0xFA, 0x07, {
        {"in order", 0, {}, {1, 0, 0, 0}, 0x07FB},
        {"in order", 1, {}, {2, 0, 0, 0}, 0x07FC},
        {"two lost", 4, {}, {3, 0, 2, 0}, 0x07FF},
        {"in order across the wrap carries into byte 1", 5, {}, {4, 0, 2, 0}, 0x0800},
        {"late across the wrap borrows from byte 1", 3, {}, {5, 1, 1, 0}, 0x0800},
        {"the late one again", 3, replay, {5, 1, 1, 0}, 0x0800},
        {"three lost", 9, {}, {6, 1, 4, 0}, 0x0804},
        {"late across the wrap, 7 behind", 2, {}, {7, 2, 3, 0}, 0x0804},
        {"an accepted one again", 5, replay, {7, 2, 3, 0}, 0x0804},
        {"the newest again", 9, out_of_range, {7, 2, 3, 0}, 0x0804},
        {"bad tag", 10, forged, {7, 2, 3, 0}, 0x0804, true},
        {"the same nonce untouched after the bad tag", 10, {}, {8, 2, 3, 0}, 0x0805},
        {"128 ahead", 138, out_of_range, {8, 2, 3, 0}, 0x0805},
        {"127 ahead, 126 lost", 137, {}, {9, 2, 129, 0}, 0x0884},
        {"128 ahead across the wrap", 265, out_of_range, {9, 2, 129, 0}, 0x0884},
        {"29 behind", 108, {}, {10, 3, 128, 0}, 0x0884},
        {"30 behind", 107, out_of_range, {10, 3, 128, 0}, 0x0884},
        {"120 ahead", 257, {}, {11, 3, 247, 0}, 0x08FC},
        {"10 ahead across the wrap carries into byte 1", 267, {}, {12, 3, 256, 0}, 0x0906},
        {"late across the wrap after a jump", 260, {}, {13, 4, 255, 0}, 0x0906},
    });
}

// Nonce bytes 1, 2, 5, then the late 3 and 4: the lost counter goes down
// only while it is above the one that arrived.
TEST(CryptState, LateArrivalsTakeBackLostOnesWhileAnyAreCounted) {
    // Delivering 5 after 2 counts two as lost. The late 3 brings that down to 1; the late 4 finds
    // it at 1 and leaves it there, so lost ends at 1 although all five arrived.
    deliver_in_turn(0x00, 0x00, {
        {"1", 0, {}, {1, 0, 0, 0}, 0x0001},
        {"2", 1, {}, {2, 0, 0, 0}, 0x0002},
        {"5", 4, {}, {3, 0, 2, 0}, 0x0005},
        {"3 late", 2, {}, {4, 1, 1, 0}, 0x0005},
        {"4 late", 3, {}, {5, 2, 1, 0}, 0x0005},
    });
}

TEST(CryptState, CorruptedCiphertextLeavesNoTrace) {
    Channel channel(nonce_with(0x10, 0));
    std::vector<std::uint8_t> datagram = channel.sender.encrypt(counting_bytes(40)).value();
    std::vector<std::uint8_t> corrupted = datagram;
    // Past the four header bytes, index 30 is ciphertext byte 26, in the second block. Header and
    // nonce byte are intact, so the tag check has to notice the change.
    corrupted[30] ^= 0x01;
    EXPECT_EQ(error_text(channel.receiver.decrypt(corrupted)), "Invalid state: OCB2 authentication failed");
    // The nonce must fall back to its old value after the failure. Otherwise the genuine datagram,
    // which carries 0x11, would no longer count as the next in order.
    EXPECT_EQ(channel.receiver.decrypt_nonce()[0], 0x10);
    ASSERT_TRUE(channel.receiver.decrypt(datagram).ok());
    EXPECT_EQ(channel.receiver.stats(), (CryptStats{1, 0, 0, 0}));
}

TEST(CryptState, SetDecryptNonceTakesOnlyWholeNonces) {
    Channel channel(nonce_with(0x00, 0));
    // The datagram sealed from here carries 0x81. Seen from the receiver's start at 0x00 that is
    // 129 ahead, outside the window, so it opens only after the nonce is really replaced.
    std::vector<std::uint8_t> fresh = nonce_with(0x80, 0x03);
    CryptState sender;
    ASSERT_TRUE(sender.set_key(test_key, fresh, fresh).ok());
    const std::vector<std::uint8_t> datagram = sender.encrypt(counting_bytes(5)).value();

    // A 15-byte nonce is ignored without an error, so the unchanged nonce and the refusal below
    // are the only signs.
    channel.receiver.set_decrypt_nonce(std::vector<std::uint8_t>(fresh.begin(), fresh.begin() + 15));
    EXPECT_EQ(channel.receiver.decrypt_nonce()[0], 0x00);
    EXPECT_EQ(error_text(channel.receiver.decrypt(datagram)), "Invalid state: OCB2 nonce out of range");

    // Now 0x81 is just one ahead of 0x80, and the key from Channel still applies.
    channel.receiver.set_decrypt_nonce(fresh);
    Result<std::vector<std::uint8_t>> opened = channel.receiver.decrypt(datagram);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(*opened, counting_bytes(5));
}

// The published forgery: seal the two blocks len(128) || M2 under nonce N;
// then C1 xor len(128) with the tag M2 xor C2 is a valid one-block
// ciphertext under N.
struct Forgery {
    std::vector<std::uint8_t> datagram;  // nonce byte, 3 tag bytes, one block
    // The header has room for only the first three of these bytes; open_raw compares all 16.
    ocb2::Block full_tag;
    // The same single block as in the datagram, without the header, as the raw open takes it.
    std::vector<std::uint8_t> ciphertext;
};

// The length of one full block in bits, written big-endian: fifteen zero bytes, then 0x80.
const ocb2::Block length_block = [] {
    ocb2::Block block{};
    block[15] = 128;
    return block;
}();
// Used both in the query and in the tag computed from its ciphertext, so the two places must read
// the same value.
const std::vector<std::uint8_t> second_block = from_hex("00112233445566778899AABBCCDDEEFF");

// Expects raw ciphertext of at least 32 bytes with no header in front: bytes 0 to 15 are C1, bytes
// 16 to 31 are C2.
Forgery forge_from(std::uint8_t nonce_byte, const std::vector<std::uint8_t>& sealed_query) {
    Forgery forgery;
    for (std::size_t i = 0; i < 16; ++i) {
        // Xoring the known M2 with C2 leaves the pad of the last block, and under plain OCB2 that
        // pad equals the tag of the one-block message.
        forgery.full_tag[i] = second_block[i] ^ sealed_query[16 + i];
        forgery.ciphertext.push_back(sealed_query[i] ^ length_block[i]);
    }
    // Follows the header layout CryptState reads: nonce byte, then the first three tag bytes.
    forgery.datagram = {nonce_byte, forgery.full_tag[0], forgery.full_tag[1], forgery.full_tag[2]};
    forgery.datagram.insert(forgery.datagram.end(), forgery.ciphertext.begin(), forgery.ciphertext.end());
    return forgery;
}

std::vector<std::uint8_t> forgery_query() {
    std::vector<std::uint8_t> query(length_block.begin(), length_block.end());
    query.insert(query.end(), second_block.begin(), second_block.end());
    return query;
}

// Opens the forged block with plain OCB2 under the Channel's key. The return value and tag_matches
// are separate answers, since open can report opened while the tag differs.
ocb2::OpenOutcome open_raw(const std::vector<std::uint8_t>& nonce, const Forgery& forgery, bool& tag_matches) {
    ocb2::Aes128 aes;
    EXPECT_TRUE(aes.set_key(std::span<const std::uint8_t, 16>(test_key.data(), 16)));
    std::vector<std::uint8_t> plaintext(16);
    ocb2::Block tag{};
    const ocb2::OpenOutcome outcome =
        ocb2::open(aes, block_of(nonce), forgery.ciphertext, plaintext.data(), tag, ocb2::ForgeryGuard::off);
    tag_matches = tag == forgery.full_tag;
    return outcome;
}

TEST(CryptState, ReceiverRefusesTheForgeryOfAnUnguardedSender) {
    Channel channel(nonce_with(0x20, 0));
    const std::vector<std::uint8_t> nonce = nonce_with(0x21, 0);  // the sender's next nonce

    // The sender with its countermeasure switched off answers the query.
    ocb2::Aes128 aes;
    ASSERT_TRUE(aes.set_key(std::span<const std::uint8_t, 16>(test_key.data(), 16)));
    std::vector<std::uint8_t> sealed(32);
    ocb2::Block tag{};
    ASSERT_TRUE(ocb2::seal(aes, block_of(nonce), forgery_query(), sealed.data(), tag, ocb2::ForgeryGuard::off));
    const Forgery forgery = forge_from(0x21, sealed);

    // Plain OCB2 takes the forgery: the attack is real.
    bool tag_matches = false;
    // Establishes first that the forgery is well formed. Without this, the refusal below could
    // simply mean it was built wrongly.
    ASSERT_EQ(open_raw(nonce, forgery, tag_matches), ocb2::OpenOutcome::opened);
    ASSERT_TRUE(tag_matches);

    // The header holds tag bytes that plain OCB2 agrees with, so this refusal shows the receiver's
    // own check at work. It reads the same as an ordinary wrong tag.
    EXPECT_EQ(error_text(channel.receiver.decrypt(forgery.datagram)),
              "Invalid state: OCB2 authentication failed");
    EXPECT_EQ(channel.receiver.stats(), (CryptStats{}));
    EXPECT_EQ(channel.receiver.decrypt_nonce()[0], 0x20);
}

TEST(CryptState, GuardedSenderGivesNothingToForgeFrom) {
    Channel channel(nonce_with(0x20, 0));
    const std::vector<std::uint8_t> datagram = channel.sender.encrypt(forgery_query()).value();
    // Dropping the four header bytes leaves the two ciphertext blocks that forge_from indexes from
    // zero.
    const Forgery forgery = forge_from(datagram[0], std::vector<std::uint8_t>(datagram.begin() + 4, datagram.end()));

    // Starts as true so that the false expected below must have been written by open_raw.
    bool tag_matches = true;
    ASSERT_EQ(open_raw(nonce_with(0x21, 0), forgery, tag_matches), ocb2::OpenOutcome::opened);
    EXPECT_FALSE(tag_matches);

    // The query itself arrives with the low bit of its first block flipped.
    std::vector<std::uint8_t> expected = forgery_query();
    // The guard turns the first byte from 0x00 into 0x01, so the block is no longer len(128) and
    // the tag relation breaks. The receiver does not undo the flip.
    expected[0] ^= 1;
    Result<std::vector<std::uint8_t>> opened = channel.receiver.decrypt(datagram);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(*opened, expected);
}

TEST(CryptState, DigitalSilenceStillTravels) {
    Channel channel(nonce_with(0x00, 0));
    // Each length needs at least two blocks, because the index computed below would wrap under
    // zero for 16 or less.
    for (std::size_t length : {17u, 24u, 32u, 48u}) {
        SCOPED_TRACE(length);
        const std::vector<std::uint8_t> silence(length, 0);
        Result<std::vector<std::uint8_t>> opened = channel.receiver.decrypt(channel.sender.encrypt(silence).value());
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        // Only the low bit of the second-to-last block's first byte differs.
        std::vector<std::uint8_t> expected = silence;
        // Rounds down to the start of the last block and steps one block back: 17, 24 and 32 give
        // 0, and 48 gives 47 / 16 * 16 - 16 = 16.
        expected[(length - 1) / 16 * 16 - 16] ^= 1;
        EXPECT_EQ(*opened, expected);
    }
}

}  // namespace
}  // namespace mumble_protocol
