// Algorithm 0x12 of the stand-in crypto library: AES-256 under a 32-byte key
// and a 32-byte initialisation value, deterministic and length-preserving
// for every length. 16 bytes and more: CBC with ciphertext stealing (CS3)
// under the first and last 16 bytes of the value combined by exclusive or;
// 1 to 15 bytes: FF1 format-preserving encryption over the bits, with the
// whole value as tweak. Both are permutations, so equal plaintexts and only
// those give equal ciphertexts; unlike a stream mode, one known plaintext
// does not give away another encrypted under the same key and value. As in
// any deterministic CBC, plaintexts that share their leading 16-byte blocks
// share those ciphertext blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wq12 {

constexpr size_t key_size = 32;
constexpr size_t value_size = 32;

// The round keys for encrypting and for decrypting, made once for a key
// context so that a run of buffers under one key does not expand the key
// for each.
constexpr size_t schedule_size = 2 * 15 * 16;

// Fills schedule from the key; false when the processor has no AES
// instructions (the cipher then works from the key alone).
bool make_schedule(const uint8_t key[key_size], uint8_t schedule[schedule_size]);

// Encrypts or decrypts length bytes from input to output (which may be the
// same buffer). False on failure, with output untouched. schedule, when not
// null, is make_schedule's for the same key.
bool crypt(bool encrypt, const uint8_t key[key_size], const uint8_t value[value_size],
           const uint8_t* input, uint8_t* output, size_t length, const uint8_t* schedule = nullptr);

// FF1 with AES-256 over n numerals of the given radix (each below it),
// input to output (which may be the same array). Bounded to 2 <= n and
// radix^ceil(n/2) below 2^63, which covers the bit strings above.
bool ff1(bool encrypt, const uint8_t key[key_size], const uint8_t* tweak, size_t tweak_length,
         uint32_t radix, const uint32_t* input, uint32_t* output, size_t n);

// The 16-byte-and-longer mode through a chosen engine, so that tests can hold
// them against each other: the processor's AES instructions expanding the
// key, or from make_schedule's round keys (false when it has none), or
// OpenSSL's EVP interface. length must be at least 16.
enum class cts_engine { processor, processor_scheduled, openssl };
bool has_processor_aes();
bool cbc_cts_through(cts_engine engine, bool encrypt, const uint8_t key[key_size], const uint8_t value[value_size],
                     const uint8_t* input, uint8_t* output, size_t length);

}  // namespace wq12
