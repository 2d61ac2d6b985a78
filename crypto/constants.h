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
