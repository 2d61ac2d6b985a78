// Algorithm 0x12: AES-256-CBC-CTS (CS3) through the processor's AES
// instructions where it has them, else through OpenSSL's EVP interface (the
// two give the same bytes); FF1 on AES-256 (CBC-MAC and ECB blocks) through
// EVP.
#include "standins/cryptolib/wq12_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace wq12 {
namespace {

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

// A byte vector that is wiped before its memory goes back.
struct wiped_bytes {
    explicit wiped_bytes(size_t n) : bytes(n) {}
    ~wiped_bytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    wiped_bytes(const wiped_bytes&) = delete;
    wiped_bytes& operator=(const wiped_bytes&) = delete;
    uint8_t* data() { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    uint8_t& operator[](size_t i) { return bytes[i]; }
    std::vector<uint8_t> bytes;
};

constexpr size_t block = 16;

// The cipher is fetched once for the process: fetching it looks it up in
// OpenSSL's locked tables, which cost more than encrypting a key secret.
// A fetch that failed (out of memory) is tried again on the next call.
const EVP_CIPHER* cbc_cts_cipher()
{
    static std::atomic<EVP_CIPHER*> kept{nullptr};
    if (EVP_CIPHER* cipher = kept.load(std::memory_order_acquire)) return cipher;
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC-CTS", nullptr);
    if (!fetched) return nullptr;
    EVP_CIPHER* earlier = nullptr;
    if (kept.compare_exchange_strong(earlier, fetched, std::memory_order_acq_rel)) return fetched;
    EVP_CIPHER_free(fetched);
    return earlier;
}

// Key secrets and session keys fit the scratch on the stack; longer data
// takes a heap block.
constexpr size_t stack_scratch = 256;

bool cbc_cts_openssl(bool encrypt, const uint8_t* key, const uint8_t* value, const uint8_t* input,
                     uint8_t* output, size_t length)
{
    if (length > size_t(INT32_MAX)) return false;
    const EVP_CIPHER* cipher = cbc_cts_cipher();
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return false;
    uint8_t iv[block];
    for (size_t i = 0; i < block; ++i) iv[i] = value[i] ^ value[block + i];
    char mode[] = "CS3";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
        OSSL_PARAM_construct_end(),
    };
    // Through a scratch buffer, so a failure leaves the caller's bytes as they were.
    uint8_t small[stack_scratch];
    std::unique_ptr<wiped_bytes> large;
    uint8_t* scratch = small;
    if (length > sizeof small) {
        large = std::make_unique<wiped_bytes>(length);
        scratch = large->data();
    }
    int done = 0, tail = 0;
    const bool ok = EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, params) == 1 &&
                    EVP_CipherUpdate(ctx.get(), scratch, &done, input, int(length)) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), scratch + done, &tail) == 1 && size_t(done + tail) == length;
    OPENSSL_cleanse(iv, sizeof iv);
    if (ok) std::copy(scratch, scratch + length, output);
    OPENSSL_cleanse(scratch, length);
    return ok;
}

#if defined(__x86_64__)
// AES-256 on the processor's AES instructions. A key secret is decrypted on
// every unlock, a thousand of them in a row, and a call through EVP costs
// several times the cipher itself; these keep the round keys on the stack
// (wiped after the call) and cost little more than the rounds.
#define WQ12_AES_TARGET __attribute__((target("aes,sse2")))

// One step of the AES-256 key expansion (the even round keys take the
// assist's word 3, the odd ones its word 2).
template <int word>
WQ12_AES_TARGET inline __m128i expand_step(__m128i previous, __m128i assist)
{
    assist = _mm_shuffle_epi32(assist, word == 3 ? 0xff : 0xaa);
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
    return _mm_xor_si128(previous, assist);
}

struct round_keys {
    __m128i k[15];
    WQ12_AES_TARGET __m128i key(int i) const { return k[i]; }
};

