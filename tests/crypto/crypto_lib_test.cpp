// The crypto library binding against the stand-in library built by the
// project, installed into a sandbox folder named by InstallDir, and against
// libraries that misbehave in one way each. The binding's state is
// process-wide; ctest runs every test in a process of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/builtin_hash.h"
#include "crypto/constants.h"
#include "crypto/crypto_lib.h"
#include "crypto/nxk_exception.h"
#include "foundation/trace.h"
#include "platform/modules.h"
#include "standins/cryptolib/wq12_cipher.h"
#include "tests/fixtures/sandbox.h"

namespace {

using wq::platform::registry::root_key;

constexpr const char16_t* settings = u"SOFTWARE\\Harlune\\Velloria";
constexpr const char16_t* install_dir = u"C:\\Program Files\\Harlune\\Velloria";

// Every trace line while it lives.
class trace_recorder {
 public:
    trace_recorder()
    {
        id_ = add_trace_observer([this](std::u16string_view text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~trace_recorder() { remove_trace_observer(id_); }
    int count(std::u16string_view needle) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& line : lines_)
            for (size_t at = line.find(needle); at != std::u16string::npos; at = line.find(needle, at + 1)) ++n;
        return n;
    }

 private:
    mutable std::mutex mutex_;
    std::vector<std::u16string> lines_;
    trace_observer_id id_ = 0;
};

std::vector<uint8_t> utf16le(std::u16string_view text)
{
    std::vector<uint8_t> bytes;
    for (char16_t u : text) {
        bytes.push_back(uint8_t(u));
        bytes.push_back(uint8_t(u >> 8));
    }
    return bytes;
}

std::vector<uint8_t> pbkdf2(const EVP_MD* md, const std::vector<uint8_t>& password, const uint8_t* salt,
                            size_t salt_length, int iterations, size_t length)
{
    std::vector<uint8_t> out(length);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()),
                                salt, int(salt_length), iterations, md, int(length), out.data()),
              1);
    return out;
}

std::vector<uint8_t> builtin_key(const char16_t* password)
{
    std::vector<uint8_t> key(32);
    builtin_password_key(password, key.data());
    return key;
}

class CryptoLib : public ::testing::Test {
 protected:
    CryptoLib()
    {
        install_folder_ = box_.add_drive('C') + "/Program Files/Harlune/Velloria";
        std::filesystem::create_directories(install_folder_);
    }

