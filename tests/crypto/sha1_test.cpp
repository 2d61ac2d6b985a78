// SHA-1, HMAC-SHA-1 and PBKDF2-HMAC-SHA-1 on both engines, against the
// published vectors and against OpenSSL on random input.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/builtin_hash.h"
#include "crypto/constants.h"
#include "crypto/sha1.h"

// Names the engine in test listings.
void PrintTo(sha1_engine engine, std::ostream* os)
{
    *os << (engine == sha1_engine::portable ? "portable" : "hardware");
}

namespace {

std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

std::vector<uint8_t> openssl_pbkdf2(const void* p, size_t pn, const void* s, size_t sn, uint32_t c,
                                    size_t n)
{
    std::vector<uint8_t> out(n);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(static_cast<const char*>(p), int(pn),
                                     static_cast<const unsigned char*>(s), int(sn), int(c), int(n),
                                     out.data()),
              1);
    return out;
}

// Each case runs once on the portable engine and once on the hardware one.
class Sha1Engine : public ::testing::TestWithParam<sha1_engine> {
 protected:
    void SetUp() override
    {
        if (GetParam() == sha1_engine::hardware && !sha1_hardware_available())
            GTEST_SKIP() << "no SHA instructions on this processor";
        sha1_force_portable(GetParam() == sha1_engine::portable);
        ASSERT_EQ(sha1_active_engine(), GetParam());
    }
    void TearDown() override { sha1_force_portable(false); }
};

INSTANTIATE_TEST_SUITE_P(Engines, Sha1Engine,
                         ::testing::Values(sha1_engine::portable, sha1_engine::hardware),
                         [](const auto& info) {
                             return info.param == sha1_engine::portable ? "portable" : "hardware";
                         });

TEST_P(Sha1Engine, PublishedDigests)
{
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 20));
        uint8_t digest[sha1_digest_size];
        sha1(c.message.data(), c.message.size(), digest);
        EXPECT_EQ(hex(digest, sizeof digest), c.digest);
    }
}

// Splitting the input anywhere must not change the digest: the buffering
// around block boundaries and the padding at 55, 56 and 64 bytes.
TEST_P(Sha1Engine, AnySplitMatchesOpenSsl)
{
    std::mt19937 rng(7);
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 200, 1 << 20}) {
        SCOPED_TRACE(n);
        const auto data = random_bytes(rng, n);
        uint8_t expected[SHA_DIGEST_LENGTH];
        SHA1(data.data(), n, expected);
        for (int trial = 0; trial < 8; ++trial) {
            WQ_sha1 context;
            size_t at = 0;
            while (at < n) {
                const size_t take = std::min<size_t>(n - at, rng() % 150);
                context.update(data.data() + at, take);
                at += take;
            }
            uint8_t digest[sha1_digest_size];
            context.final(digest);
            ASSERT_EQ(hex(digest, 20), hex(expected, 20));
        }
    }
}

TEST_P(Sha1Engine, HmacMatchesOpenSslAroundTheBlockSize)
{
    std::mt19937 rng(11);
    for (size_t key_length : {0, 1, 20, 63, 64, 65, 200}) {
        SCOPED_TRACE(key_length);
        const auto key = random_bytes(rng, key_length);
        const auto data = random_bytes(rng, 1 + rng() % 300);
        uint8_t expected[SHA_DIGEST_LENGTH];
        unsigned expected_length = 0;
        HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), expected,
             &expected_length);
        const WQ_hmac_sha1 hmac(key.data(), key.size());
        uint8_t mac[sha1_digest_size];
        hmac.mac(data.data(), data.size(), mac);
        EXPECT_EQ(hex(mac, 20), hex(expected, expected_length));
        // A primed HMAC gives the same answer on every use.
        hmac.mac(data.data(), data.size(), mac);
        EXPECT_EQ(hex(mac, 20), hex(expected, expected_length));
    }
}

