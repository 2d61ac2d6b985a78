// wq-mksandbox DIR: makes a platform root (platform/sandbox.h) in DIR with a
// profile drive C: and a removable drive E:, each backed by a folder below
// DIR, the user's special folders on C:, and prints the line that puts it
// in force.
#include <iostream>
#include <string>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"

using namespace wq::platform;

namespace {

int fail(const std::string& what)
{
    std::cerr << "wq-mksandbox: " << what << " (error " << get_last_error() << ")\n";
    return 1;
}

bool make_folders(const std::u16string& logical)
{
    std::u16string::size_type at = 3;  // after "X:\"
    while (at != std::u16string::npos) {
        at = logical.find(u'\\', at + 1);
        std::u16string part = logical.substr(0, at);
        if (get_file_attributes(part) == INVALID_FILE_ATTRIBUTES && !create_directory(part)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || std::string(argv[1]).empty()) {
        std::cerr << "usage: wq-mksandbox DIR\n";
        return 2;
    }
    std::string dir = argv[1];
    if (dir.front() != '/') {
        std::u16string here;
        std::string host;
        if (!get_current_directory(here) || !logical_to_host(here, host)) return fail("cannot find the current folder");
        dir = host + "/" + dir;
    }
    if (!create_sandbox(dir)) return fail("cannot make " + dir);
    for (const char* drive : {"/drives/c", "/drives/e"})
        if (!ensure_private_folder(dir + drive)) return fail("cannot make " + dir + drive);
    if (!set_drive(u'C', dir + "/drives/c", DRIVE_FIXED)) return fail("cannot add drive C:");
    if (!set_drive(u'E', dir + "/drives/e", DRIVE_REMOVABLE)) return fail("cannot add drive E:");

    const struct {
        const char16_t* name;
        const char16_t* path;
    } folders[] = {
        {u"AppData", u"C:\\Users\\user\\AppData\\Roaming"},
        {u"Local AppData", u"C:\\Users\\user\\AppData\\Local"},
        {u"Common Files", u"C:\\Program Files\\Common Files"},
    };
    for (const auto& f : folders) {
        if (!make_folders(f.path)) return fail("cannot make " + to_utf8(f.path));
        DWORD written = registry::write_string(registry::root_key::current_user, shell_folders_key, f.name, f.path);
        if (written != ERROR_SUCCESS) {
            set_last_error(written);
            return fail("cannot write the special folders");
        }
    }
    std::string quoted;
    for (char c : dir) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::cout << "export WQ_PLATFORM_ROOT='" << quoted << "'\n";
    return 0;
}
