// Logical paths are outside input (stores, settings, requests name them):
// whatever the text, its translation is either refused or names a host path
// below its drive's folder without "." or ".." parts; the full-path form is
// stable when applied again; and no open, whatever links the drive holds,
// reads the file that lies outside the drive.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/linux/host_path.h"
#include "platform/registry.h"
#include "platform/sandbox.h"

namespace fs = std::filesystem;
using namespace wq::platform;

namespace {

std::string sandbox_folder;
// Must stay shorter than the 64-byte read buffer of the test below, since only an exact match of
// everything read counts as a leak; it has 14 bytes now.
const std::string secret = "OUTSIDE-SECRET";

void remove_sandbox()
{
    std::error_code ignored;
    // Links are removed as links, not followed, and the error code overload keeps a failure at
    // exit from throwing.
    fs::remove_all(sandbox_folder, ignored);
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void check_below(const resolved_path& path)
{
    if (path.drive_folder.empty()) std::abort();
    std::string rest = path.relative;
    size_t start = 0;
    // An empty relative part is accepted as the drive folder itself. The <= catches a trailing
    // slash: for "a/" the second round starts at 2, equal to the size, and finds an empty part,
    // which aborts.
    while (!rest.empty() && start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") std::abort();
        start = end + 1;
    }
    if (path.host().compare(0, path.drive_folder.size(), path.drive_folder) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/wq-path-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    fs::path root = folder;
    sandbox_folder = root.string();
    std::atexit(remove_sandbox);
    ::setenv(sandbox_variable, folder, 1);
    fs::create_directories(root / "registry" / "users");
    fs::create_directories(root / "dosdevices" / "unc" / "server");
    fs::create_directories(root / "outside");
    write_file(root / "outside" / "secret.txt", secret);
    fs::path c = root / "drives" / "C";
    fs::create_directories(c / "real" / "sub");
    write_file(c / "inside.txt", "inside");
    write_file(c / "real" / "sub" / "deep.txt", "deep");
    fs::create_directory_symlink(root / "outside", c / "abs");
    // Resolved from drives/C, this climbs two levels to the sandbox root and so reaches the same
    // outside folder as the absolute link.
    fs::create_directory_symlink("../../outside", c / "rel");
    fs::create_symlink(root / "outside" / "secret.txt", c / "secret-link.txt");
    fs::create_directory_symlink("real", c / "inner");
    fs::create_directory_symlink(c / "real", c / "inner-absolute");
    // Links to itself, so following it can never reach a file.
    fs::create_symlink("loop", c / "loop");
    fs::create_directory_symlink(c, root / "dosdevices" / "c:");
    fs::create_directory_symlink(c / "real", root / "dosdevices" / "unc" / "server" / "share");
    if (registry::write_dword(registry::root_key::local_machine, drive_types_key, u"C:", 3) != ERROR_SUCCESS)
        std::abort();
    if (::chdir(c.c_str()) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string logical;
    // Each pair of bytes makes one unit, low byte first: 0x43 0x00 gives 'C'. An odd last byte is
    // dropped, and input after 600 units is ignored.
    for (size_t i = 0; i + 1 < size && logical.size() < 600; i += 2)
        logical.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

    resolved_path path;
    if (resolve(logical, max_long_path, path)) check_below(path);

    std::u16string full;
    if (full_path_name(logical, full) && full.rfind(u"\\\\?\\", 0) != 0 && full.rfind(u"\\\\.\\", 0) != 0) {
        std::u16string again;
        if (!full_path_name(full, again) || again != full) std::abort();
    }

    // Opens the original text whether or not it resolved above, so the open is tested on its own.
    file f = file::open(logical, access_read, share_read, disposition::open_existing);
    if (f.valid()) {
        char buffer[64] = {};
        DWORD done = 0;
        f.read(buffer, sizeof buffer, &done);
        // Reading one of the drive's own files is fine. If the read leaves done at 0, the string
        // is empty and cannot match.
        if (std::string(buffer, done) == secret) std::abort();
    }
    return 0;
}
