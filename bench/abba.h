// Comparisons of our code with a peer measured in one run. Each round times
// a batch of ours, two batches of the peer and another of ours (ABBA), so a
// burst of load on a shared machine falls on both sides alike; the figure of
// a comparison is the median of its per-round ratios, over every repetition
// the run makes. A comparison first checks that both sides produce the same
// result and reports a failure instead of a ratio when they do not.
//
// The ratios are collected by the benchmark functions themselves, not from
// what the reporter is handed, so they are printed however the benchmark
// library is asked to report (aggregates only, JSON, one repetition or many):
// as counters of each run, and after the runs as lines
//   ratio <name> <value>
// on standard output, or on standard error when standard output carries
// JSON or CSV.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace wq::bench {

// Seconds that one call of work takes.
template <class Work>
double seconds_of(Work&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// What the rounds of one comparison measured: per round our time over the
// peer's, and each side's seconds per operation.
struct comparison {
    std::vector<double> ratios;
    std::vector<double> ours;
    std::vector<double> theirs;
    std::string failure;
    // How the sides' figures are printed: per operation, times scale, in unit.
    double scale = 1e3;
    std::string unit = "ms";
};

// Every comparison of the run, by name, in the order of their names.
inline std::map<std::string, comparison>& comparisons()
{
    static std::map<std::string, comparison> all;
    return all;
}

// Records that the two sides of a comparison disagree; the run is skipped.
inline void fail(benchmark::State& state, const std::string& name, const std::string& why)
{
    comparisons()[name].failure = why;
    state.SkipWithError(why.c_str());
}

// Runs the state's iterations as ABBA rounds. ours() and theirs() each run
// one batch of ops operations and answer its seconds (measured by the
// caller, so that set-up such as starting a thread stays out of it).
// A comparison of other quantities than seconds (bytes, say) names its
// unit and the scale from what the sides answer.
template <class Ours, class Theirs>
void abba(benchmark::State& state, const std::string& name, double ops, Ours&& ours, Theirs&& theirs,
          double scale = 1e3, const char* unit = "ms")
{
    comparison& all = comparisons()[name];
    all.scale = scale;
    all.unit = unit;
    std::vector<double> ratios, mine, peer;
    for (auto _ : state) {
        const double a1 = ours();
        const double b1 = theirs();
        const double b2 = theirs();
        const double a2 = ours();
        ratios.push_back((a1 + a2) / (b1 + b2));
        mine.push_back((a1 + a2) / (2 * ops));
        peer.push_back((b1 + b2) / (2 * ops));
    }
    all.ratios.insert(all.ratios.end(), ratios.begin(), ratios.end());
    all.ours.insert(all.ours.end(), mine.begin(), mine.end());
    all.theirs.insert(all.theirs.end(), peer.begin(), peer.end());
    state.counters["ratio"] = median(ratios);
    state.counters[std::string("ours_") + unit] = median(mine) * scale;
    state.counters[std::string("peer_") + unit] = median(peer) * scale;
}

// Where the ratio lines go: standard error when standard output carries a
// machine-readable format.
inline FILE* ratio_stream(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--benchmark_format=", 19) == 0 && std::strcmp(a + 19, "console") != 0) return stderr;
    }
    return stdout;
}

// "ratio <name> <value>" for every comparison, with the medians of both
// sides' milliseconds per operation and the number of rounds.
inline void print_ratios(FILE* out)
{
    std::fprintf(out, "\n");
    for (const auto& [name, c] : comparisons()) {
        if (!c.failure.empty()) {
            std::fprintf(out, "ratio %s failed: %s\n", name.c_str(), c.failure.c_str());
            continue;
        }
        if (c.ratios.empty()) continue;
        std::fprintf(out, "ratio %s %.3f   (ours %.4g %s, peer %.4g %s, median of %zu ABBA rounds)\n", name.c_str(),
                     median(c.ratios), median(c.ours) * c.scale, c.unit.c_str(), median(c.theirs) * c.scale,
                     c.unit.c_str(), c.ratios.size());
    }
    std::fflush(out);
}

}  // namespace wq::bench
