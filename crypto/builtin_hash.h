// The built-in password key and message digest (the "wqencryption api" that
// the crypto library binding uses outside FIPS mode): PBKDF2-HMAC-SHA-1 and
// SHA-1 of our own (crypto/sha1.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// PBKDF2-HMAC-SHA-1 over the password's UTF-16LE bytes (two per code unit,
// no terminator; null or empty is an empty password), the fixed salt
// (crypto/constants.h), 8193 iterations, 32 bytes into out. Always true.
bool builtin_password_key(const char16_t* password, uint8_t out[32]);

// The 20-byte SHA-1 digest of length bytes, in a new buffer the caller owns.
std::unique_ptr<uint8_t[]> builtin_message_digest(const void* data, size_t length);