    // Copies a built library into the install folder under its own name.
    void install(const std::string& from_folder, const std::string& name)
    {
        std::filesystem::copy_file(from_folder + "/" + name + ".so", install_folder_ + "/" + name + ".so",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void install_standin(const std::string& name) { install(WQ_CRYPTOLIB_DIR, name); }
    void set_install_dir() { box_.set_string(root_key::local_machine, settings, u"InstallDir", install_dir); }

    wq::test::sandbox box_;
    std::string install_folder_;
    trace_recorder traces_;
};

TEST_F(CryptoLib, NormalModeKeysAndDigestsAreBuiltIn)
{
    install_standin("gvdcc64");
    set_install_dir();
    uint8_t salt_a[32] = {1}, salt_b[32] = {2};
    std::vector<uint8_t> key_a(32), key_b(32);
    ASSERT_TRUE(Crypto_lib::generate_password_key(u"secret", salt_a, 32, key_a.data(), true));
    ASSERT_TRUE(Crypto_lib::generate_password_key(u"secret", salt_b, 32, key_b.data(), true));
    EXPECT_EQ(key_a, key_b);
    EXPECT_EQ(key_a, builtin_key(u"secret"));
    EXPECT_FALSE(Crypto_lib::fips_mode());

    size_t length = 0;
    const auto digest = Crypto_lib::message_digest("abc", 3, &length);
    ASSERT_TRUE(digest);
    ASSERT_EQ(length, 20u);
    uint8_t expected[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>("abc"), 3, expected);
    EXPECT_EQ(std::vector<uint8_t>(digest.get(), digest.get() + 20), std::vector<uint8_t>(expected, expected + 20));

    EXPECT_EQ(traces_.count(u"Crypto_lib::init_crypto_lib: This means TULO is in non FIPS mode\n"), 1);
    EXPECT_EQ(traces_.count(u"Crypto_lib::generate_password_key: Calling wqencryption api to generate the password.\n"), 2);
    EXPECT_EQ(traces_.count(u"Crypto_lib::message_digest: Calling wqencryption api to get the message digest.\n"), 1);
}

// Which FipsMode values select FIPS mode: exactly the text "1", or a number
// that reads "1". Only the library of the expected mode is installed, so
// the binding must also pick the right file.
struct fips_case {
    const char* name;
    bool as_number;
    const char16_t* text;
    DWORD number;
    bool fips;
};

void PrintTo(const fips_case& c, std::ostream* os) { *os << c.name; }

class FipsModeValue : public CryptoLib, public ::testing::WithParamInterface<fips_case> {};

INSTANTIATE_TEST_SUITE_P(
    Values, FipsModeValue,
    ::testing::Values(fips_case{"text_1", false, u"1", 0, true}, fips_case{"text_01", false, u"01", 0, false},
                      fips_case{"text_true", false, u"true", 0, false},
                      fips_case{"text_empty", false, u"", 0, false},
                      fips_case{"number_1", true, nullptr, 1, true},
                      fips_case{"number_0", true, nullptr, 0, false},
                      fips_case{"number_11", true, nullptr, 11, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FipsModeValue, SelectsTheModeAndItsLibrary)
{
    const auto& c = GetParam();
    if (c.as_number)
        box_.set_dword(root_key::local_machine, settings, u"FipsMode", c.number);
    else
        box_.set_string(root_key::local_machine, settings, u"FipsMode", c.text);
    set_install_dir();
    install_standin(c.fips ? "gvdccf64" : "gvdcc64");

    const char16_t* password = u"p\u00e4ssword";
    std::vector<uint8_t> key(32);
    ASSERT_TRUE(Crypto_lib::generate_password_key(password, nullptr, 0, key.data(), true));
    EXPECT_EQ(Crypto_lib::fips_mode(), c.fips);
    size_t length = 0;
    const auto digest = Crypto_lib::message_digest("abc", 3, &length);
    ASSERT_TRUE(digest);
    if (c.fips) {
        EXPECT_EQ(key, pbkdf2(EVP_sha256(), utf16le(password), fixed_salt_constant, fixed_salt_length, 8193, 32));
        ASSERT_EQ(length, 32u);
        uint8_t expected[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const uint8_t*>("abc"), 3, expected);
        EXPECT_EQ(std::vector<uint8_t>(digest.get(), digest.get() + 32),
                  std::vector<uint8_t>(expected, expected + 32));
    } else {
        EXPECT_EQ(key, builtin_key(password));
        EXPECT_EQ(length, 20u);
    }
}

TEST_F(CryptoLib, WithoutInstallDirEveryServiceFails)
{
    install_standin("gvdcc64");
    box_.set_string(root_key::local_machine, settings, u"Other", u"x");
    uint8_t key[32] = {}, iv[32] = {}, data[20] = {};
    EXPECT_FALSE(Crypto_lib::generate_password_key(u"pw", nullptr, 0, key, true));
    EXPECT_FALSE(Crypto_lib::lib_encrypt_buffer(key, iv, data, sizeof data));
    EXPECT_FALSE(Crypto_lib::lib_decrypt_buffer(key, iv, data, sizeof data));
    EXPECT_FALSE(Crypto_lib::message_digest("abc", 3));
    uint32_t word = 0;
    EXPECT_FALSE(Crypto_lib::generate_hash(u"pw", 1, iv, 32, 32, &word, key));
    EXPECT_FALSE(Crypto_lib::initialised());
    // Both values are looked for on every attempt: FipsMode and InstallDir.
    EXPECT_EQ(traces_.count(u"Crypto_lib::get_key_value: No key found.\n"), 2 * 5);
}

TEST_F(CryptoLib, WithoutTheSettingsKeyEveryServiceFails)
{
    install_standin("gvdcc64");
    uint8_t key[32] = {}, iv[32] = {}, data[20] = {};
    EXPECT_FALSE(Crypto_lib::lib_encrypt_buffer(key, iv, data, sizeof data));
    EXPECT_EQ(traces_.count(u"Crypto_lib::open_key: key is not present.\n"), 2);
    EXPECT_EQ(traces_.count(u"Crypto_lib::lib_encrypt_buffer: Failed to perform encryption\n"), 0);
}

TEST_F(CryptoLib, AFolderWithoutTheLibraryIsLookedAtAgainOnEveryCall)
{
    set_install_dir();
    uint8_t key[32] = {7}, iv[32] = {9};
    uint8_t data[32] = {};
    for (int call = 1; call <= 3; ++call) {
        EXPECT_FALSE(Crypto_lib::lib_encrypt_buffer(key, iv, data, sizeof data));
        EXPECT_FALSE(Crypto_lib::message_digest(data, sizeof data));
        EXPECT_EQ(traces_.count(u"Crypto_lib::init_crypto_lib: No crypto library at "), 2 * call);
    }
    EXPECT_FALSE(Crypto_lib::initialised());
    for (uint8_t b : data) ASSERT_EQ(b, 0);

    install_standin("gvdcc64");
    EXPECT_TRUE(Crypto_lib::lib_encrypt_buffer(key, iv, data, sizeof data));
    EXPECT_TRUE(Crypto_lib::initialised());
    EXPECT_TRUE(Crypto_lib::message_digest(data, sizeof data));
    EXPECT_EQ(traces_.count(u"Crypto_lib::init_crypto_lib: No crypto library at "), 6);
}

// Round trips over the lengths in use (20-byte signatures, 32-byte keys and
// verification data, key secrets of any length). The ciphertext is the
// library's algorithm 0x12 itself, which pins direction, key and value.
TEST_F(CryptoLib, CipherRoundTripsEveryLengthInUse)
{
    install_standin("gvdcc64");
    set_install_dir();
    uint8_t key[32], iv[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = uint8_t(3 * i + 1);
        iv[i] = uint8_t(5 * i + 2);
    }
    Crypto_lib_key kept(key);
    for (size_t n : {1, 2, 15, 16, 17, 20, 31, 32, 33, 48, 64, 100, 1000}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> plain(n);
        for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 7 + n);
        std::vector<uint8_t> buffer = plain, expected(n);
        ASSERT_TRUE(wq12::crypt(true, key, iv, plain.data(), expected.data(), n));
        ASSERT_TRUE(Crypto_lib::lib_encrypt_buffer(key, iv, buffer.data(), n));
        EXPECT_EQ(buffer, expected);
        std::vector<uint8_t> again = plain;
        ASSERT_TRUE(Crypto_lib::lib_encrypt_buffer(key, iv, again.data(), n));
        EXPECT_EQ(again, buffer);
        // A key kept for many buffers gives the same bytes both ways.
        std::vector<uint8_t> kept_buffer = plain;
        ASSERT_TRUE(kept.encrypt(iv, kept_buffer.data(), n));
        EXPECT_EQ(kept_buffer, expected);
        ASSERT_TRUE(kept.decrypt(iv, kept_buffer.data(), n));
        EXPECT_EQ(kept_buffer, plain);
        ASSERT_TRUE(Crypto_lib::lib_decrypt_buffer(key, iv, buffer.data(), n));
        EXPECT_EQ(buffer, plain);
    }
    uint8_t other_iv[32];
    std::copy(iv, iv + 32, other_iv);
    other_iv[0] ^= 1;
    std::vector<uint8_t> a(32, 0), b(32, 0);
    ASSERT_TRUE(Crypto_lib::lib_encrypt_buffer(key, iv, a.data(), 32));
    ASSERT_TRUE(Crypto_lib::lib_encrypt_buffer(key, other_iv, b.data(), 32));
    EXPECT_NE(a, b);
}

TEST_F(CryptoLib, CipherRefusesKeysOfTheWrongLength)
{
    install_standin("gvdcc64");
    set_install_dir();
    uint8_t key[32] = {}, iv[32] = {}, data[20] = {};
    EXPECT_FALSE(Crypto_lib::nxkm_crypt(0, key, 16, iv, 32, data, sizeof data));
    EXPECT_EQ(traces_.count(u"Crypto_lib::nxkm_crypt: Failed to set key context (rc=cc000003) \n"), 1);
    EXPECT_FALSE(Crypto_lib::nxkm_crypt(0, key, 32, iv, 16, data, sizeof data));
    EXPECT_EQ(traces_.count(u"Crypto_lib::nxkm_crypt: Failed to encrypt (rc=cc000003) \n"), 1);
    EXPECT_TRUE(Crypto_lib::nxkm_crypt(0, key, 32, iv, 32, data, sizeof data));
}

// Without the fixed salt the library's PKCS #5 (PBKDF2-HMAC-SHA-256) runs
// with the given salt and 100000 iterations; generate_hash hands the salt
// field over zero-padded to 32 bytes and refuses what the block cannot hold.
TEST_F(CryptoLib, LibraryKeysFollowTheirParameters)
{
    install_standin("gvdcc64");
    set_install_dir();
    const char16_t* password = u"correct horse";
    const auto bytes = utf16le(password);
    uint8_t salt[32];
    for (int i = 0; i < 32; ++i) salt[i] = uint8_t(i);
    std::vector<uint8_t> key(32);
    ASSERT_TRUE(Crypto_lib::generate_password_key(password, salt, 32, key.data(), false));
    EXPECT_EQ(key, pbkdf2(EVP_sha256(), bytes, salt, 32, 100000, 32));

    std::vector<uint8_t> long_key(64);
    uint32_t word = 77;
    ASSERT_TRUE(Crypto_lib::generate_hash(password, 1000, salt, 16, 64, &word, long_key.data()));
    EXPECT_EQ(word, 0u);
    uint8_t padded[32] = {};
    std::copy(salt, salt + 16, padded);
    EXPECT_EQ(long_key, pbkdf2(EVP_sha256(), bytes, padded, 32, 1000, 64));

    // generate_password hands the library the salt's first 32 bytes, which
    // is all the block holds; generate_hash itself refuses more.
    uint8_t long_salt[48];
    for (int i = 0; i < 48; ++i) long_salt[i] = uint8_t(0xa0 + i);
    std::vector<uint8_t> from_long(32);
    ASSERT_TRUE(Crypto_lib::generate_password(password, long_salt, sizeof long_salt, from_long.data(), 1000));
    EXPECT_EQ(from_long, pbkdf2(EVP_sha256(), bytes, long_salt, 32, 1000, 32));
    std::vector<uint8_t> big(513);
    EXPECT_FALSE(Crypto_lib::generate_hash(password, 1000, salt, 33, 32, &word, big.data()));
    EXPECT_FALSE(Crypto_lib::generate_hash(password, 1000, salt, 32, 513, &word, big.data()));
    // The library refuses zero iterations; the binding reports its result word.
    EXPECT_FALSE(Crypto_lib::generate_hash(password, 0, salt, 32, 32, &word, big.data()));
    EXPECT_NE(word, 0u);
}

// Missing buffers fail the service with a trace line under its own name.
TEST_F(CryptoLib, MissingBuffersFailWithATrace)
{
    install_standin("gvdcc64");
    set_install_dir();
    uint8_t key[32] = {}, salt[32] = {};
    uint32_t word = 0;
    const struct {
        const char16_t* line;
        std::function<bool()> call;
    } cases[] = {
        {u"Crypto_lib::generate_password_key: Invalid parameter.\n",
         [&] { return Crypto_lib::generate_password_key(u"pw", salt, 32, nullptr, true); }},
        {u"Crypto_lib::message_digest: Invalid parameter.\n",
         [&] { return bool(Crypto_lib::message_digest(nullptr, 3)); }},
        {u"Crypto_lib::generate_hash: Invalid salt or key length.\n",
         [&] { return Crypto_lib::generate_hash(u"pw", 10, nullptr, 32, 32, &word, key); }},
        {u"Crypto_lib::nxkm_crypt: Invalid parameter.\n",
         [&] { return Crypto_lib::lib_encrypt_buffer(key, nullptr, key, 32); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line)));
        EXPECT_FALSE(c.call());
        EXPECT_EQ(traces_.count(c.line), 1);
    }
}

// A kept key refuses what lib_encrypt_buffer and lib_decrypt_buffer refuse,
// a null key or value among them, with the same lines.
TEST_F(CryptoLib, KeptKeysRefuseMissingBuffersAsTheOneShotCallsDo)
{
    install_standin("gvdcc64");
    set_install_dir();
    uint8_t key[32] = {}, iv[32] = {}, data[20] = {};
    const struct {
        const uint8_t* key;
        const uint8_t* iv;
        uint8_t* buffer;
    } cases[] = {{nullptr, iv, data}, {key, nullptr, data}, {key, iv, nullptr}};
    constexpr const char16_t* invalid = u"Crypto_lib::nxkm_crypt: Invalid parameter.\n";
    constexpr const char16_t* encrypt_failed = u"Crypto_lib::lib_encrypt_buffer: Failed to perform encryption\n";
    constexpr const char16_t* decrypt_failed = u"Crypto_lib::lib_decrypt_buffer: Failed to perform decryption\n";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(Crypto_lib::lib_encrypt_buffer(c.key, c.iv, c.buffer, sizeof data));
        EXPECT_FALSE(Crypto_lib::lib_decrypt_buffer(c.key, c.iv, c.buffer, sizeof data));
        Crypto_lib_key kept(c.key);
        EXPECT_FALSE(kept.encrypt(c.iv, c.buffer, sizeof data));
        EXPECT_FALSE(kept.decrypt(c.iv, c.buffer, sizeof data));
        ++n;
        EXPECT_EQ(traces_.count(invalid), 4 * n);
        EXPECT_EQ(traces_.count(encrypt_failed), 2 * n);
        EXPECT_EQ(traces_.count(decrypt_failed), 2 * n);
    }
    for (uint8_t b : data) EXPECT_EQ(b, 0);
}

TEST_F(CryptoLib, ConcurrentFirstInitialisationMakesOneFactory)
{
    install_standin("gvdcc64");
    set_install_dir();
    constexpr int threads = 16;
    std::latch start(threads);
    std::atomic<int> succeeded{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            uint8_t key[32] = {uint8_t(t)}, iv[32] = {}, data[20] = {};
            start.arrive_and_wait();
            if (Crypto_lib::lib_encrypt_buffer(key, iv, data, sizeof data)) ++succeeded;
        });
    }
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(succeeded.load(), threads);
    // One initialisation: two settings read, one FipsMode miss.
    EXPECT_EQ(traces_.count(u"Crypto_lib::open_key: Got the key.\n"), 2);
    EXPECT_EQ(traces_.count(u"This means TULO is in non FIPS mode\n"), 1);
    // Asking again keeps the module and the factory it has.
    EXPECT_TRUE(Crypto_lib::init_crypto_lib());
    EXPECT_EQ(traces_.count(u"Crypto_lib::open_key: Got the key.\n"), 2);
}