TEST_P(Sha1Engine, Rfc6070Vectors)
{
    const struct {
        std::string password, salt;
        uint32_t iterations;
        size_t length;
        const char* key;
    } cases[] = {
        {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iterations);
        std::vector<uint8_t> key(c.length);
        pbkdf2_hmac_sha1(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(),
                         c.iterations, key.data(), key.size());
        EXPECT_EQ(hex(key.data(), key.size()), c.key);
    }
}

// Output lengths that end inside a block, on a block and after an odd number
// of blocks (the hardware engine pairs blocks).
TEST_P(Sha1Engine, Pbkdf2MatchesOpenSslForEveryOutputShape)
{
    std::mt19937 rng(13);
    for (size_t length : {1, 12, 20, 21, 32, 40, 41, 60, 64, 100}) {
        SCOPED_TRACE(length);
        const auto password = random_bytes(rng, rng() % 100);
        const auto salt = random_bytes(rng, rng() % 80);
        const uint32_t iterations = 1 + rng() % 50;
        std::vector<uint8_t> key(length);
        pbkdf2_hmac_sha1(password.data(), password.size(), salt.data(), salt.size(), iterations,
                         key.data(), key.size());
        EXPECT_EQ(key, openssl_pbkdf2(password.data(), password.size(), salt.data(), salt.size(),
                                      iterations, length));
    }
}

// The password key: UTF-16LE bytes, the fixed salt, 8193 iterations, 32
// bytes. 32 characters are 64 bytes, used as the HMAC key directly; 33 are
// hashed first.
TEST_P(Sha1Engine, PasswordKeyIsStandardPbkdf2OverUtf16Le)
{
    const std::u16string passwords[] = {
        u"", u"x", std::u16string(32, u'k'), std::u16string(33, u'k'), u"Passw\u00f6rd \u20ac\U0001F511",
        u"0123456789abcdefghijklmnopqrstuv",
    };
    for (const auto& p : passwords) {
        SCOPED_TRACE(p.size());
        std::vector<uint8_t> bytes;
        for (char16_t u : p) {
            bytes.push_back(uint8_t(u));
            bytes.push_back(uint8_t(u >> 8));
        }
        uint8_t key[32];
        EXPECT_TRUE(builtin_password_key(p.c_str(), key));
        EXPECT_EQ(std::vector<uint8_t>(key, key + 32),
                  openssl_pbkdf2(bytes.data(), bytes.size(), fixed_salt_constant, fixed_salt_length, 8193, 32));
    }
    uint8_t from_null[32], from_empty[32];
    builtin_password_key(nullptr, from_null);
    builtin_password_key(u"", from_empty);
    EXPECT_EQ(hex(from_null, 32), hex(from_empty, 32));
}

TEST_P(Sha1Engine, MessageDigestIsSha1InANewBuffer)
{
    std::mt19937 rng(17);
    for (size_t n : {0, 2, 1 << 20}) {
        SCOPED_TRACE(n);
        const auto data = random_bytes(rng, n);
        uint8_t expected[SHA_DIGEST_LENGTH];
        SHA1(data.data(), n, expected);
        const auto digest = builtin_message_digest(data.data(), n);
        ASSERT_TRUE(digest);
        EXPECT_EQ(hex(digest.get(), 20), hex(expected, 20));
    }
}

TEST(Sha1Engines, BothEnginesAgreeOnRandomInput)
{
    if (!sha1_hardware_available()) GTEST_SKIP() << "no SHA instructions on this processor";
    std::mt19937 rng(19);
    for (int trial = 0; trial < 50; ++trial) {
        const auto password = random_bytes(rng, rng() % 130);
        const auto salt = random_bytes(rng, rng() % 70);
        const uint32_t iterations = 1 + rng() % 300;
        uint8_t keys[2][40];
        for (int portable = 0; portable < 2; ++portable) {
            sha1_force_portable(portable != 0);
            pbkdf2_hmac_sha1(password.data(), password.size(), salt.data(), salt.size(), iterations,
                             keys[portable], sizeof keys[portable]);
        }
        sha1_force_portable(false);
        ASSERT_EQ(hex(keys[0], 40), hex(keys[1], 40));
    }
}

}  // namespace
