// Reading hostile settings hives: a key with 80,000 values, and hives of 1,
// 4 and 16 MB whose sections each add a fresh chain of nested keys. Each hive
// is read by a fresh copy of the program, which prints the read's time and
// its peak memory against the file's size. Run with a fresh platform root:
// the program makes one below $TMPDIR (or /tmp) and removes it at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sandbox.h"

using namespace wq::platform;
namespace fs = std::filesystem;

namespace {

// The process's peak resident memory (VmHWM: unlike ru_maxrss it starts
// afresh at exec, so the parent's own peak does not show).
long peak_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The child: one read of the machine hive, then its figures.
int read_once()
{
    long before = peak_kib();
    auto start = std::chrono::steady_clock::now();
    DWORD value = 0;
    DWORD result = registry::read_dword(registry::root_key::local_machine, u"Software\\Probe", u"v", value);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %ld %ld %lu\n", seconds, before, peak_kib(), static_cast<unsigned long>(result));
    return 0;
}

std::string many_values(size_t count)
{
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Many]\n";
    char line[64];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "\"v%06zu\"=dword:%08zx\n", i, i);
        text += line;
    }
    return text + "\n[HKEY_LOCAL_MACHINE\\Software\\Probe]\n\"v\"=dword:00000001\n";
}

std::string nested_keys(size_t bytes)
{
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Probe]\n\"v\"=dword:00000001\n";
    std::string chain;
    for (int i = 0; i < 400; ++i) chain += "\\a";
    for (size_t n = 0; text.size() < bytes; ++n) text += "[HKEY_LOCAL_MACHINE\\k" + std::to_string(n) + chain + "]\n";
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--read") return read_once();
    const char* base = std::getenv("TMPDIR");
    fs::path root = fs::path(base && *base ? base : "/tmp") / ("wq-registry-bench-" + std::to_string(current_process_id()));
    fs::create_directories(root / "registry" / "users");
    ::setenv(sandbox_variable, root.c_str(), 1);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"80000 values in one key", many_values(80000)},
        {"1 MB of nested keys", nested_keys(1u << 20)},
        {"4 MB of nested keys", nested_keys(4u << 20)},
        {"16 MB of nested keys", nested_keys(16u << 20)},
    };
    for (const auto& c : cases) {
        std::ofstream(machine_hive_file(), std::ios::binary | std::ios::trunc) << c.text;
        auto child = child_process::start(fs::read_symlink("/proc/self/exe").string(), {"--read"});
        std::string line;
        double seconds = 0;
        long before = 0, after = 0;
        unsigned long result = 0;
        if (!child || !child->read_line(line) ||
            std::sscanf(line.c_str(), "%lf %ld %ld %lu", &seconds, &before, &after, &result) != 4) {
            std::printf("%-26s failed\n", c.name);
            continue;
        }
        child->wait();
        double file_mib = static_cast<double>(c.text.size()) / (1 << 20);
        double grown_mib = static_cast<double>(after - before) / 1024;
        std::printf("%-26s file %7.2f MiB  read %8.3f s  memory +%8.1f MiB (%.1f times the file)  result %lu\n",
                    c.name, file_mib, seconds, grown_mib, grown_mib / file_mib, result);
        std::fflush(stdout);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
