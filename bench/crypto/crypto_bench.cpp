// One password-key derivation (PBKDF2-HMAC-SHA-1, 8193 iterations, 32 bytes)
// with the built-in routine on each engine and with OpenSSL, on the same
// input, then SHA-1 throughput from 64 bytes to 1 MiB. Prints the ratios of
// the built-in times to OpenSSL's after the runs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/builtin_hash.h"
#include "crypto/constants.h"
#include "crypto/sha1.h"

namespace {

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

void password_key_openssl(benchmark::State& state)
{
    const auto bytes = utf16le(password);
    uint8_t key[32];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()),
                               fixed_salt_constant, int(fixed_salt_length), 8193, 32, key);
        benchmark::DoNotOptimize(key);
    }
}

void password_key_builtin(benchmark::State& state, bool portable)
{
    if (!portable && !sha1_hardware_available()) {
        state.SkipWithError("no SHA instructions on this processor");
        return;
    }
    sha1_force_portable(portable);
    uint8_t key[32];
    for (auto _ : state) {
        builtin_password_key(password.c_str(), key);
        benchmark::DoNotOptimize(key);
    }
    sha1_force_portable(false);
}

void sha1_openssl(benchmark::State& state)
{
    const std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
    uint8_t digest[SHA_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA1(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void sha1_builtin(benchmark::State& state, bool portable)
{
    if (!portable && !sha1_hardware_available()) {
        state.SkipWithError("no SHA instructions on this processor");
        return;
    }
    sha1_force_portable(portable);
    const std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
    uint8_t digest[sha1_digest_size];
    for (auto _ : state) {
        sha1(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    sha1_force_portable(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(password_key_openssl)->Name("password_key/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(password_key_builtin, hardware, false)->Name("password_key/builtin_hardware")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(password_key_builtin, portable, true)->Name("password_key/builtin_portable")->Unit(benchmark::kMillisecond);
BENCHMARK(sha1_openssl)->Name("sha1/openssl")->RangeMultiplier(16)->Range(64, 1 << 20);
BENCHMARK_CAPTURE(sha1_builtin, hardware, false)->Name("sha1/builtin_hardware")->RangeMultiplier(16)->Range(64, 1 << 20);
BENCHMARK_CAPTURE(sha1_builtin, portable, true)->Name("sha1/builtin_portable")->RangeMultiplier(16)->Range(64, 1 << 20);

// Keeps each run's time per iteration while printing as usual.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void print_ratio(const ratio_reporter& r, const std::string& ours, const std::string& theirs)
{
    const auto a = r.times.find(ours), b = r.times.find(theirs);
    if (a == r.times.end() || b == r.times.end() || b->second <= 0) return;
    std::printf("%-36s %10.3f vs %10.3f  ratio %.2fx\n", ours.c_str(), a->second, b->second,
                a->second / b->second);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nBuilt-in time over OpenSSL's (lower is faster):\n");
    print_ratio(reporter, "password_key/builtin_hardware", "password_key/openssl");
    print_ratio(reporter, "password_key/builtin_portable", "password_key/openssl");
    std::map<long, std::string> sizes;  // in numeric order
    const std::string prefix = "sha1/openssl/";
    for (const auto& entry : reporter.times)
        if (entry.first.compare(0, prefix.size(), prefix) == 0)
            sizes[std::stol(entry.first.substr(prefix.size()))] = entry.first.substr(prefix.size());
    for (const auto& [bytes, size] : sizes) {
        print_ratio(reporter, "sha1/builtin_hardware/" + size, prefix + size);
        print_ratio(reporter, "sha1/builtin_portable/" + size, prefix + size);
    }
    benchmark::Shutdown();
    return 0;
}
