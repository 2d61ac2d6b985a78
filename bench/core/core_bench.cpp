// Scrambling and unscrambling of 1 KiB to 1 MiB texts, and one user-mode
// get_policy_value round trip against a running yl-core in a sandbox.
//
// The core call is also compared with a bare Unix-socket round trip of the
// same bytes between two processes: the request frame the call sends and
// the reply frame the core answers, recorded once from the core itself. The
// two sides alternate in one run (a batch of calls, two batches of bare
// round trips, another batch of calls), the figure is the median of the
// per-round ratios, and every call and every bare reply is checked to carry
// the same answer. It is printed after the benchmarks as
//   ratio core_get_policy_value_vs_socket_round_trip <value>
// with each side's microseconds per operation.
//
// BM_core_memory_with_held_connections reports the core's resident memory
// (kB) with 64 clients that each announced the largest request and sent
// nothing more, against the same core idle.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_client/scramble.h"
#include "core_client/yl_core_com.h"
#include "platform/child_process.h"
#include "platform/com.h"
#include "platform/core_interfaces.h"
#include "platform/drives.h"
#include "platform/sandbox.h"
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

// A yl-core serving a fresh sandbox with one policy.
struct running_core {
    wq::test::sandbox root;
    std::unique_ptr<wq::platform::child_process> process;

    running_core()
    {
        const std::string policies = root.path("core/policies.xml");
        wq::test::write_host_file(policies, "<policies><allow_local_keys>true</allow_local_keys></policies>");
        process = wq::platform::child_process::start(YL_CORE_PATH, {"--register", "--policies", policies});
        std::string line;
        if (process && (!process->read_line(line) || line != "ready")) process.reset();
    }
    ~running_core()
    {
        if (!process) return;
        process->terminate();
        process->wait();
    }
};

// One get_policy_value as the core client makes it: the channel object
// created and destroyed around the call.
bool one_core_call()
{
    YL_core_com com(YL_core_com::user_mode);
    BOOL allowed = 0;
    return com.get_policy_value(u"allow_local_keys", &allowed) == S_OK && allowed == 1;
}

void BM_get_policy_value_round_trip(benchmark::State& state)
{
    running_core core;
    if (!core.process) {
        state.SkipWithError("yl-core did not start");
        return;
    }
    for (auto _ : state) {
        if (!one_core_call()) {
            state.SkipWithError("get_policy_value failed");
            break;
        }
    }
}
BENCHMARK(BM_get_policy_value_round_trip)->Unit(benchmark::kMicrosecond);

