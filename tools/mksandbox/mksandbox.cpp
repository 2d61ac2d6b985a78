// wq-mksandbox DIR: makes a platform root (platform/sandbox.h) in DIR with a
// profile drive C: and a removable drive E:, each backed by a folder below
// DIR, the user's special folders on C:, and prints the line that puts it
// in force. "plug" and "unplug" add and take away a removable drive in the
// root in force, as a person does with a stick.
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

// The code printed is the platform's last error, so a caller whose function returns its error
// instead has to store it with set_last_error first.
int fail(const std::string& what)
{
    std::cerr << "wq-mksandbox: " << what << " (error " << get_last_error() << ")\n";
    return 1;
}

// Creates every missing folder along the path, parents first. Folders that exist are skipped, so
// paths that share parents can be made one after another. On failure the folders already made
// stay.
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

constexpr const char* usage =
    "usage: wq-mksandbox DIR                   make a platform root in DIR\n"
    "       wq-mksandbox plug X: [FOLDER]      plug a removable drive X: into the root in force\n"
    "                                          (FOLDER: its host folder, default <root>/drives/<x>)\n"
    "       wq-mksandbox unplug X:             unplug the removable drive X: (its folder stays)\n";

// "E", "e:" or "E:" as the upper-case letter; 0 otherwise.
char16_t drive_letter(const std::string& text)
{
    // Two characters need a colon as the second, so "E:" passes while "E:\" and "EF" are refused.
    if (text.empty() || text.size() > 2 || (text.size() == 2 && text[1] != ':')) return 0;
    char c = text[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c) : 0;
}

// The drive commands change only a sandbox's drive table, never the user's own.
bool sandbox_in_force()
{
    // Both plug and unplug ask this before touching a drive, and end with status 1 when it says
    // no.
    if (!sandbox_root().empty()) return true;
    std::cerr << "wq-mksandbox: no platform root in force (" << sandbox_variable << " is not set)\n";
    return false;
}

int plug(char16_t letter, std::string folder)
{
    if (!sandbox_in_force()) return 1;
    const char lower = static_cast<char>(letter - u'A' + 'a');
    // The letter is lower-cased to match the folders main makes: plugging E: without a folder
    // gives <root>/drives/e, so a drive unplugged earlier comes back with the files it had there.
    if (folder.empty()) folder = sandbox_root() + "/drives/" + lower;
    // The default above has run by now, so folder is not empty and front() is valid.
    if (folder.front() != '/') return fail("the folder must be an absolute path: " + folder);
    if (!ensure_private_folder(folder)) return fail("cannot make " + folder);
    if (!set_drive(letter, folder, DRIVE_REMOVABLE)) return fail("cannot add the drive");
    std::cout << static_cast<char>(letter) << ": plugged (removable) at " << folder << "\n";
    return 0;
}

int unplug(char16_t letter)
{
    if (!sandbox_in_force()) return 1;
    const std::u16string root = {letter, u':', u'\\'};
    // The type is checked before anything is removed, so the fixed drive C: can't be unplugged. A
    // letter with no removable drive ends here too, with status 1.
    if (get_drive_type(root) != DRIVE_REMOVABLE) {
        std::cerr << "wq-mksandbox: " << static_cast<char>(letter) << ": is not a removable drive\n";
        return 1;
    }
    if (!remove_drive(letter)) return fail("cannot take the drive away");
    std::cout << static_cast<char>(letter) << ": unplugged\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if ((command == "plug" && (argc == 3 || argc == 4)) || (command == "unplug" && argc == 3)) {
        char16_t letter = drive_letter(argv[2]);
        if (!letter) {
            std::cerr << "wq-mksandbox: not a drive letter: " << argv[2] << "\n" << usage;
            return 2;
        }
        return command == "plug" ? plug(letter, argc == 4 ? argv[3] : "") : unplug(letter);
    }
    if (argc != 2 || command.empty()) {
        std::cerr << usage;
        return 2;
    }
    std::string dir = argv[1];
    // A relative DIR is joined to the current folder, because the path goes into the drive table
    // and the export line, which are used later from other folders. The argument count check above
    // has already refused an empty DIR, so front() is valid.
    if (dir.front() != '/') {
        std::u16string here;
        std::string host;
        if (!get_current_directory(here) || !logical_to_host(here, host)) return fail("cannot find the current folder");
        dir = host + "/" + dir;
    }
    // The steps build on each other: the root comes first, then the host folders, then the drives
    // that point at them. Only then can make_folders work, since it takes logical paths on C:.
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
            // write_string returns its error, while fail prints the last error, so the code is
            // handed over here.
            set_last_error(written);
            return fail("cannot write the special folders");
        }
    }
    std::string quoted;
    // A single quote can't stand inside a single-quoted shell string, so each one closes the
    // string, adds an escaped quote and opens it again: /tmp/it's is printed as '/tmp/it'\''s'.
    // Errors go to the standard error, so a shell can evaluate the standard output.
    for (char c : dir) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::cout << "export WQ_PLATFORM_ROOT='" << quoted << "'\n";
    return 0;
}
