// Algorithm 0x12 through OpenSSL's EVP interface: AES-256-CBC-CTS (CS3) and
// FF1 on AES-256 (CBC-MAC and ECB blocks).
#include "standins/cryptolib/wq12_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>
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

bool cbc_cts(bool encrypt, const uint8_t* key, const uint8_t* value, const uint8_t* input,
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

bool crypt(bool encrypt, const uint8_t key[key_size], const uint8_t value[value_size],
           const uint8_t* input, uint8_t* output, size_t length)
{
    if (length == 0) return true;
    if (!key || !value || !input || !output) return false;
    if (length >= block) return cbc_cts(encrypt, key, value, input, output, length);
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