TEST_F(CryptoLib, ShutdownClearsTheStateAndTheNextCallStartsAgain)
{
    install_standin("gvdcc64");
    set_install_dir();
    uint8_t key[32] = {}, iv[32] = {}, data[20] = {};
    ASSERT_TRUE(Crypto_lib::lib_encrypt_buffer(key, iv, data, sizeof data));
    // A key kept across the shutdown has its context set again under the
    // library loaded anew.
    Crypto_lib_key kept(key);
    uint8_t kept_data[20] = {};
    ASSERT_TRUE(kept.encrypt(iv, kept_data, sizeof kept_data));
    Crypto_lib::shutdown_system_factory();
    EXPECT_FALSE(Crypto_lib::initialised());
    EXPECT_TRUE(Crypto_lib::lib_decrypt_buffer(key, iv, data, sizeof data));
    for (uint8_t b : data) EXPECT_EQ(b, 0);
    EXPECT_TRUE(kept.decrypt(iv, kept_data, sizeof kept_data));
    for (uint8_t b : kept_data) EXPECT_EQ(b, 0);
    EXPECT_EQ(traces_.count(u"This means TULO is in non FIPS mode\n"), 2);
}

TEST_F(CryptoLib, SettingsAreReadAsTextAndNumbers)
{
    box_.set_string(root_key::local_machine, settings, u"Text", u"C:\\Some Folder");
    box_.set_dword(root_key::local_machine, settings, u"Number", 42);
    box_.set_dword(root_key::local_machine, settings, u"Big", 0xFFFFFFFFu);
    WQ_string value;
    ASSERT_TRUE(Crypto_lib::get_key_value(settings, u"Text", Crypto_lib::settings_access, value));
    EXPECT_EQ(value, u"C:\\Some Folder");
    ASSERT_TRUE(Crypto_lib::get_key_value(settings, u"Number", Crypto_lib::settings_access, value));
    EXPECT_EQ(value, u"42");
    ASSERT_TRUE(Crypto_lib::get_key_value(settings, u"Big", Crypto_lib::settings_access, value));
    EXPECT_EQ(value, u"4294967295");
    EXPECT_EQ(traces_.count(u"Crypto_lib::open_key: Got the key.\n"), 3);

    EXPECT_FALSE(Crypto_lib::get_key_value(settings, u"Missing", Crypto_lib::settings_access, value));
    EXPECT_EQ(traces_.count(u"Crypto_lib::get_key_value: No key found.\n"), 1);
    EXPECT_FALSE(Crypto_lib::get_key_value(u"SOFTWARE\\Nobody", u"Text", Crypto_lib::settings_access, value));
    EXPECT_EQ(traces_.count(u"Crypto_lib::open_key: key is not present.\n"), 1);
    EXPECT_EQ(value, u"4294967295");
}

