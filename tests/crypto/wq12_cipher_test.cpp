// The stand-in library's algorithm 0x12: FF1 against the published AES-256
// samples, and the properties the key stores rely on for every length.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "standins/cryptolib/wq12_cipher.h"

namespace {

std::vector<uint8_t> from_hex(const std::string& h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::vector<uint32_t> numerals(const std::string& s)
{
    std::vector<uint32_t> v;
    for (char c : s) v.push_back(c <= '9' ? uint32_t(c - '0') : uint32_t(c - 'a' + 10));
    return v;
}

std::string text(const std::vector<uint32_t>& v)
{
    std::string s;
    for (uint32_t n : v) s += char(n < 10 ? '0' + n : 'a' + (n - 10));
    return s;
}

TEST(Ff1, PublishedAes256Samples)
{
    const auto key = from_hex("2B7E151628AED2A6ABF7158809CF4F3CEF4359D8D580AA4F7F036D6F04FC6A94");
    const struct {
        const char* tweak;
        uint32_t radix;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"", 10, "0123456789", "6657667009"},
        {"39383736353433323130", 10, "0123456789", "1001623463"},
        {"3737373770717273373737", 36, "0123456789abcdefghi", "xs8a0azh2avyalyzuwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        const auto tweak = from_hex(c.tweak);
        const auto plain = numerals(c.plain);
        std::vector<uint32_t> out(plain.size()), back(plain.size());
        ASSERT_TRUE(wq12::ff1(true, key.data(), tweak.data(), tweak.size(), c.radix, plain.data(),
                              out.data(), plain.size()));
        EXPECT_EQ(text(out), c.cipher);
        ASSERT_TRUE(wq12::ff1(false, key.data(), tweak.data(), tweak.size(), c.radix, out.data(),
                              back.data(), out.size()));
        EXPECT_EQ(text(back), c.plain);
    }
}

TEST(Ff1, RefusesWhatItCannotHold)
{
    const uint8_t key[32] = {};
    std::vector<uint32_t> x(200, 1);
    EXPECT_FALSE(wq12::ff1(true, key, nullptr, 0, 10, x.data(), x.data(), 1));     // too short
    EXPECT_FALSE(wq12::ff1(true, key, nullptr, 0, 10, x.data(), x.data(), 200));   // too wide
    x[0] = 10;
    EXPECT_FALSE(wq12::ff1(true, key, nullptr, 0, 10, x.data(), x.data(), 4));     // not a numeral
}

// Every length from one byte up round-trips in place, keeps its length, and
// is deterministic; and the mode is no stream cipher: two plaintexts of one
// length under one key and value do not differ by their ciphertexts'
// difference (which would hand out every secret once one plaintext is known).
TEST(Wq12, EveryLengthRoundTripsInPlaceAndIsAPermutation)
{
    std::mt19937 rng(23);
    uint8_t key[32], value[32];
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : value) b = uint8_t(rng());
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 70; ++n) lengths.push_back(n);
    lengths.push_back(1000);
    lengths.push_back(4099);
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> a(n), b(n);
        for (auto& x : a) x = uint8_t(rng());
        for (auto& x : b) x = uint8_t(rng());
        b[0] = uint8_t(a[0] ^ 1);
        std::vector<uint8_t> ca = a, cb = b, again = a;
        ASSERT_TRUE(wq12::crypt(true, key, value, ca.data(), ca.data(), n));
        ASSERT_TRUE(wq12::crypt(true, key, value, cb.data(), cb.data(), n));
        ASSERT_TRUE(wq12::crypt(true, key, value, again.data(), again.data(), n));
        EXPECT_EQ(ca, again);
        EXPECT_NE(ca, a);
        bool same_difference = true;
        for (size_t i = 0; i < n; ++i) same_difference &= (ca[i] ^ cb[i]) == (a[i] ^ b[i]);
        EXPECT_FALSE(same_difference);
        ASSERT_TRUE(wq12::crypt(false, key, value, ca.data(), ca.data(), n));
        EXPECT_EQ(ca, a);
    }
}

TEST(Wq12, KeyAndValueBothMatter)
{
    uint8_t key[32] = {1}, value[32] = {2};
    const std::vector<uint8_t> plain(32, 0);
    for (size_t n : {size_t(5), size_t(20), size_t(32)}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> base(plain.begin(), plain.begin() + long(n)), other_key = base, other_value = base;
        ASSERT_TRUE(wq12::crypt(true, key, value, base.data(), base.data(), n));
        key[31] ^= 0x80;
        ASSERT_TRUE(wq12::crypt(true, key, value, other_key.data(), other_key.data(), n));
        key[31] ^= 0x80;
        value[31] ^= 0x80;
        ASSERT_TRUE(wq12::crypt(true, key, value, other_value.data(), other_value.data(), n));
        value[31] ^= 0x80;
        EXPECT_NE(base, other_key);
        EXPECT_NE(base, other_value);
    }
}