// Round keys where a key context keeps them, read in place: the context is
// the caller's memory, not necessarily aligned.
struct kept_keys {
    const uint8_t* bytes;
    WQ12_AES_TARGET __m128i key(int i) const
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
    }
};

WQ12_AES_TARGET void expand_encryption_keys(const uint8_t* key, round_keys& r)
{
    __m128i* k = r.k;
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + block));
    // The round constant must be an immediate, so the steps are written out.
    k[2] = expand_step<3>(k[0], _mm_aeskeygenassist_si128(k[1], 0x01));
    k[3] = expand_step<2>(k[1], _mm_aeskeygenassist_si128(k[2], 0x00));
    k[4] = expand_step<3>(k[2], _mm_aeskeygenassist_si128(k[3], 0x02));
    k[5] = expand_step<2>(k[3], _mm_aeskeygenassist_si128(k[4], 0x00));
    k[6] = expand_step<3>(k[4], _mm_aeskeygenassist_si128(k[5], 0x04));
    k[7] = expand_step<2>(k[5], _mm_aeskeygenassist_si128(k[6], 0x00));
    k[8] = expand_step<3>(k[6], _mm_aeskeygenassist_si128(k[7], 0x08));
    k[9] = expand_step<2>(k[7], _mm_aeskeygenassist_si128(k[8], 0x00));
    k[10] = expand_step<3>(k[8], _mm_aeskeygenassist_si128(k[9], 0x10));
    k[11] = expand_step<2>(k[9], _mm_aeskeygenassist_si128(k[10], 0x00));
    k[12] = expand_step<3>(k[10], _mm_aeskeygenassist_si128(k[11], 0x20));
    k[13] = expand_step<2>(k[11], _mm_aeskeygenassist_si128(k[12], 0x00));
    k[14] = expand_step<3>(k[12], _mm_aeskeygenassist_si128(k[13], 0x40));
}

// The equivalent inverse cipher's keys, in place: the encryption keys in
// reverse order, the inner ones through InvMixColumns.
WQ12_AES_TARGET void to_decryption_keys(round_keys& r)
{
    for (int i = 0; i < 7; ++i) std::swap(r.k[i], r.k[14 - i]);
    for (int i = 1; i < 14; ++i) r.k[i] = _mm_aesimc_si128(r.k[i]);
}

