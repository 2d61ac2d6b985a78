// Base64 encoding and decoding through WQ_string, from a 32-byte key to a
// 1 MiB document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/wq_string.h"

namespace {

// A xorshift generator with a fixed start value fills the buffer, so each run works on the same
// bytes.
std::vector<uint8_t> sample_bytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

void encode(benchmark::State& state)
{
    const auto bytes = sample_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Building the string from raw bytes is the encoding step, so the constructor is what gets
        // timed.
        WQ_string text(bytes.data(), bytes.size(), 0);
        benchmark::DoNotOptimize(text.get_text());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void decode(benchmark::State& state)
{
    const auto bytes = sample_bytes(static_cast<size_t>(state.range(0)));
    const WQ_string text(bytes.data(), bytes.size(), 0);
    for (auto _ : state) {
        // A fresh output buffer in each iteration keeps its set-up and release inside the timing.
        WQ_secure_bytes out;
        text.decode_base64(out, 0);
        benchmark::DoNotOptimize(out.data());
    }
    // Raw bytes are counted here as in encode, not base64 characters, so the two rates compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(encode)->RangeMultiplier(8)->Range(32, 1 << 20);
BENCHMARK(decode)->RangeMultiplier(8)->Range(32, 1 << 20);

BENCHMARK_MAIN();
