// The SHA-1 compression engines behind crypto/sha1.h: a table of entry
// points per engine. Private to crypto/.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha1_engine_ops {
    // Compresses count consecutive 64-byte blocks into the five-word state.
    void (*compress_blocks)(uint32_t state[5], const uint8_t* blocks, size_t count);
    // Runs `rounds` further PBKDF2 iterations on `chains` (1 or 2) chains at
    // once: each U is a 20-byte HMAC output as five big-endian words, each T
    // its running exclusive or. inner and outer are the primed pad states.
    void (*pbkdf2_chains)(const uint32_t inner[5], const uint32_t outer[5], uint32_t (*u)[5],
                          uint32_t (*t)[5], size_t chains, uint32_t rounds);
};

const sha1_engine_ops& sha1_portable_ops();
// Null where the hardware engine is not built in.
const sha1_engine_ops* sha1_hardware_ops();

// In an HMAC over a 20-byte message after the 64-byte pad, the block is the
// message, 0x80, zeros and the bit length of 84 bytes.
constexpr uint32_t sha1_hmac_tail_word = 0x80000000u;
constexpr uint32_t sha1_hmac_bit_length = (64 + 20) * 8;