TEST_F(CryptoLib, SettingsOfOtherTypesAreNotRead)
{
    wq::test::write_host_file(box_.path("registry/HKEY_LOCAL_MACHINE.reg"),
                              "Windows Registry Editor Version 5.00\r\n\r\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harlune\\Velloria]\r\n"
                              "\"Blob\"=hex:01,02\r\n"
                              "\"Text\"=\"abc\"\r\n");
    WQ_string value;
    EXPECT_FALSE(Crypto_lib::get_key_value(settings, u"Blob", Crypto_lib::settings_access, value));
    ASSERT_TRUE(Crypto_lib::get_key_value(settings, u"Text", Crypto_lib::settings_access, value));
    EXPECT_EQ(value, u"abc");
}

// Libraries that misbehave in one way each: the binding fails the service
// with the message of that way and releases what it was handed.
struct fake_case {
    const char* folder;
    const char16_t* message;
};

void PrintTo(const fake_case& c, std::ostream* os) { *os << c.folder; }

class MisbehavingLibrary : public CryptoLib, public ::testing::WithParamInterface<fake_case> {};

INSTANTIATE_TEST_SUITE_P(
    Ways, MisbehavingLibrary,
    ::testing::Values(
        fake_case{"wrong_type", u"Crypto_lib::nxkm_crypt: Failed to get RUVi_crypto_disk_algs interface\n"},
        fake_case{"null_factory", u"Crypto_lib::init_crypto: Failed to get crypto factory"},
        fake_case{"no_entry", u"Crypto_lib::init_crypto: Failed to get the factory procaddress"},
        fake_case{"no_wq12", u"Crypto_lib::nxkm_crypt: Did not find algorithm with ID=0x12 \n"},
        fake_case{"no_crypt", u"Crypto_lib::nxkm_crypt: Extended TULO crypto APIs not supported by this DLL\n"}),
    [](const auto& info) { return std::string(info.param.folder); });

