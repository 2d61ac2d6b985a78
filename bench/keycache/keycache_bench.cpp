// get_available_keys with drives C: to Z: each holding a store, nothing
// changed since the last call (the goal: under 20 us with 10 keys per
// drive), and its growth with the keys per drive. Runs in a fresh platform
// root below $TMPDIR (or /tmp), removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "keycache/key_cache.h"
#include "platform/drives.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sandbox.h"

namespace fs = std::filesystem;
using namespace wq::platform;

namespace {

constexpr int first_letter = 'C';
constexpr int drive_count = 24;

fs::path bench_root;

std::string store_document(int letter, int keys)
{
    const std::string bytes32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyStore><Protection><KeySalt>" + bytes32 +
                       "</KeySalt><Password><Verification>" + bytes32 + "</Verification><SessionKey>" + bytes32 +
                       "</SessionKey><LastChanged>2026-01-01 00:00:00</LastChanged></Password></Protection><Keys>";
    for (int n = 0; n < keys; ++n) {
        char id[64];
        std::snprintf(id, sizeof id, "{4BC00000-0000-4000-8000-0000%04X%04X}", static_cast<unsigned>(letter & 0xFFFF), static_cast<unsigned>(n & 0xFFFF));
        text += std::string("<Key><KeyInfo keyid=\"") + id + "\" algorithm=\"WQ12\" strength=\"256\"><Name>key " +
                std::to_string(n) + "</Name></KeyInfo><KeyData keyid=\"" + id +
                "\" public=\"false\" dataformat=\"base64\"><Secret>" + bytes32 + "</Secret></KeyData></Key>";
    }
    return text + "</Keys></KeyStore>\n";
}

// Drives C: to Z:, removable, each with a store of the given size; C: also
// holds the user's roaming application data, where its store lives.
void make_drives(int keys_per_drive)
{
    for (int i = 0; i < drive_count; ++i) {
        const int letter = first_letter + i;
        fs::path drive = bench_root / "drives" / std::string(1, static_cast<char>(letter));
        fs::path base = letter == first_letter ? drive / "Users" / "user" / "AppData" / "Roaming" : drive;
        fs::path folder = base / "Harlune" / "Velloria" / "Key Stores";
        fs::create_directories(folder);
        std::ofstream(folder / "{6D0F0C5E-0000-4000-8000-000000000001}.wks") << store_document(letter, keys_per_drive);
        set_drive(static_cast<char16_t>(letter), drive.string(), DRIVE_REMOVABLE);
    }
    fs::create_directories(bench_root / "drives" / "C" / "Users" / "user" / "AppData" / "Roaming");
    registry::write_string(registry::root_key::current_user, shell_folders_key, u"AppData",
                           u"C:\\Users\\user\\AppData\\Roaming");
}

void BM_GetAvailableKeysUnchanged(benchmark::State& state)
{
    const int keys_per_drive = static_cast<int>(state.range(0));
    make_drives(keys_per_drive);
    YL_key_cache cache;
    YL_encryption_keys keys;
    cache.get_available_keys(keys);  // the first call reads every store
    if (keys.size() != static_cast<size_t>(drive_count * keys_per_drive)) {
        state.SkipWithError(("the stores were not read: " + std::to_string(keys.size()) + " keys").c_str());
        return;
    }
    for (auto _ : state) {
        cache.get_available_keys(keys);
        benchmark::DoNotOptimize(keys.size());
    }
    state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_GetAvailableKeysUnchanged)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The figure of the goal: the median of rounds of calls, 10 keys per drive.
void print_goal()
{
    make_drives(10);
    YL_key_cache cache;
    YL_encryption_keys keys;
    cache.get_available_keys(keys);
    std::vector<double> rounds;
    for (int round = 0; round < 21; ++round) {
        const int calls = 200;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) cache.get_available_keys(keys);
        std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        rounds.push_back(spent.count() / calls);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("get_available_keys, %d drives x 10 keys, nothing changed: %.1f us per call (goal: under 20 us)\n",
                drive_count, rounds[rounds.size() / 2]);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* base = std::getenv("TMPDIR");
    bench_root = fs::path(base && *base ? base : "/tmp") / ("wq-keycache-bench-" + std::to_string(current_process_id()));
    if (!create_sandbox(bench_root.string())) {
        std::fprintf(stderr, "cannot make %s\n", bench_root.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_goal();
    std::error_code ignored;
    fs::remove_all(bench_root, ignored);
    return 0;
}