bool send_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool receive_exactly(int fd, std::string& bytes, size_t size)
{
    bytes.resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::recv(fd, bytes.data() + done, size - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The request frame of the call and the core's reply frame, from one
// exchange with the core on a socket of our own.
bool record_exchange(std::string& request, std::string& reply)
{
    YL_core_com_xml document;
    document.set_function(u"get_policy");
    document.add_parameter_value(u"name", u"allow_local_keys");
    const char16_t* text = document.scrambled_text();
    if (!text) return false;
    const uint32_t text_bytes = static_cast<uint32_t>(std::char_traits<char16_t>::length(text) * 2);
    const uint32_t length = 40 + text_bytes;
    const uint32_t method = execute_function_slot;
    const uint32_t magic = 0x31514357;  // "WCQ1"
    request.assign(reinterpret_cast<const char*>(&magic), 4);
    request.append(reinterpret_cast<const char*>(&length), 4);
    request.append(reinterpret_cast<const char*>(&CLSID_yl_core), 16);
    request.append(reinterpret_cast<const char*>(&IID_yl_core_disp), 16);
    request.append(reinterpret_cast<const char*>(&method), 4);
    request.append(reinterpret_cast<const char*>(&text_bytes), 4);
    request.append(reinterpret_cast<const char*>(text), text_bytes);

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string path = wq::platform::user_runtime_folder() + "/yl-core-user.sock";
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    std::string header, payload;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && send_all(fd, request) &&
              receive_exactly(fd, header, 8);
    uint32_t reply_length = 0;
    if (ok) std::memcpy(&reply_length, header.data() + 4, 4);
    ok = ok && reply_length >= 12 && receive_exactly(fd, payload, reply_length);
    ::close(fd);
    if (!ok) return false;
    reply = header + payload;
    int32_t hr = 0, function_result = 0;
    std::memcpy(&hr, payload.data(), 4);
    std::memcpy(&function_result, payload.data() + 4, 4);
    return hr == S_OK && function_result == S_OK;
}

// A process that answers each request frame with the recorded reply.
pid_t start_bare_peer(const int pair[2], const std::string& request, const std::string& reply)
{
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::close(pair[0]);
    const int fd = pair[1];
    std::string got;
    while (receive_exactly(fd, got, request.size()) && send_all(fd, reply)) {
    }
    ::_exit(0);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

struct comparison {
    std::vector<double> ratios, ours, bare;
    std::string failure;
};

comparison& core_comparison()
{
    static comparison all;
    return all;
}

void BM_get_policy_value_against_socket_round_trip(benchmark::State& state)
{
    comparison& all = core_comparison();
    running_core core;
    std::string request, reply;
    if (!core.process || !record_exchange(request, reply)) {
        all.failure = "yl-core did not answer the recorded request";
        state.SkipWithError(all.failure.c_str());
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const pid_t peer = start_bare_peer(pair, request, reply);
    ::close(pair[1]);
    const int ops = 200;
    bool same = true;
    auto timed = [](auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto ours = [&] {
        return timed([&] {
            for (int i = 0; i < ops; ++i) same = one_core_call() && same;
        });
    };
    std::string answer;
    auto bare = [&] {
        return timed([&] {
            for (int i = 0; i < ops; ++i)
                same = send_all(pair[0], request) && receive_exactly(pair[0], answer, reply.size()) &&
                       answer == reply && same;
        });
    };
    for (auto _ : state) {
        const double a1 = ours(), b1 = bare(), b2 = bare(), a2 = ours();
        if (!same) break;
        all.ratios.push_back((a1 + a2) / (b1 + b2));
        all.ours.push_back((a1 + a2) / (2 * ops));
        all.bare.push_back((b1 + b2) / (2 * ops));
    }
    ::close(pair[0]);
    ::waitpid(peer, nullptr, 0);
    if (!same) {
        all.failure = "a call or a bare reply did not carry the core's answer";
        state.SkipWithError(all.failure.c_str());
        return;
    }
    state.counters["ratio"] = median(all.ratios);
}
BENCHMARK(BM_get_policy_value_against_socket_round_trip)->Iterations(15)->Unit(benchmark::kMillisecond);

// The resident memory of a process in kB, from /proc.
long resident_kb(int pid)
{
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(status);
    return kb;
}

void BM_core_memory_with_held_connections(benchmark::State& state)
{
    for (auto _ : state) {
        running_core core;
        if (!core.process) {
            state.SkipWithError("yl-core did not start");
            return;
        }
        const int pid = static_cast<int>(core.process->pid());
        const long idle = resident_kb(pid);
        const uint32_t largest = 40 + 16u * 1024 * 1024;
        std::string header("WCQ1", 4);
        header.append(reinterpret_cast<const char*>(&largest), 4);
        const std::string path = wq::platform::user_runtime_folder() + "/yl-core-user.sock";
        std::vector<int> holders;
        for (int i = 0; i < 64; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) send_all(fd, header);
            holders.push_back(fd);
        }
        // The core reads the headers on threads of its own; the highest figure
        // over a second is what they made it hold.
        long held = 0;
        for (int i = 0; i < 20; ++i) {
            ::usleep(50000);
            held = std::max(held, resident_kb(pid));
        }
        for (int fd : holders) ::close(fd);
        state.counters["idle_kB"] = static_cast<double>(idle);
        state.counters["held_kB"] = static_cast<double>(held);
    }
}
BENCHMARK(BM_core_memory_with_held_connections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Standard output may carry JSON or CSV; the ratio line then goes to standard error.
    FILE* out = stdout;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 && std::strcmp(argv[i] + 19, "console") != 0)
            out = stderr;
    const comparison& all = core_comparison();
    if (!all.failure.empty())
        std::fprintf(out, "ratio core_get_policy_value_vs_socket_round_trip failed: %s\n", all.failure.c_str());
    else if (!all.ratios.empty())
        std::fprintf(out, "ratio core_get_policy_value_vs_socket_round_trip %.2f (call %.1f us, bare %.1f us, %zu rounds)\n",
                     median(all.ratios), median(all.ours) * 1e6, median(all.bare) * 1e6, all.ratios.size());
    return 0;
}