// Wipes round keys and blocks on the stack: the call costs a fraction of
// OPENSSL_cleanse's, which matters when it runs several times per secret.
// The empty asm statement keeps the compiler from dropping the stores.
inline void wipe(void* p, size_t n)
{
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

template <class Keys>
WQ12_AES_TARGET inline __m128i encrypt_block(const Keys& r, __m128i x)
{
    x = _mm_xor_si128(x, r.key(0));
    for (int i = 1; i < 14; ++i) x = _mm_aesenc_si128(x, r.key(i));
    return _mm_aesenclast_si128(x, r.key(14));
}

template <class Keys>
WQ12_AES_TARGET inline __m128i decrypt_block(const Keys& r, __m128i x)
{
    x = _mm_xor_si128(x, r.key(0));
    for (int i = 1; i < 14; ++i) x = _mm_aesdec_si128(x, r.key(i));
    return _mm_aesdeclast_si128(x, r.key(14));
}

// Two independent blocks round by round, so that each round of one runs
// while the other's is still in flight.
template <class Keys>
WQ12_AES_TARGET inline void decrypt_two(const Keys& r, __m128i& x, __m128i& y)
{
    __m128i k = r.key(0);
    x = _mm_xor_si128(x, k);
    y = _mm_xor_si128(y, k);
    for (int i = 1; i < 14; ++i) {
        k = r.key(i);
        x = _mm_aesdec_si128(x, k);
        y = _mm_aesdec_si128(y, k);
    }
    k = r.key(14);
    x = _mm_aesdeclast_si128(x, k);
    y = _mm_aesdeclast_si128(y, k);
}

WQ12_AES_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
WQ12_AES_TARGET inline void store(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

// CBC with ciphertext stealing, CS3: the last two blocks swapped and the
// final one cut to the data's length (a single block is plain CBC). Input
// and output may be the same buffer: each block is read before it is
// overwritten.
template <class Keys>
WQ12_AES_TARGET void cbc_cts_rounds(bool encrypt, const Keys& r, const uint8_t* value, const uint8_t* input,
                                    uint8_t* output, size_t length)
{
    __m128i chain = _mm_xor_si128(load(value), load(value + block));
    const size_t blocks = (length + block - 1) / block;
    const size_t last = length - block * (blocks - 1);  // 1 to 16 bytes
    uint8_t tail[block], out[block];
    if (blocks == 1) {
        const __m128i x = load(input);
        store(output, encrypt ? encrypt_block(r, _mm_xor_si128(x, chain))
                              : _mm_xor_si128(decrypt_block(r, x), chain));
    } else if (encrypt) {
        for (size_t i = 0; i + 1 < blocks; ++i) {
            chain = encrypt_block(r, _mm_xor_si128(load(input + i * block), chain));
            if (i + 2 < blocks) store(output + i * block, chain);
        }
        // chain is now the last full block's ciphertext, which goes last and
        // cut; the short last block is padded with zeros and chained on it.
        std::memset(tail, 0, sizeof tail);
        std::memcpy(tail, input + block * (blocks - 1), last);
        const __m128i final_block = encrypt_block(r, _mm_xor_si128(load(tail), chain));
        store(out, chain);
        store(output + block * (blocks - 2), final_block);
        std::memcpy(output + block * (blocks - 1), out, last);
    } else {
        for (size_t i = 0; i + 2 < blocks; ++i) {
            const __m128i c = load(input + i * block);
            store(output + i * block, _mm_xor_si128(decrypt_block(r, c), chain));
            chain = c;
        }
        if (last == block) {
            // Whole blocks (a 256-bit key secret, say): the swapped pair is
            // plain CBC in the other order, and the two decrypt side by side.
            const __m128i first = load(input + block * (blocks - 1));
            const __m128i second = load(input + block * (blocks - 2));
            __m128i x = first, y = second;
            decrypt_two(r, x, y);
            store(output + block * (blocks - 2), _mm_xor_si128(x, chain));
            store(output + block * (blocks - 1), _mm_xor_si128(y, first));
        } else {
            // The full block before the cut one is the last block's
            // ciphertext: decrypted, it is the zero-padded plaintext
            // combined with the cut block, whose missing bytes it therefore
            // carries.
            const __m128i z = decrypt_block(r, load(input + block * (blocks - 2)));
            std::memcpy(tail, input + block * (blocks - 1), last);
            store(out, z);
            uint8_t whole[block];
            std::memcpy(whole, tail, last);
            std::memcpy(whole + last, out + last, block - last);
            for (size_t i = 0; i < last; ++i) out[i] = uint8_t(out[i] ^ tail[i]);
            const __m128i previous = _mm_xor_si128(decrypt_block(r, load(whole)), chain);
            store(output + block * (blocks - 2), previous);
            std::memcpy(output + block * (blocks - 1), out, last);
            wipe(whole, sizeof whole);
        }
    }
    wipe(tail, sizeof tail);
    wipe(out, sizeof out);
}

WQ12_AES_TARGET void cbc_cts_processor(bool encrypt, const uint8_t* key, const uint8_t* value,
                                       const uint8_t* input, uint8_t* output, size_t length)
{
    round_keys r;
    expand_encryption_keys(key, r);
    if (!encrypt) to_decryption_keys(r);
    cbc_cts_rounds(encrypt, r, value, input, output, length);
    wipe(&r, sizeof r);
}

// The schedule holds the encryption keys and, after them, the decryption
// keys, both made once for a key context and used where they lie.
WQ12_AES_TARGET void fill_schedule(const uint8_t* key, uint8_t* schedule)
{
    round_keys r;
    expand_encryption_keys(key, r);
    std::memcpy(schedule, r.k, sizeof r.k);
    to_decryption_keys(r);
    std::memcpy(schedule + sizeof r.k, r.k, sizeof r.k);
    wipe(&r, sizeof r);
}

WQ12_AES_TARGET void cbc_cts_scheduled(bool encrypt, const uint8_t* schedule, const uint8_t* value,
                                       const uint8_t* input, uint8_t* output, size_t length)
{
    const kept_keys r{schedule + (encrypt ? 0 : sizeof(round_keys::k))};
    cbc_cts_rounds(encrypt, r, value, input, output, length);
}

bool processor_aes()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    }();
    return has;
}
#else
bool processor_aes() { return false; }
void cbc_cts_processor(bool, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void fill_schedule(const uint8_t*, uint8_t*) {}
void cbc_cts_scheduled(bool, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}
#endif

bool cbc_cts(bool encrypt, const uint8_t* key, const uint8_t* value, const uint8_t* input,
             uint8_t* output, size_t length, const uint8_t* schedule)
{
    if (schedule && processor_aes()) {
        cbc_cts_scheduled(encrypt, schedule, value, input, output, length);
        return true;
    }
    if (processor_aes()) {
        cbc_cts_processor(encrypt, key, value, input, output, length);
        return true;
    }
    return cbc_cts_openssl(encrypt, key, value, input, output, length);
}

// AES-256 on single blocks, for the CBC-MAC and the extra blocks of FF1.
class block_cipher {
 public:
    explicit block_cipher(const uint8_t* key) : ctx_(EVP_CIPHER_CTX_new())
    {
        ok_ = ctx_ && EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
    }
    bool ok() const { return ok_; }
    bool encrypt(uint8_t data[block])
    {
        int done = 0;
        ok_ = ok_ && EVP_EncryptUpdate(ctx_.get(), data, &done, data, int(block)) == 1 &&
              done == int(block);
        return ok_;
    }

 private:
    cipher_ctx_ptr ctx_;
    bool ok_ = false;
};

uint64_t power(uint32_t radix, size_t exponent, bool& overflow)
{
    unsigned __int128 p = 1;
    for (size_t i = 0; i < exponent; ++i) {
        p *= radix;
        if (p >= (unsigned __int128)1 << 63) overflow = true;
        if (overflow) return 0;
    }
    return uint64_t(p);
}

size_t bit_length(uint64_t x)
{
    size_t n = 0;
    while (x) {
        ++n;
        x >>= 1;
    }
    return n;
}

uint64_t num(const uint32_t* x, size_t n, uint32_t radix)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * radix + x[i];
    return v;
}

