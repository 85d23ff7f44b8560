// Drives a receiving CryptState with a mix of genuine datagrams (sealed by a
// sender with the same key, delivered in order, late, skipped ahead, again,
// or bit-flipped) and raw bytes, and checks what must always hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mumble_protocol/transport/ocb2.hpp"

using mumble_protocol::CryptState;

namespace {

const std::vector<std::uint8_t> key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                       0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};

void require(bool condition) {
    if (!condition) std::abort();
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;

    bool empty() const { return size == 0; }
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::vector<std::uint8_t> bytes(std::size_t count) {
        if (count > size) count = size;
        std::vector<std::uint8_t> out(data, data + count);
        data += count;
        size -= count;
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input{data, size};
    std::vector<std::uint8_t> nonce = input.bytes(16);
    nonce.resize(16, 0);
    CryptState sender;
    CryptState receiver;
    require(sender.set_key(key, nonce, nonce).ok());
    require(receiver.set_key(key, nonce, nonce).ok());

    std::vector<std::vector<std::uint8_t>> sealed;
    std::vector<std::vector<std::uint8_t>> plaintexts;
    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        switch (op % 6) {
            case 0: {  // seal the next datagram
                std::vector<std::uint8_t> plaintext = input.bytes(input.byte() % 64);
                sealed.push_back(sender.encrypt(plaintext).value());
                plaintexts.push_back(std::move(plaintext));
                break;
            }
            case 1: {  // deliver a sealed one
                if (sealed.empty()) break;
                const std::size_t index = input.byte() % sealed.size();
                const mumble_protocol::CryptStats before = receiver.stats();
                auto opened = receiver.decrypt(sealed[index]);
                if (opened.ok()) {
                    require(receiver.good() == before.good + 1);
                    // Only the bit the sender's forgery guard flips may differ.
                    const std::vector<std::uint8_t>& sent = plaintexts[index];
                    require(opened->size() == sent.size());
                    std::size_t differing = 0;
                    for (std::size_t i = 0; i < sent.size(); ++i) differing += ((*opened)[i] ^ sent[i]) != 0;
                    require(differing <= 1);
                } else {
                    require(receiver.stats() == before);
                }
                break;
            }
            case 2: {  // deliver one with a flipped tag bit: never opens, leaves no trace
                if (sealed.empty()) break;
                std::vector<std::uint8_t> datagram = sealed[input.byte() % sealed.size()];
                const std::size_t bit = input.byte() % 24;
                datagram[1 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
                const mumble_protocol::CryptStats stats = receiver.stats();
                const mumble_protocol::ocb2::Block nonce = receiver.decrypt_nonce();
                require(!receiver.decrypt(datagram).ok());
                require(receiver.stats() == stats);
                require(receiver.decrypt_nonce() == nonce);
                break;
            }
            case 3: {  // raw bytes
                (void)receiver.decrypt(input.bytes(input.byte() % 80));
                break;
            }
            case 4: {  // the sender moves ahead (lost datagrams)
                for (int i = input.byte() % 160; i > 0; --i) (void)sender.encrypt({});
                break;
            }
            case 5: {  // the server resynchronises the receiver
                receiver.set_decrypt_nonce(input.bytes(16 + input.byte() % 2));
                break;
            }
        }
    }
    return 0;
}
