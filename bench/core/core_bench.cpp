// Scrambling and unscrambling of 1 KiB to 1 MiB texts, and one user-mode
// get_policy_value round trip against a running yl-core in a sandbox.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "core_client/scramble.h"
#include "core_client/yl_core_com.h"
#include "platform/child_process.h"
#include "platform/com.h"
#include "platform/drives.h"
#include "tests/fixtures/sandbox.h"

namespace {

std::u16string text_of_bytes(size_t bytes)
{
    std::mt19937 random(42);
    std::uniform_int_distribution<int> unit(0x20, 0x7e);
    std::u16string text(bytes / sizeof(char16_t), u' ');
    for (char16_t& c : text) c = static_cast<char16_t>(unit(random));
    return text;
}

void BM_scramble(benchmark::State& state)
{
    const std::u16string plain = text_of_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        BSTR out = nullptr;
        scramble(std::u16string_view(plain), &out);
        benchmark::DoNotOptimize(out);
        SysFreeString(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_scramble)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

void BM_unscramble(benchmark::State& state)
{
    const std::u16string plain = text_of_bytes(static_cast<size_t>(state.range(0)));
    BSTR scrambled = nullptr;
    scramble(std::u16string_view(plain), &scrambled);
    const std::u16string_view input(scrambled, SysStringLen(scrambled));
    for (auto _ : state) {
        BSTR out = nullptr;
        unscramble(input, &out);
        benchmark::DoNotOptimize(out);
        SysFreeString(out);
    }
    SysFreeString(scrambled);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_unscramble)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

void BM_get_policy_value_round_trip(benchmark::State& state)
{
    wq::test::sandbox root;
    const std::string policies = root.path("core/policies.xml");
    wq::test::write_host_file(policies, "<policies><allow_local_keys>true</allow_local_keys></policies>");
    auto core = wq::platform::child_process::start(YL_CORE_PATH, {"--register", "--policies", policies});
    std::string line;
    if (!core || !core->read_line(line) || line != "ready") {
        state.SkipWithError("yl-core did not start");
        return;
    }
    YL_core_com com(YL_core_com::user_mode);
    for (auto _ : state) {
        BOOL allowed = 0;
        if (com.get_policy_value(u"allow_local_keys", &allowed) != S_OK || !allowed) {
            state.SkipWithError("get_policy_value failed");
            break;
        }
    }
    core->terminate();
    core->wait();
}
BENCHMARK(BM_get_policy_value_round_trip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
