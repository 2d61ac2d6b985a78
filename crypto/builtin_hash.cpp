// The built-in password key and message digest over the SHA-1 family.
#include "crypto/builtin_hash.h"

#include "crypto/constants.h"
#include "crypto/sha1.h"
#include "foundation/secure_memory.h"

bool builtin_password_key(const char16_t* password, uint8_t out[32])
{
    size_t units = 0;
    if (password)
        while (password[units]) ++units;
    // The little-endian byte form is built explicitly so the key does not
    // depend on the host's byte order.
    WQ_secure_bytes bytes(units * 2);
    for (size_t i = 0; i < units; ++i) {
        bytes[2 * i] = uint8_t(password[i]);
        bytes[2 * i + 1] = uint8_t(password[i] >> 8);
    }
    pbkdf2_hmac_sha1(bytes.data(), bytes.size(), fixed_salt_constant, fixed_salt_length,
                     password_key_iterations, out, password_key_length);
    return true;
}

std::unique_ptr<uint8_t[]> builtin_message_digest(const void* data, size_t length)
{
    std::unique_ptr<uint8_t[]> digest(new uint8_t[sha1_digest_size]);
    sha1(data, length, digest.get());
    return digest;
}