TEST_P(MisbehavingLibrary, FailsTheServiceWithItsMessage)
{
    install(std::string(WQ_FAKE_CRYPTOLIB_DIR) + "/" + GetParam().folder, "gvdcc64");
    set_install_dir();
    uint8_t key[32] = {}, iv[32] = {}, data[20] = {};
    for (int call = 1; call <= 2; ++call) {
        EXPECT_FALSE(Crypto_lib::lib_encrypt_buffer(key, iv, data, sizeof data));
        EXPECT_EQ(traces_.count(GetParam().message), call);
    }
    // A kept key fails each call the same way, with the same lines.
    {
        constexpr const char16_t* outer = u"Crypto_lib::lib_encrypt_buffer: Failed to perform encryption\n";
        const int outer_per_call = traces_.count(outer) / 2;
        Crypto_lib_key kept(key);
        for (int call = 3; call <= 4; ++call) {
            EXPECT_FALSE(kept.encrypt(iv, data, sizeof data));
            EXPECT_EQ(traces_.count(GetParam().message), call);
            EXPECT_EQ(traces_.count(outer), outer_per_call * call);
        }
    }
    for (uint8_t b : data) EXPECT_EQ(b, 0);

    const auto module = wq::platform::load_library(std::u16string(install_dir) + u"\\gvdcc64.dll");
    ASSERT_TRUE(module);
    const auto live = reinterpret_cast<int (*)()>(wq::platform::get_proc_address(module, "fake_live_instances"));
    ASSERT_TRUE(live);
    EXPECT_EQ(live(), 0);
}

