// The system's fixed cryptographic constants that more than one subsystem
// shares. Their values were chosen once for this system and never change:
// key stores written under one value cannot be opened under another.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t fixed_salt_length = 32;

// The fixed salt of every password key: the password key store, the password
// verifier and the crypto library binding derive password keys under it.
inline constexpr uint8_t fixed_salt_constant[fixed_salt_length] = {
    0x01, 0x6d, 0x80, 0x03, 0xde, 0xa1, 0x01, 0xcf, 0x40, 0x32, 0x65, 0x34, 0x6f, 0x29, 0x38, 0x39,
    0xda, 0x31, 0x61, 0x17, 0xb8, 0x96, 0x03, 0xc9, 0x03, 0x81, 0x51, 0x63, 0xf5, 0x28, 0xb3, 0xda,
};

// The iteration count of a password key (0x2001, not 0x2000) and its length.
constexpr uint32_t password_key_iterations = 8193;
constexpr size_t password_key_length = 32;

// The initialisation value of every password encryption and decryption of a
// key store (session key, verification data, history entries).
inline constexpr uint8_t password_initialisation_value[32] = {
    0x5b, 0x13, 0xc7, 0x82, 0x4e, 0xf0, 0x39, 0xa6, 0x71, 0x0d, 0x94, 0x2b, 0xe8, 0x66, 0xbd, 0x07,
    0xc3, 0x58, 0x1f, 0xaa, 0x37, 0x9e, 0x64, 0xd1, 0x0a, 0x85, 0xf2, 0x4c, 0x29, 0xb7, 0x7e, 0x90,
};

// The seed of the session initialisation value: the generator of
// session_value_generator, seeded with it, gives the value's 32 bytes (the
// low byte of each of its first 32 outputs).
constexpr uint32_t session_initialisation_seed = 0x6a09e667;

// A linear congruential generator of our own with the C run time's role: the
// same sequence on every platform, so a key store's secrets and signature
// decrypt wherever it is opened. Outputs are 15 bits, as rand() gives.
struct session_value_generator {
    uint32_t state;
    constexpr explicit session_value_generator(uint32_t seed) : state(seed) {}
    constexpr uint32_t next()
    {
        state = state * 214013u + 2531011u;
        return (state >> 16) & 0x7fffu;
    }
};
