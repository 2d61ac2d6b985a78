// Hive files are outside input: whatever bytes the machine hive holds, the
// settings store either refuses the hive or hands out keys and values that
// stay within what it read. Every key and value is visited.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/sandbox.h"

namespace reg = wq::platform::registry;

namespace {

std::string hive_path;
std::string sandbox_folder;

void remove_sandbox()
{
    std::error_code ignored;
    std::filesystem::remove_all(sandbox_folder, ignored);
}

void visit(const reg::key& k, int depth)
{
    if (depth > static_cast<int>(reg::max_key_depth) + 1) std::abort();
    std::u16string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
    for (DWORD i = 0; k.enum_value(i, name, type, data) == ERROR_SUCCESS; ++i) {
        DWORD size = 0;
        if (k.query_value(name, &type, nullptr, &size) != ERROR_SUCCESS || size != data.size()) std::abort();
    }
    for (DWORD i = 0; k.enum_subkey(i, name) == ERROR_SUCCESS; ++i) {
        reg::key child;
        if (reg::open_subkey(k, name, reg::KEY_READ, child) == ERROR_SUCCESS) visit(child, depth + 1);
    }
}

// Hives are larger than libFuzzer's default inputs of 4 KiB: inputs up to
// 64 KiB, unless the command line asks for another length.
void allow_long_inputs(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; ++i)
        if (std::string((*argv)[i]).rfind("-max_len=", 0) == 0) return;
    static std::vector<char*> arguments;
    static char max_len[] = "-max_len=65536";
    arguments.assign(*argv, *argv + *argc);
    arguments.push_back(max_len);
    arguments.push_back(nullptr);
    *argc += 1;
    *argv = arguments.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    allow_long_inputs(argc, argv);
    char folder[] = "/tmp/wq-hive-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    std::string root = folder;
    sandbox_folder = root;
    std::atexit(remove_sandbox);
    ::mkdir((root + "/registry").c_str(), 0700);
    ::setenv(wq::platform::sandbox_variable, root.c_str(), 1);
    hive_path = root + "/registry/HKEY_LOCAL_MACHINE.reg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A new file each time, renamed into place, so the store sees a change.
    std::string next = hive_path + ".new";
    int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    if (::rename(next.c_str(), hive_path.c_str()) != 0) std::abort();

    reg::key root;
    if (reg::open_key(reg::root_key::local_machine, u"", reg::KEY_READ, root) == ERROR_SUCCESS) visit(root, 0);
    return 0;
}