void str(uint64_t v, uint32_t radix, uint32_t* out, size_t m)
{
    for (size_t i = m; i-- > 0;) {
        out[i] = uint32_t(v % radix);
        v /= radix;
    }
}

}  // namespace

bool ff1(bool encrypt, const uint8_t key[key_size], const uint8_t* tweak, size_t tweak_length,
         uint32_t radix, const uint32_t* input, uint32_t* output, size_t n)
{
    if (n < 2 || radix < 2 || radix > (1u << 16) || tweak_length > 0xffffffffu) return false;
    for (size_t i = 0; i < n; ++i)
        if (input[i] >= radix) return false;
    const size_t u = n / 2, v = n - u;
    bool overflow = false;
    const uint64_t modulus_u = power(radix, u, overflow);
    const uint64_t modulus_v = power(radix, v, overflow);
    if (overflow) return false;
    const size_t b = (bit_length(modulus_v - 1) + 7) / 8;
    const size_t d = 4 * ((b + 3) / 4) + 4;
    if (d > 16) return false;

    block_cipher aes(key);
    if (!aes.ok()) return false;

    const size_t t = tweak_length;
    uint8_t p[block] = {1, 2, 1, uint8_t(radix >> 16), uint8_t(radix >> 8), uint8_t(radix), 10,
                        uint8_t(u), uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n),
                        uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
    const size_t pad = (block - (t + b + 1) % block) % block;
    wiped_bytes q(t + pad + 1 + b);
    for (size_t i = 0; i < t; ++i) q[i] = tweak[i];
    for (size_t i = 0; i < pad; ++i) q[t + i] = 0;

    uint64_t a = num(input, u, radix);
    uint64_t bb = num(input + u, v, radix);
    uint8_t r[block];
    bool ok = true;
    for (int step = 0; step < 10 && ok; ++step) {
        const int i = encrypt ? step : 9 - step;
        q[t + pad] = uint8_t(i);
        uint64_t numeral = encrypt ? bb : a;
        for (size_t k = b; k-- > 0;) {
            q[t + pad + 1 + k] = uint8_t(numeral);
            numeral >>= 8;
        }
        // R = PRF(P || Q): the CBC-MAC under the key.
        for (size_t k = 0; k < block; ++k) r[k] = p[k];
        ok = aes.encrypt(r);
        for (size_t at = 0; ok && at < q.size(); at += block) {
            for (size_t k = 0; k < block; ++k) r[k] ^= q[at + k];
            ok = aes.encrypt(r);
        }
        // d is at most 16 here, so S is the first d bytes of R.
        unsigned __int128 y = 0;
        for (size_t k = 0; k < d; ++k) y = (y << 8) | r[k];
        const uint64_t modulus = (i % 2 == 0) ? modulus_u : modulus_v;
        const uint64_t ym = uint64_t(y % modulus);
        if (encrypt) {
            const uint64_t c = uint64_t(((unsigned __int128)a + ym) % modulus);
            a = bb;
            bb = c;
        } else {
            const uint64_t c = uint64_t(((unsigned __int128)bb + modulus - ym) % modulus);
            bb = a;
            a = c;
        }
    }
    OPENSSL_cleanse(r, sizeof r);
    if (ok) {
        str(a, radix, output, u);
        str(bb, radix, output + u, v);
    }
    a = bb = 0;
    return ok;
}

