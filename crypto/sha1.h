// SHA-1, HMAC-SHA-1 and PBKDF2-HMAC-SHA-1 of our own, bit-identical to
// FIPS 180-4, RFC 2104 and RFC 8018. The compression runs on the processor's
// SHA instructions when it has them and on portable code otherwise; both
// paths give the same bytes. Every state that held key material is wiped
// when it is released.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t sha1_digest_size = 20;
constexpr size_t sha1_block_size = 64;

// The compression engines. `hardware` exists only where the processor has
// SHA instructions (x86-64 SHA-NI with SSE4.1).
enum class sha1_engine { portable, hardware };

// The engine in use: the hardware one when available, unless forced off.
sha1_engine sha1_active_engine();
bool sha1_hardware_available();
// Tests and benchmarks force the portable engine to measure and check it; the
// choice is process-wide and not meant to change while hashing runs elsewhere.
void sha1_force_portable(bool force);

// A running SHA-1 computation. Copyable: HMAC primes one and copies it.
class WQ_sha1 {
 public:
    WQ_sha1();
    ~WQ_sha1();
    WQ_sha1(const WQ_sha1&) = default;
    WQ_sha1& operator=(const WQ_sha1&) = default;

    void init();
    void update(const void* data, size_t length);
    // Writes the 20-byte digest and wipes the state; call init() to reuse.
    void final(uint8_t digest[sha1_digest_size]);

    // The chaining value (five words) and the byte count, for the PBKDF2 loop
    // that continues from a primed state.
    const uint32_t* chaining() const { return state_; }
    uint64_t byte_count() const { return length_; }

    void wipe();

 private:
    uint32_t state_[5];
    uint64_t length_;
    uint8_t buffer_[sha1_block_size];
    size_t used_;
};

// One-shot digest.
void sha1(const void* data, size_t length, uint8_t digest[sha1_digest_size]);

// HMAC-SHA-1 with a 64-byte block: a key longer than a block is first
// replaced by its digest; the inner and outer pad states are primed once
// and copied for every MAC.
class WQ_hmac_sha1 {
 public:
    WQ_hmac_sha1(const void* key, size_t key_length);
    ~WQ_hmac_sha1();
    WQ_hmac_sha1(const WQ_hmac_sha1&) = delete;
    WQ_hmac_sha1& operator=(const WQ_hmac_sha1&) = delete;

    void mac(const void* data, size_t length, uint8_t out[sha1_digest_size]) const;

    const WQ_sha1& inner() const { return inner_; }
    const WQ_sha1& outer() const { return outer_; }

 private:
    WQ_sha1 inner_;
    WQ_sha1 outer_;
};

// PBKDF2 with HMAC-SHA-1 (RFC 8018): out_length bytes from the password,
// salt and iteration count (at least 1).
void pbkdf2_hmac_sha1(const void* password, size_t password_length, const void* salt,
                      size_t salt_length, uint32_t iterations, uint8_t* out, size_t out_length);