TEST_F(CryptoLib, InstancesOfTheWrongTypeAreRefusedAndReleased)
{
    install(std::string(WQ_FAKE_CRYPTOLIB_DIR) + "/wrong_type", "gvdcc64");
    set_install_dir();
    uint8_t key[32] = {}, salt[32] = {};
    uint32_t word = 0;
    EXPECT_FALSE(Crypto_lib::generate_hash(u"pw", 10, salt, 32, 32, &word, key));
    EXPECT_EQ(traces_.count(u"Crypto_lib::generate_hash: [0xCC000007] Factory returned a class of the wrong type\n"), 1);
    const auto module = wq::platform::load_library(std::u16string(install_dir) + u"\\gvdcc64.dll");
    const auto live = reinterpret_cast<int (*)()>(wq::platform::get_proc_address(module, "fake_live_instances"));
    ASSERT_TRUE(live);
    EXPECT_EQ(live(), 0);
}

// An exception from the entry point fails the attempt with its text; the
// next call tries again.
TEST_F(CryptoLib, AnExceptionFromTheEntryPointFailsTheAttempt)
{
    install(std::string(WQ_FAKE_CRYPTOLIB_DIR) + "/throwing_entry", "gvdcc64");
    set_install_dir();
    for (int call = 1; call <= 2; ++call) {
        EXPECT_FALSE(Crypto_lib::message_digest("abc", 3));
        EXPECT_EQ(traces_.count(u"Crypto_lib::init_crypto: [0xCC000007] Library refused to start\n"), call);
        EXPECT_EQ(traces_.count(u"Crypto_lib::init_crypto: Failed to initialize crypto library"), call);
        EXPECT_EQ(traces_.count(u"This means TULO is in non FIPS mode\n"), call);
    }
    EXPECT_FALSE(Crypto_lib::initialised());
}

