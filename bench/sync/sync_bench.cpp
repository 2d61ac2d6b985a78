// Tracing with the switch off (the goal: the file stage under 50 ns), and
// the set/wait round trip of a pair of automatic events, between two threads
// and between two processes. Before the benchmarks it prints
// "ratio event_round_trip_vs_futex <value>": the cross-process event round
// trip against a bare futex ping-pong between the same two processes, the
// sides alternating ABBA in each round, the median of the rounds' ratios
// (goal: at most 3). Run with a fresh platform root: the program makes one
// below $TMPDIR (or /tmp) and removes it at the end.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/trace.h"
#include "foundation/trace_output.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/sync.h"

using namespace wq::platform;
namespace fs = std::filesystem;

namespace {

constexpr const char16_t* ping_name = u"Local\\wq-bench-ping";
constexpr const char16_t* pong_name = u"Local\\wq-bench-pong";
constexpr const char16_t* stop_name = u"Local\\wq-bench-stop";
// A typical line, its length known (as write_trace_line hands it on).
constexpr std::u16string_view typical_line = u"P:1234,T:5678 YL_key_cache::thread: Waiting for multiple events...\n";

constexpr const char16_t* ratio_ping_name = u"Local\\wq-bench-ratio-ping";
constexpr const char16_t* ratio_pong_name = u"Local\\wq-bench-ratio-pong";
constexpr const char16_t* ratio_shared_name = u"Local\\wq-bench-ratio-shared";

// The words the two processes share for the ratio: the futex ping-pong's
// two counters, the events' pong count and a stop flag.
struct ratio_shared {
    uint32_t futex_ping;
    uint32_t futex_pong;
    uint32_t event_pongs;
    uint32_t stop;
};

std::atomic_ref<uint32_t> shared_word(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

void futex_wait_while(uint32_t& word, uint32_t value)
{
    while (shared_word(word).load(std::memory_order_acquire) == value)
        ::syscall(SYS_futex, &word, FUTEX_WAIT, value, nullptr, nullptr, 0);
}

void futex_wake_all(uint32_t& word) { ::syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

ratio_shared* map_ratio_shared(HANDLE& section)
{
    section = create_file_mapping(ratio_shared_name, sizeof(ratio_shared));
    return section ? static_cast<ratio_shared*>(map_view_of_file(section)) : nullptr;
}

// The ratio's peer: a thread answering futex pings and one answering event
// pings, until the stop flag is set (and each side pinged once more).
int run_ratio_peer()
{
    HANDLE section = nullptr;
    ratio_shared* shared = map_ratio_shared(section);
    HANDLE ping = create_event(ratio_ping_name, false, false);
    HANDLE pong = create_event(ratio_pong_name, false, false);
    if (!shared || !ping || !pong) return 1;
    std::thread futex_side([shared] {
        uint32_t seen = shared_word(shared->futex_ping).load(std::memory_order_acquire);
        for (;;) {
            futex_wait_while(shared->futex_ping, seen);
            seen = shared_word(shared->futex_ping).load(std::memory_order_acquire);
            if (shared_word(shared->stop).load(std::memory_order_acquire)) return;
            shared_word(shared->futex_pong).store(seen, std::memory_order_release);
            futex_wake_all(shared->futex_pong);
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    while (wait_for_single_object(ping, INFINITE) == WAIT_OBJECT_0 &&
           !shared_word(shared->stop).load(std::memory_order_acquire)) {
        shared_word(shared->event_pongs).fetch_add(1, std::memory_order_relaxed);
        set_event(pong);
    }
    futex_side.join();
    return 0;
}

// The event round trips against the futex round trips, ABBA in each round.
void print_event_ratio()
{
    HANDLE section = nullptr;
    ratio_shared* shared = map_ratio_shared(section);
    HANDLE ping = create_event(ratio_ping_name, false, false);
    HANDLE pong = create_event(ratio_pong_name, false, false);
    if (!shared || !ping || !pong) {
        std::printf("ratio event_round_trip_vs_futex failed: no shared objects\n");
        return;
    }
    auto peer = child_process::start(fs::read_symlink("/proc/self/exe").string(), {"--ratio-peer"});
    std::string line;
    if (!peer || !peer->read_line(line) || line != "ready") {
        std::printf("ratio event_round_trip_vs_futex failed: the peer did not start\n");
        return;
    }
    constexpr int trips = 2000;
    constexpr int rounds = 15;
    uint32_t futex_count = 0;
    using clock = std::chrono::steady_clock;
    auto event_batch = [&] {
        auto start = clock::now();
        for (int i = 0; i < trips; ++i) {
            set_event(ping);
            wait_for_single_object(pong, INFINITE);
        }
        return std::chrono::duration<double>(clock::now() - start).count();
    };
    auto futex_batch = [&] {
        auto start = clock::now();
        for (int i = 0; i < trips; ++i) {
            ++futex_count;
            shared_word(shared->futex_ping).store(futex_count, std::memory_order_release);
            futex_wake_all(shared->futex_ping);
            while (shared_word(shared->futex_pong).load(std::memory_order_acquire) != futex_count)
                ::syscall(SYS_futex, &shared->futex_pong, FUTEX_WAIT,
                          shared_word(shared->futex_pong).load(std::memory_order_relaxed), nullptr, nullptr, 0);
        }
        return std::chrono::duration<double>(clock::now() - start).count();
    };
    event_batch();   // warm both paths up
    futex_batch();
    std::vector<double> ratios;
    double event_total = 0, futex_total = 0;
    for (int round = 0; round < rounds; ++round) {
        double a = event_batch();
        double b = futex_batch();
        b += futex_batch();
        a += event_batch();
        ratios.push_back(a / b);
        event_total += a;
        futex_total += b;
    }
    // Both sides made the same number of round trips, each answered once.
    uint32_t made = static_cast<uint32_t>(trips * (2 * rounds + 1));
    bool same = shared_word(shared->event_pongs).load() == made && futex_count == made &&
                shared_word(shared->futex_pong).load() == made;
    shared_word(shared->stop).store(1, std::memory_order_release);
    set_event(ping);
    shared_word(shared->futex_ping).fetch_add(1, std::memory_order_release);
    futex_wake_all(shared->futex_ping);
    peer->wait();
    std::sort(ratios.begin(), ratios.end());
    std::printf("event round trip %.2f us, futex round trip %.2f us (means over %d rounds)\n",
                event_total / (2.0 * trips * rounds) * 1e6, futex_total / (2.0 * trips * rounds) * 1e6, rounds);
    if (!same) {
        std::printf("ratio event_round_trip_vs_futex failed: the sides made different round trips\n");
    } else {
        std::printf("ratio event_round_trip_vs_futex %.2f\n", ratios[ratios.size() / 2]);
    }
    std::fflush(stdout);
    unmap_view_of_file(shared);
    for (HANDLE h : {ping, pong, section}) close_handle(h);
}

// The peer: answers every ping with a pong until the stop event is set.
int run_peer()
{
    HANDLE ping = create_event(ping_name, false, false);
    HANDLE pong = create_event(pong_name, false, false);
    HANDLE stop = create_event(stop_name, true, false);
    HANDLE both[] = {stop, ping};
    std::printf("ready\n");
    std::fflush(stdout);
    while (wait_for_multiple_objects(2, both, INFINITE) == WAIT_OBJECT_0 + 1) set_event(pong);
    return 0;
}

void BM_TraceOutputWhileOff(benchmark::State& state)
{
    trace_output_forget_switch();
    trace_output_write(u"first call checks the switch\n");
    for (auto _ : state) trace_output_write(typical_line);
}
BENCHMARK(BM_TraceOutputWhileOff);

void BM_WriteTraceLineWhileOff(benchmark::State& state)
{
    trace_output_forget_switch();
    for (auto _ : state) write_trace_line(typical_line);
}
BENCHMARK(BM_WriteTraceLineWhileOff);

void BM_TraceCallWhileOff(benchmark::State& state)
{
    trace_output_forget_switch();
    for (auto _ : state) trace(u"YL_key_cache::thread", u"Waiting for multiple events...\n");
}
BENCHMARK(BM_TraceCallWhileOff);

void BM_EventRoundTripBetweenThreads(benchmark::State& state)
{
    HANDLE ping = create_event(u"", false, false);
    HANDLE pong = create_event(u"", false, false);
    HANDLE stop = create_event(u"", true, false);
    std::thread peer([&] {
        HANDLE both[] = {stop, ping};
        while (wait_for_multiple_objects(2, both, INFINITE) == WAIT_OBJECT_0 + 1) set_event(pong);
    });
    for (auto _ : state) {
        set_event(ping);
        wait_for_single_object(pong, INFINITE);
    }
    set_event(stop);
    peer.join();
    for (HANDLE h : {ping, pong, stop}) close_handle(h);
}
BENCHMARK(BM_EventRoundTripBetweenThreads)->UseRealTime();

void BM_EventRoundTripBetweenProcesses(benchmark::State& state)
{
    HANDLE ping = create_event(ping_name, false, false);
    HANDLE pong = create_event(pong_name, false, false);
    HANDLE stop = create_event(stop_name, true, false);
    auto peer = child_process::start(fs::read_symlink("/proc/self/exe").string(), {"--peer"});
    std::string line;
    if (!peer || !peer->read_line(line) || line != "ready") {
        state.SkipWithError("the peer process did not start");
        return;
    }
    for (auto _ : state) {
        set_event(ping);
        wait_for_single_object(pong, INFINITE);
    }
    set_event(stop);
    peer->wait();
    for (HANDLE h : {ping, pong, stop}) close_handle(h);
}
BENCHMARK(BM_EventRoundTripBetweenProcesses)->UseRealTime();

void BM_NamedMutexUncontended(benchmark::State& state)
{
    HANDLE mutex = create_mutex(u"Local\\wq-bench-mutex", false);
    for (auto _ : state) {
        wait_for_single_object(mutex, INFINITE);
        release_mutex(mutex);
    }
    close_handle(mutex);
}
BENCHMARK(BM_NamedMutexUncontended);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--peer") return run_peer();
    if (argc == 2 && std::string(argv[1]) == "--ratio-peer") return run_ratio_peer();

    const char* base = std::getenv("TMPDIR");
    fs::path root = fs::path(base && *base ? base : "/tmp") / ("wq-sync-bench-" + std::to_string(current_process_id()));
    fs::create_directories(root / "objects");
    fs::create_directories(root / "registry" / "users");
    ::setenv(sandbox_variable, root.c_str(), 1);

    print_event_ratio();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
