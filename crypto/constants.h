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

// The initialisation value of every password encryption: the password key
// store wraps its session key and records its verification value and history
// under it, and the password verifier recomputes verification values with it.
inline constexpr uint8_t password_initialisation_value[32] = {
    0x5e, 0x13, 0xa7, 0x42, 0x9b, 0x06, 0xd4, 0x71, 0x28, 0xcf, 0x3a, 0x8d, 0x64, 0xf0, 0x1b, 0xe9,
    0x47, 0xb2, 0x0c, 0x95, 0x7e, 0x23, 0xda, 0x58, 0xa1, 0x3f, 0x86, 0x6b, 0xc4, 0x19, 0xfe, 0x30,
};