// A shutdown the factory refuses is traced and leaves the binding as it was.
TEST_F(CryptoLib, AShutdownTheFactoryRefusesLeavesTheStateAsItWas)
{
    install(std::string(WQ_FAKE_CRYPTOLIB_DIR) + "/throwing_shutdown", "gvdcc64");
    set_install_dir();
    ASSERT_TRUE(Crypto_lib::message_digest("abc", 3));
    Crypto_lib::shutdown_system_factory();
    EXPECT_EQ(traces_.count(u"Crypto_lib::shutdown_system_factory: [0xCC000007] Shutdown refused\n"), 1);
    EXPECT_TRUE(Crypto_lib::initialised());
    EXPECT_TRUE(Crypto_lib::message_digest("abc", 3));
    EXPECT_EQ(traces_.count(u"This means TULO is in non FIPS mode\n"), 1);
}

TEST(NXK_exception, CodesAndTexts)
{
    const NXK_invalid_parameter_exception invalid;
    const NXK_interface_not_found_exception unnamed, named("Can't find NXKi_buffer"), empty("");
    const NXK_initialization_exception wrong;
    const struct {
        const NXK_exception& e;
        uint32_t code;
        const char* text;
    } cases[] = {
        {invalid, 0xcc000003, "[0xCC000003] factory is NULL"},
        {unnamed, 0xcc00000a, "[0xCC00000A] Can't find interface"},
        {empty, 0xcc00000a, "[0xCC00000A] Can't find interface"},
        {named, 0xcc00000a, "[0xCC00000A] Can't find NXKi_buffer"},
        {wrong, 0xcc000007, "[0xCC000007] Factory returned a class of the wrong type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.code(), c.code);
        EXPECT_STREQ(c.e.what(), c.text);
    }
    const std::string long_text(600, 'x');
    const NXK_exception cut(1, long_text.c_str());
    EXPECT_EQ(std::string(cut.what()), "[0x00000001] " + long_text.substr(0, 511 - 13));
}

}  // namespace
