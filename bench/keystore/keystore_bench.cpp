// Password key stores of 1,000 and 10,000 keys in a sandbox: opening a store
// and listing its public keys, with the time per key so that growth shows
// (it must stay linear); then unlocking an opened 1,000-key store (the file
// read beforehand, as opening it reads it) with its password: checking the
// password, unwrapping the session key and decrypting every secret, against
// one password-key derivation, the two alternating in ABBA rounds, printed
// as the median of the rounds' ratios (bench/abba.h):
//   ratio unlock_1000_keys_per_kdf <value>
// and the same with reading the file in the unlock's time, with the medians
// of its two parts as counters:
//   ratio open_and_unlock_1000_keys_per_kdf <value>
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

#include "bench/abba.h"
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

// The logical path of a store of n keys, and every key's secret in order.
struct store_file {
    std::u16string path;
    std::vector<std::vector<uint8_t>> secrets;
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
        out.secrets.emplace_back(secret, secret + 32);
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

// Every record carries the secret written for it, in order.
bool secrets_match(const YL_encryption_keys& keys, const store_file& file)
{
    if (keys.size() != file.secrets.size()) return false;
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint8_t* secret = nullptr;
        DWORD length = 0;
        if (!keys[i].get_secret(&secret, &length) || length != file.secrets[i].size() ||
            std::memcmp(secret, file.secrets[i].data(), length) != 0)
            return false;
    }
    return true;
}

// The parts of one unlock, for the counters beside the ratio.
struct unlock_parts {
    std::vector<double> open, get_keys;
};

// Opens the 1,000-key store with its password (reading the file and
// verifying the password) and decrypts every secret; the seconds it took,
// and whether every secret came out as it was written.
double unlock_all(const store_file& file, unlock_parts& parts, bool& right)
{
    const auto start = std::chrono::steady_clock::now();
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(WQ_path(file.path.c_str()), password));
    const double opened = seconds_since(start);
    YL_encryption_keys keys;
    const bool listed = store && store->get_keys(keys);
    const double seconds = seconds_since(start);
    parts.open.push_back(opened);
    parts.get_keys.push_back(seconds - opened);
    right = listed && secrets_match(keys, file);
    return seconds;
}

double one_derivation(const uint8_t expected[32], bool& right)
{
    uint8_t key[32];
    const auto start = std::chrono::steady_clock::now();
    const bool derived = Crypto_lib::generate_password_key(password, fixed_salt_constant, 32, key, true);
    const double seconds = seconds_since(start);
    right = derived && std::memcmp(key, expected, 32) == 0;
    return seconds;
}

// An unlock (a callable giving its seconds and whether every secret came out
// right) against one password-key derivation, in ABBA rounds under name.
// False when the two could not be compared (the failure is recorded).
template <class Unlock>
bool unlock_against_derivation(benchmark::State& state, const std::string& name, Unlock&& unlock)
{
    // The key the store's password wraps its session key under: what every
    // derivation must give.
    uint8_t expected[32];
    if (!Crypto_lib::generate_password_key(password, fixed_salt_constant, 32, expected, true)) {
        wq::bench::fail(state, name, "no password key could be derived");
        return false;
    }
    bool right = true, all_right = true;
    unlock(right);  // warm: the library is loaded, the caches filled
    if (!right) {
        wq::bench::fail(state, name, "the unlocked secrets differ from those stored");
        return false;
    }
    wq::bench::abba(
        state, name, 1,
        [&] {
            const double seconds = unlock(right);
            all_right = all_right && right;
            return seconds;
        },
        [&] {
            const double seconds = one_derivation(expected, right);
            all_right = all_right && right;
            return seconds;
        });
    if (!all_right) {
        wq::bench::fail(state, name, "a round gave other secrets or another password key");
        return false;
    }
    return true;
}

void open_and_unlock_per_kdf(benchmark::State& state)
{
    unlock_parts parts;
    bool warm = true;
    const bool compared = unlock_against_derivation(state, "open_and_unlock_1000_keys_per_kdf", [&](bool& right) {
        // The warming call's parts are left out of the counters.
        unlock_parts warming;
        const double seconds = unlock_all(stores[0], warm ? warming : parts, right);
        warm = false;
        return seconds;
    });
    if (!compared) return;
    state.counters["open_and_verify_ms"] = wq::bench::median(parts.open) * 1e3;
    state.counters["get_keys_ms"] = wq::bench::median(parts.get_keys) * 1e3;
}

// Unlocks a store already read from the file: the password is checked (one
// derivation), the session key unwrapped and every secret decrypted. The
// store is opened without a password beforehand, outside the time, so that
// no key derived earlier serves again.
double unlock_opened(const store_file& file, bool& right)
{
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(WQ_path(file.path.c_str()), nullptr));
    right = false;
    if (!store) return 0;
    YL_encryption_keys keys;
    const auto start = std::chrono::steady_clock::now();
    const bool listed = store->init_loaded_password_key_store(store->path(), password) && store->get_keys(keys);
    const double seconds = seconds_since(start);
    right = listed && secrets_match(keys, file);
    return seconds;
}

void unlock_per_kdf(benchmark::State& state)
{
    unlock_against_derivation(state, "unlock_1000_keys_per_kdf",
                              [&](bool& right) { return unlock_opened(stores[0], right); });
}

BENCHMARK(unlock_per_kdf)
    ->Name("unlock_1000_keys/vs_one_derivation")
    ->Iterations(21)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(open_and_unlock_per_kdf)
    ->Name("open_and_unlock_1000_keys/vs_one_derivation")
    ->Iterations(21)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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

    // Before the library takes its options out of the command line.
    FILE* out = wq::bench::ratio_stream(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wq::bench::print_ratios(out);
    world.reset();
    return 0;
}
