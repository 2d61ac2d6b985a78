// Password key stores of 1,000 and 10,000 keys in a sandbox: opening a store
// and listing its public keys, with the time per key so that growth shows
// (it must stay linear); then unlocking a 1,000-key store with its password
// and decrypting every secret against one password-key derivation, the two
// alternating in ABBA rounds, printed as the median of the rounds' ratios:
//   ratio unlock_1000_keys_per_kdf <value>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/constants.h"
#include "crypto/crypto_lib.h"
#include "foundation/wq_guid.h"
#include "keystore/key_store.h"
#include "keystore/password_key_store.h"
#include "tests/fixtures/sandbox.h"
#include "xml/xml.h"

namespace {

constexpr const char16_t* password = u"correct horse battery staple";

struct random_bits {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint8_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<uint8_t>(x >> 24);
    }
};

std::u16string base64(const uint8_t* bytes, size_t n) { return std::u16string(WQ_string(bytes, n, 0).view()); }

// The logical path of a store of n keys, and the first key's secret.
struct store_file {
    std::u16string path;
    std::vector<uint8_t> first_secret;
};

// Writes a password store of n keys as the store files are laid out: the
// session key wrapped under the password, each secret under the session key.
store_file make_store(int n)
{
    random_bits bits;
    uint8_t session_key[32], wrapped[32], verification[32] = {};
    for (uint8_t& b : session_key) b = bits.next();
    std::memcpy(wrapped, session_key, 32);
    YL_password_key_store cipher(nullptr);
    if (!cipher.password_encrypt(password, wrapped, 32) || !cipher.password_encrypt(password, verification, 32))
        std::abort();
    std::u16string text = u"<KeyStore><Protection><Password><Verification>" + base64(verification, 32) +
                          u"</Verification><SessionKey>" + base64(wrapped, 32) +
                          u"</SessionKey><LastChanged>2024-01-02 03:04:05</LastChanged></Password>"
                          u"<Recovery><SessionKey>" + base64(wrapped, 32) +
                          u"</SessionKey><RecoveryKey>{00112233-4455-6677-8899-AABBCCDDEEFF}</RecoveryKey></Recovery>"
                          u"</Protection><Keys>";
    store_file out;
    for (int i = 0; i < n; ++i) {
        uint8_t guid_bytes[16], secret[32];
        for (uint8_t& b : guid_bytes) b = bits.next();
        for (uint8_t& b : secret) b = bits.next();
        if (i == 0) out.first_secret.assign(secret, secret + 32);
        GUID guid;
        std::memcpy(&guid, guid_bytes, sizeof guid);
        const std::u16string id(WQ_guid(guid).get_text());
        if (!Crypto_lib::lib_encrypt_buffer(session_key, YL_session_initialisation_value(), secret, 32)) std::abort();
        text += u"<Key><KeyInfo keyid=\"" + id + u"\" algorithm=\"WQ12\" strength=\"256\"><Name>Key number " +
                std::u16string(WQ_stringf(u"%d", i).view()) +
                u"</Name><InactivityTimeout>infinite</InactivityTimeout><CreationTime>2024-01-02 03:04:05</CreationTime>"
                u"</KeyInfo><KeyData keyid=\"" + id + u"\" public=\"false\" dataformat=\"base64\"><Secret>" +
                base64(secret, 32) + u"</Secret></KeyData></Key>";
    }
    text += u"</Keys></KeyStore>";
    out.path = u"C:\\Stores\\" + std::u16string(WQ_stringf(u"{%08X-0000-0000-0000-000000000000}.wks", n).view());
    WQ_xml_doc* doc = create_xml_doc();
    if (!doc->load_string(text.c_str()) || !doc->save_file(out.path.c_str())) std::abort();
    doc->release();
    return out;
}

std::unique_ptr<wq::test::sandbox> world;
store_file stores[2];

void open_and_list(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const store_file& file = stores[n == 1000 ? 0 : 1];
    for (auto _ : state) {
        YL_key_store opener(nullptr);
        std::unique_ptr<YL_key_store> store(opener.open_store(WQ_path(file.path.c_str())));
        YL_encryption_keys keys;
        if (!store || !store->get_public_keys(keys) || keys.size() != static_cast<size_t>(n)) {
            state.SkipWithError("the store did not list its keys");
            return;
        }
        benchmark::DoNotOptimize(keys);
    }
    state.counters["per_key"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(open_and_list)->Name("open_and_list_public_keys")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The parts of one unlock, for the breakdown printed with the ratio.
struct unlock_parts {
    std::vector<double> open, get_keys;
};
unlock_parts parts;

// Opens the 1,000-key store with its password (reading the file and
// verifying the password) and decrypts every secret.
double unlock_all(const store_file& file)
{
    const auto start = std::chrono::steady_clock::now();
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(WQ_path(file.path.c_str()), password));
    const double opened = seconds_since(start);
    YL_encryption_keys keys;
    if (!store || !store->get_keys(keys) || keys.size() != 1000) std::abort();
    const double seconds = seconds_since(start);
    parts.open.push_back(opened);
    parts.get_keys.push_back(seconds - opened);
    const uint8_t* secret = nullptr;
    DWORD length = 0;
    if (!keys[0].get_secret(&secret, &length) || length != 32 ||
        std::memcmp(secret, file.first_secret.data(), 32) != 0)
        std::abort();
    return seconds;
}

double one_derivation(const std::vector<uint8_t>& expected)
{
    uint8_t key[32];
    const auto start = std::chrono::steady_clock::now();
    if (!Crypto_lib::generate_password_key(password, fixed_salt_constant, 32, key, true)) std::abort();
    const double seconds = seconds_since(start);
    if (!expected.empty() && std::memcmp(key, expected.data(), 32) != 0) std::abort();
    return seconds;
}

void print_unlock_ratio()
{
    std::vector<uint8_t> expected(32);
    if (!Crypto_lib::generate_password_key(password, fixed_salt_constant, 32, expected.data(), true)) std::abort();
    unlock_all(stores[0]);  // warm: the library is loaded, the caches filled
    parts = {};
    std::vector<double> ratios, derivations;
    for (int round = 0; round < 21; ++round) {
        const double a1 = unlock_all(stores[0]);
        const double b1 = one_derivation(expected);
        const double b2 = one_derivation(expected);
        const double a2 = unlock_all(stores[0]);
        ratios.push_back((a1 + a2) / (b1 + b2));
        derivations.push_back(b1);
        derivations.push_back(b2);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("unlock_1000_keys parts (median ms): open and verify %.3f, get_keys %.3f; one derivation %.3f\n",
                median(parts.open) * 1e3, median(parts.get_keys) * 1e3, median(derivations) * 1e3);
    std::printf("ratio unlock_1000_keys_per_kdf %.3f\n", median(ratios));
}

}  // namespace

int main(int argc, char** argv)
{
    world = std::make_unique<wq::test::sandbox>();
    const std::string drive = world->add_drive('C');
    const std::string install = drive + "/Program Files/Harlune/Velloria";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(drive + "/Stores");
    std::filesystem::copy_file(std::string(WQ_CRYPTOLIB_DIR) + "/gvdcc64.so", install + "/gvdcc64.so");
    world->set_string(wq::platform::registry::root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"InstallDir",
                      u"C:\\Program Files\\Harlune\\Velloria");
    stores[0] = make_store(1000);
    stores[1] = make_store(10000);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_unlock_ratio();
    benchmark::Shutdown();
    world.reset();
    return 0;
}