bool has_processor_aes() { return processor_aes(); }

bool make_schedule(const uint8_t key[key_size], uint8_t schedule[schedule_size])
{
    if (!key || !schedule || !processor_aes()) return false;
    fill_schedule(key, schedule);
    return true;
}

bool cbc_cts_through(cts_engine engine, bool encrypt, const uint8_t key[key_size], const uint8_t value[value_size],
                     const uint8_t* input, uint8_t* output, size_t length)
{
    if (!key || !value || !input || !output || length < block) return false;
    if (engine == cts_engine::openssl) return cbc_cts_openssl(encrypt, key, value, input, output, length);
    if (!processor_aes()) return false;
    if (engine == cts_engine::processor_scheduled) {
        uint8_t schedule[schedule_size];
        fill_schedule(key, schedule);
        cbc_cts_scheduled(encrypt, schedule, value, input, output, length);
        wipe(schedule, sizeof schedule);
        return true;
    }
    cbc_cts_processor(encrypt, key, value, input, output, length);
    return true;
}

bool crypt(bool encrypt, const uint8_t key[key_size], const uint8_t value[value_size],
           const uint8_t* input, uint8_t* output, size_t length, const uint8_t* schedule)
{
    if (length == 0) return true;
    if (!key || !value || !input || !output) return false;
    if (length >= block) return cbc_cts(encrypt, key, value, input, output, length, schedule);
    // Short data: the bits, most significant first, as FF1 numerals of radix 2.
    const size_t n = 8 * length;
    std::vector<uint32_t> bits(n);
    for (size_t i = 0; i < n; ++i) bits[i] = (input[i / 8] >> (7 - i % 8)) & 1u;
    const bool ok = ff1(encrypt, key, value, value_size, 2, bits.data(), bits.data(), n);
    if (ok) {
        for (size_t i = 0; i < length; ++i) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8; ++k) byte = uint8_t(byte << 1) | uint8_t(bits[8 * i + k]);
            output[i] = byte;
        }
    }
    OPENSSL_cleanse(bits.data(), bits.size() * sizeof(uint32_t));
    return ok;
}

}  // namespace wq12
