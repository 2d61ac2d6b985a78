// SHA-1, HMAC-SHA-1 and PBKDF2-HMAC-SHA-1: the portable engine, the
// engine choice and the byte-oriented front end over both engines.
#include "crypto/sha1.h"

#include <atomic>
#include <cstring>

#include "crypto/sha1_engine.h"
#include "foundation/secure_memory.h"

#if defined(WQ_SHA1_HARDWARE)
#include <cpuid.h>
#endif

namespace {

// Turns bytes into digests, MACs and derived keys through one compression step, reached by a table
// of function pointers that active_ops() picks. A WQ_sha1 context goes from init() through its
// updates to final(); full blocks pass straight from the caller's memory to the engine, and a
// partial block waits in buffer_. WQ_hmac_sha1 keeps two contexts that have each absorbed one pad
// block, and a MAC works on copies of them. PBKDF2 computes the first HMAC of a block through
// these contexts, then hands their bare chaining words to the engine for the remaining iterations.
constexpr uint32_t sha1_initial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                      0xC3D2E1F0u};

// n must lie in 1..31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t* p)
{
    // The casts come before the shifts because a plain uint8_t promotes to signed int, where a
    // shift by 24 can reach the sign bit. Bytes 01 02 03 04 give 0x01020304 on a host of either
    // byte order.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The 80 rounds over a 16-word message; w is consumed as the rolling schedule.
// The loops unroll completely, so every branch on i is decided at compile time.
inline void compress_words(uint32_t s[5], uint32_t w[16])
{
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
#pragma GCC unroll 80
    for (int i = 0; i < 80; ++i) {
        uint32_t wi;
        if (i < 16) {
            wi = w[i];
        } else {
            // Modulo 16 these indices are i-3, i-8, i-14 and i-16, so sixteen words suffice for
            // the whole schedule. Round 16 reads w[13], w[8], w[2] and w[0], then overwrites w[0],
            // which no later round needs in its old form.
            wi = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            w[i & 15] = wi;
        }
        uint32_t f, k;
        if (i < 20) {
            // Takes the bit of c where b is set and the bit of d elsewhere, without needing a
            // complement.
            f = d ^ (b & (c ^ d));
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            // Bitwise majority of b, c and d.
            f = (b & c) | (d & (b | c));
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t t = rotl(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    // The old state is added back modulo 2^32; the next block continues from this sum.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
}

void portable_compress_blocks(uint32_t state[5], const uint8_t* blocks, size_t count)
{
    uint32_t w[16];
    for (size_t n = 0; n < count; ++n, blocks += sha1_block_size) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        compress_words(state, w);
    }
    // The schedule still holds words derived from the last block, which under HMAC can be a key
    // pad.
    WQ_secure_wipe(w, sizeof w);
}

// Each round is two compressions, one from inner over U and one from outer over that result,
// because the pads are already absorbed. With rounds at 0, u and t stay as they were.
void portable_pbkdf2_chains(const uint32_t inner[5], const uint32_t outer[5], uint32_t (*u)[5],
                            uint32_t (*t)[5], size_t chains, uint32_t rounds)
{
    uint32_t w[16];
    uint32_t s[5];
    for (size_t c = 0; c < chains; ++c) {
        for (uint32_t r = 0; r < rounds; ++r) {
            // The whole block is rebuilt for each compression, since compress_words overwrites w.
            // Words 0-4 take the value, 5 the 0x80 marker, 6-14 zeros and 15 the length, 84 * 8 =
            // 672 bits.
            std::memcpy(w, u[c], 20);
            w[5] = sha1_hmac_tail_word;
            std::memset(w + 6, 0, 9 * sizeof(uint32_t));
            w[15] = sha1_hmac_bit_length;
            std::memcpy(s, inner, 20);
            compress_words(s, w);

            std::memcpy(w, s, 20);
            w[5] = sha1_hmac_tail_word;
            std::memset(w + 6, 0, 9 * sizeof(uint32_t));
            w[15] = sha1_hmac_bit_length;
            // U can be overwritten here because its old value was already consumed by the inner
            // compression.
            std::memcpy(u[c], outer, 20);
            compress_words(u[c], w);
            for (int i = 0; i < 5; ++i) t[c][i] ^= u[c][i];
        }
    }
    WQ_secure_wipe(w, sizeof w);
    WQ_secure_wipe(s, sizeof s);
}

constexpr sha1_engine_ops portable_ops = {portable_compress_blocks, portable_pbkdf2_chains};

// The SHA bit alone is not enough: the hardware engine also uses a byte shuffle from SSSE3 and
// lane extracts from SSE4.1.
bool processor_has_sha()
{
#if defined(WQ_SHA1_HARDWARE)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9);
    const bool sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

// Relaxed order is enough, as the flag publishes no other data and both tables it chooses between
// are constants.
std::atomic<bool> force_portable{false};

const sha1_engine_ops* detected_hardware()
{
    // A local static runs the CPUID query once, even when several threads arrive together. A null
    // result means the portable engine.
    static const sha1_engine_ops* const ops = processor_has_sha() ? sha1_hardware_ops() : nullptr;
    return ops;
}

const sha1_engine_ops& active_ops()
{
    const sha1_engine_ops* hw = detected_hardware();
    if (hw && !force_portable.load(std::memory_order_relaxed)) return *hw;
    return portable_ops;
}

}  // namespace

const sha1_engine_ops& sha1_portable_ops() { return portable_ops; }

#if !defined(WQ_SHA1_HARDWARE)
const sha1_engine_ops* sha1_hardware_ops() { return nullptr; }
#endif

// Reports what was detected, so sha1_force_portable() does not change the answer.
bool sha1_hardware_available() { return detected_hardware() != nullptr; }

sha1_engine sha1_active_engine()
{
    return &active_ops() == &portable_ops ? sha1_engine::portable : sha1_engine::hardware;
}

void sha1_force_portable(bool force) { force_portable.store(force, std::memory_order_relaxed); }

WQ_sha1::WQ_sha1() { init(); }

WQ_sha1::~WQ_sha1() { wipe(); }

// buffer_ needs no clearing, because its first used_ bytes are the ones that count.
void WQ_sha1::init()
{
    std::memcpy(state_, sha1_initial, sizeof state_);
    length_ = 0;
    used_ = 0;
}

void WQ_sha1::wipe()
{
    WQ_secure_wipe(state_, sizeof state_);
    WQ_secure_wipe(buffer_, sizeof buffer_);
    length_ = 0;
    used_ = 0;
}

void WQ_sha1::update(const void* data, size_t length)
{
    // Leaving early lets a null pointer with length 0 through without reaching memcpy.
    if (length == 0) return;
    const auto& ops = active_ops();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    length_ += length;
    if (used_) {
        // With used_ at 60 and 100 new bytes, 4 complete the buffered block, the next 64 are
        // compressed in place and the last 32 are buffered.
        const size_t take = length < sha1_block_size - used_ ? length : sha1_block_size - used_;
        std::memcpy(buffer_ + used_, p, take);
        used_ += take;
        p += take;
        length -= take;
        if (used_ < sha1_block_size) return;
        ops.compress_blocks(state_, buffer_, 1);
        used_ = 0;
    }
    const size_t blocks = length / sha1_block_size;
    if (blocks) {
        ops.compress_blocks(state_, p, blocks);
        p += blocks * sha1_block_size;
        length -= blocks * sha1_block_size;
    }
    // used_ is 0 here, so the tail starts the buffer. It is shorter than a block, which keeps
    // used_ below 64 between calls; final() relies on that for its 0x80 byte.
    if (length) {
        std::memcpy(buffer_, p, length);
        used_ = length;
    }
}

void WQ_sha1::final(uint8_t digest[sha1_digest_size])
{
    const auto& ops = active_ops();
    const uint64_t bits = length_ * 8;
    buffer_[used_++] = 0x80;
    // The length field needs the last 8 bytes. A 55-byte tail makes used_ 56 and fits one block; a
    // 56-byte tail makes it 57 and forces a second block.
    if (used_ > sha1_block_size - 8) {
        std::memset(buffer_ + used_, 0, sha1_block_size - used_);
        ops.compress_blocks(state_, buffer_, 1);
        used_ = 0;
    }
    std::memset(buffer_ + used_, 0, sha1_block_size - 8 - used_);
    store_be32(buffer_ + 56, uint32_t(bits >> 32));
    store_be32(buffer_ + 60, uint32_t(bits));
    ops.compress_blocks(state_, buffer_, 1);
    for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, state_[i]);
    wipe();
}

void sha1(const void* data, size_t length, uint8_t digest[sha1_digest_size])
{
    WQ_sha1 context;
    context.update(data, length);
    context.final(digest);
}

WQ_hmac_sha1::WQ_hmac_sha1(const void* key, size_t key_length)
{
    // Starting from zeros supplies the padding for a short key, and for the 44 bytes after the
    // digest of a long one. A key of exactly 64 bytes is used as it is.
    uint8_t block[sha1_block_size] = {};
    if (key_length > sha1_block_size)
        sha1(key, key_length, block);
    else if (key_length)
        std::memcpy(block, key, key_length);
    uint8_t pad[sha1_block_size];
    for (size_t i = 0; i < sha1_block_size; ++i) pad[i] = block[i] ^ 0x36;
    // The pad is exactly one block, so it is compressed at once and nothing stays buffered. PBKDF2
    // depends on this when it takes just chaining() from the context.
    inner_.update(pad, sizeof pad);
    for (size_t i = 0; i < sha1_block_size; ++i) pad[i] = block[i] ^ 0x5C;
    outer_.update(pad, sizeof pad);
    WQ_secure_wipe(pad, sizeof pad);
    WQ_secure_wipe(block, sizeof block);
}

WQ_hmac_sha1::~WQ_hmac_sha1()
{
    inner_.wipe();
    outer_.wipe();
}

void WQ_hmac_sha1::mac(const void* data, size_t length, uint8_t out[sha1_digest_size]) const
{
    uint8_t inner_digest[sha1_digest_size];
    // Working on a copy leaves the primed state intact for the next MAC; its byte count already
    // includes the 64-byte pad.
    WQ_sha1 context = inner_;
    context.update(data, length);
    context.final(inner_digest);
    context = outer_;
    context.update(inner_digest, sizeof inner_digest);
    context.final(out);
    WQ_secure_wipe(inner_digest, sizeof inner_digest);
}

void pbkdf2_hmac_sha1(const void* password, size_t password_length, const void* salt,
                      size_t salt_length, uint32_t iterations, uint8_t* out, size_t out_length)
{
    if (out_length == 0) return;
    // An iteration count of 0 is treated as 1, which also keeps iterations - 1 below from
    // wrapping.
    if (iterations == 0) iterations = 1;
    const WQ_hmac_sha1 hmac(password, password_length);
    const auto& ops = active_ops();
    uint32_t u[2][5];
    uint32_t t[2][5];
    uint8_t bytes[sha1_digest_size];
    uint32_t index = 1;
    size_t done = 0;
    while (done < out_length) {
        // Two blocks at a time, so the hardware engine can interleave them.
        const size_t remaining_blocks = (out_length - done + sha1_digest_size - 1) / sha1_digest_size;
        // For 50 bytes, 3 blocks remain, so the first pass runs two chains and the second runs
        // one, of which 10 bytes are used.
        const size_t chains = remaining_blocks >= 2 ? 2 : 1;
        for (size_t c = 0; c < chains; ++c) {
            uint8_t counter[4];
            store_be32(counter, index + uint32_t(c));
            WQ_sha1 context = hmac.inner();
            context.update(salt, salt_length);
            context.update(counter, sizeof counter);
            context.final(bytes);
            context = hmac.outer();
            context.update(bytes, sizeof bytes);
            // bytes can be both input and output, since update() has absorbed it before final()
            // writes.
            context.final(bytes);
            // The first HMAC output is both the first U and the starting value of T.
            for (int i = 0; i < 5; ++i) u[c][i] = t[c][i] = load_be32(bytes + 4 * i);
        }
        ops.pbkdf2_chains(hmac.inner().chaining(), hmac.outer().chaining(), u, t, chains,
                          iterations - 1);
        for (size_t c = 0; c < chains; ++c) {
            for (int i = 0; i < 5; ++i) store_be32(bytes + 4 * i, t[c][i]);
            const size_t take = out_length - done < sha1_digest_size ? out_length - done : sha1_digest_size;
            std::memcpy(out + done, bytes, take);
            done += take;
        }
        index += uint32_t(chains);
    }
    WQ_secure_wipe(u, sizeof u);
    WQ_secure_wipe(t, sizeof t);
    WQ_secure_wipe(bytes, sizeof bytes);
}
