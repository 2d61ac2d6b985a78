// One password-key derivation (PBKDF2-HMAC-SHA-1, 8193 iterations, 32 bytes)
// with the built-in routine on each engine beside OpenSSL's, then SHA-1 from
// 64 bytes to 1 MiB the same way. Each comparison first checks that both
// sides give the same bytes, then alternates them ABBA in one run
// (bench/abba.h); the ratios (built-in time over OpenSSL's, lower is faster)
// are printed after the runs however the benchmark library reports.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/abba.h"
#include "crypto/builtin_hash.h"
#include "crypto/constants.h"
#include "crypto/sha1.h"

namespace {

using wq::bench::seconds_of;

const std::u16string password = u"correct horse battery staple";

std::vector<uint8_t> utf16le(const std::u16string& text)
{
    std::vector<uint8_t> bytes;
    for (char16_t u : text) {
        bytes.push_back(uint8_t(u));
        bytes.push_back(uint8_t(u >> 8));
    }
    return bytes;
}

void password_key_openssl(uint8_t key[32])
{
    static const std::vector<uint8_t> bytes = utf16le(password);
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), fixed_salt_constant,
                           int(fixed_salt_length), 8193, 32, key);
}

// The built-in engines: SHA instructions, or the portable code.
struct engine {
    const char* name;
    bool portable;
};
const engine engines[] = {{"hardware", false}, {"portable", true}};

bool engine_available(benchmark::State& state, const engine& e)
{
    if (!e.portable && !sha1_hardware_available()) {
        state.SkipWithError("no SHA instructions on this processor");
        return false;
    }
    return true;
}

void password_key(benchmark::State& state, engine e)
{
    const std::string name = std::string("password_key_builtin_") + e.name + "_over_openssl";
    if (!engine_available(state, e)) return;
    sha1_force_portable(e.portable);
    uint8_t ours[32] = {}, theirs[32] = {};
    builtin_password_key(password.c_str(), ours);
    password_key_openssl(theirs);
    if (std::memcmp(ours, theirs, sizeof ours) != 0) {
        sha1_force_portable(false);
        return wq::bench::fail(state, name, "the keys differ");
    }
    constexpr int ops = 4;
    wq::bench::abba(
        state, name, ops,
        [&] {
            return seconds_of([&] {
                for (int i = 0; i < ops; ++i) builtin_password_key(password.c_str(), ours);
                benchmark::DoNotOptimize(ours);
            });
        },
        [&] {
            return seconds_of([&] {
                for (int i = 0; i < ops; ++i) password_key_openssl(theirs);
                benchmark::DoNotOptimize(theirs);
            });
        });
    sha1_force_portable(false);
}

void digest(benchmark::State& state, engine e)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string name = std::string("sha1_") + std::to_string(size) + "_builtin_" + e.name + "_over_openssl";
    if (!engine_available(state, e)) return;
    sha1_force_portable(e.portable);
    const std::vector<uint8_t> data(size, 0x5a);
    uint8_t ours[sha1_digest_size] = {}, theirs[SHA_DIGEST_LENGTH] = {};
    sha1(data.data(), data.size(), ours);
    SHA1(data.data(), data.size(), theirs);
    if (std::memcmp(ours, theirs, sizeof ours) != 0) {
        sha1_force_portable(false);
        return wq::bench::fail(state, name, "the digests differ");
    }
    // About two milliseconds a batch.
    const int ops = static_cast<int>(std::max<size_t>(1, (size_t(4) << 20) / (size + 64)));
    wq::bench::abba(
        state, name, ops,
        [&] {
            return seconds_of([&] {
                for (int i = 0; i < ops; ++i) sha1(data.data(), data.size(), ours);
                benchmark::DoNotOptimize(ours);
            });
        },
        [&] {
            return seconds_of([&] {
                for (int i = 0; i < ops; ++i) SHA1(data.data(), data.size(), theirs);
                benchmark::DoNotOptimize(theirs);
            });
        });
    state.SetBytesProcessed(int64_t(state.iterations()) * 4 * ops * state.range(0));
    sha1_force_portable(false);
}

}  // namespace

int main(int argc, char** argv)
{
    for (const engine& e : engines) {
        benchmark::RegisterBenchmark((std::string("password_key/builtin_") + e.name + "_vs_openssl").c_str(),
                                     password_key, e)
            ->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    for (const engine& e : engines) {
        benchmark::RegisterBenchmark((std::string("sha1/builtin_") + e.name + "_vs_openssl").c_str(), digest, e)
            ->RangeMultiplier(16)->Range(64, 1 << 20)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    // Before the library takes its options out of the command line.
    FILE* out = wq::bench::ratio_stream(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wq::bench::print_ratios(out);
    return 0;
}