// AES-256-CBC with ciphertext stealing (CS3) under the value's two halves
// combined, from a context of its own: what stored files were written with.
std::vector<uint8_t> reference_cbc_cs3(bool encrypt, const uint8_t* key, const uint8_t* value,
                                       const std::vector<uint8_t>& input)
{
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = uint8_t(value[i] ^ value[16 + i]);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC-CTS", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    char mode[] = "CS3";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
                                 OSSL_PARAM_construct_end()};
    std::vector<uint8_t> out(input.size());
    int done = 0, tail = 0;
    const bool ok = cipher && ctx && EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, params) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &done, input.data(), int(input.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + done, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok);
    return out;
}

}  // namespace

// From 16 bytes on, the output is exactly AES-256-CBC-CS3's, whatever came
// before on the thread: calls alternate keys, values and directions, and a
// second thread runs them too.
TEST(Wq12, LongDataIsCbcCs3UnderTheFoldedValue)
{
    auto run = [] {
        std::mt19937 rng(41);
        uint8_t keys[2][32], values[2][32];
        for (auto& k : keys)
            for (auto& b : k) b = uint8_t(rng());
        for (auto& v : values)
            for (auto& b : v) b = uint8_t(rng());
        int round = 0;
        for (size_t n : {size_t(16), size_t(20), size_t(32), size_t(33), size_t(48), size_t(300), size_t(1000)}) {
            for (int which = 0; which < 2; ++which, ++round) {
                SCOPED_TRACE(n);
                const uint8_t* key = keys[which];
                const uint8_t* value = values[(round / 2) % 2];
                std::vector<uint8_t> plain(n);
                for (auto& b : plain) b = uint8_t(rng());
                std::vector<uint8_t> data = plain;
                ASSERT_TRUE(wq12::crypt(true, key, value, data.data(), data.data(), n));
                EXPECT_EQ(data, reference_cbc_cs3(true, key, value, plain));
                ASSERT_TRUE(wq12::crypt(false, key, value, data.data(), data.data(), n));
                EXPECT_EQ(data, plain);
                // Decrypting text that was never encrypted here gives the reference's answer too.
                std::vector<uint8_t> other = plain;
                ASSERT_TRUE(wq12::crypt(false, key, value, other.data(), other.data(), n));
                EXPECT_EQ(other, reference_cbc_cs3(false, key, value, plain));
            }
        }
    };
    run();
    std::thread second(run);
    second.join();
}

// The processor's AES instructions and OpenSSL give the reference's bytes for
// every length from one block up (the cut last block takes each size), in
// place and apart, both ways. On a processor without the instructions the
// processor engine must say so rather than answer.
TEST(Wq12, BothEnginesAreCbcCs3AtEveryLength)
{
    std::mt19937 rng(7);
    uint8_t key[32], value[32];
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : value) b = uint8_t(rng());
    std::vector<size_t> lengths;
    for (size_t n = 16; n <= 100; ++n) lengths.push_back(n);
    lengths.push_back(4099);
    const bool processor = wq12::has_processor_aes();
    for (const wq12::cts_engine engine :
         {wq12::cts_engine::processor, wq12::cts_engine::processor_scheduled, wq12::cts_engine::openssl}) {
        const bool usable = engine == wq12::cts_engine::openssl || processor;
        for (size_t n : lengths) {
            SCOPED_TRACE(testing::Message() << "engine " << int(engine) << ", length " << n);
            std::vector<uint8_t> plain(n), apart(n);
            for (auto& b : plain) b = uint8_t(rng());
            const auto expected = reference_cbc_cs3(true, key, value, plain);
            std::vector<uint8_t> data = plain;
            ASSERT_EQ(wq12::cbc_cts_through(engine, true, key, value, data.data(), data.data(), n), usable);
            if (!usable) break;
            EXPECT_EQ(data, expected);
            ASSERT_TRUE(wq12::cbc_cts_through(engine, false, key, value, data.data(), apart.data(), n));
            EXPECT_EQ(apart, plain);
            ASSERT_TRUE(wq12::cbc_cts_through(engine, false, key, value, data.data(), data.data(), n));
            EXPECT_EQ(data, plain);
            // Bytes that were never encrypted here decrypt as the reference decrypts them.
            ASSERT_TRUE(wq12::cbc_cts_through(engine, false, key, value, plain.data(), apart.data(), n));
            EXPECT_EQ(apart, reference_cbc_cs3(false, key, value, plain));
        }
    }
}
