// Tracing with the switch off (the goal: the file stage under 50 ns), and
// the set/wait round trip of a pair of automatic events, between two threads
// and between two processes. Run with a fresh platform root: the program
// makes one below $TMPDIR (or /tmp) and removes it at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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

    const char* base = std::getenv("TMPDIR");
    fs::path root = fs::path(base && *base ? base : "/tmp") / ("wq-sync-bench-" + std::to_string(current_process_id()));
    fs::create_directories(root / "objects");
    fs::create_directories(root / "registry" / "users");
    ::setenv(sandbox_variable, root.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
