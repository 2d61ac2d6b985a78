// Linux side of platform/drives.h: the drive table, drive types, special
// folders and the host-to-logical mapping. Only platform/linux may include
// system headers.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/linux/host_path.h"
#include "platform/linux/sys_calls.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/temp.h"
#include "platform/text.h"

namespace wq::platform {

namespace {

// Only ASCII letters change: u'c' (0x63) becomes u'C' (0x43), and any other character comes back
// as it was. Callers can therefore test the result against A to Z without first asking which case
// they were given.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// The target of a table link, made absolute from the table folder.
DWORD read_table_link(const std::string& link, std::string& target, DWORD missing)
{
    char buffer[PATH_MAX];
    // readlinkat writes no terminating NUL and cuts a long target without an error, so the length
    // is the one sign of truncation. A completely full buffer is refused below, because the target
    // may have been longer.
    long n = syscalls().readlinkat(AT_FDCWD, link.c_str(), buffer, sizeof buffer);
    if (n < 0) {
        // The caller chooses what a missing entry means: drive_folder passes ERROR_PATH_NOT_FOUND,
        // share_folder ERROR_BAD_NETPATH.
        if (errno == ENOENT || errno == ENOTDIR) return missing;
        if (errno == EINVAL) return ERROR_NOT_READY;  // an entry that is not a link
        return error_from_errno(errno);
    }
    if (n == 0 || static_cast<size_t>(n) >= sizeof buffer) return ERROR_NOT_READY;
    target.assign(buffer, static_cast<size_t>(n));
    if (target.find('\0') != std::string::npos) return ERROR_NOT_READY;
    // A relative target counts from the folder that holds the link, not from the current
    // directory. For the link "/t/c:" with the target "../data" the result is "/t/../data"; the
    // ".." stays in and is left to canonical or the system to resolve.
    if (target.front() != '/') {
        std::string::size_type slash = link.find_last_of('/');
        target = link.substr(0, slash + 1) + target;
    }
    return ERROR_SUCCESS;
}

// The letters whose links are in the table, in letter order.
std::vector<char16_t> table_letters()
{
    std::vector<char16_t> letters;
    std::string table = drive_table_folder();
    // Probing the 26 possible names gives letter order without sorting, and other entries of the
    // table folder are not picked up.
    for (char c = 'a'; c <= 'z'; ++c) {
        struct stat st {};
        std::string link = table + "/" + c + ":";
        // The link itself is examined, not its target, so a drive whose folder is gone still
        // counts as defined.
        if (syscalls().fstatat(AT_FDCWD, link.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            letters.push_back(static_cast<char16_t>(c - 'a' + 'A'));
    }
    return letters;
}

bool in_table(char16_t letter)
{
    struct stat st {};
    // The letter must be A to Z in either case, since anything else would form some other file
    // name here. Both callers pass a checked or fixed letter.
    std::string link = drive_table_folder() + "/" + static_cast<char>(upper(letter) - u'A' + 'a') + ":";
    return syscalls().fstatat(AT_FDCWD, link.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A share or server name used as a file name in the table.
bool plain_component(std::u16string_view name)
{
    // The name becomes one step of a host path in share_folder. A separator, "." or ".." would
    // lead out of the folder meant for it, and a NUL would end the path early.
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c == 0) return false;
    return true;
}

std::string lower_utf8(std::u16string_view text)
{
    // Share links are looked up under lower-case names, so "SRV" and "srv" reach the same entry.
    // Only A to Z are folded; other letters have to match exactly.
    std::u16string lower(text);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return to_utf8(lower);
}

// Brings a host path into one form, so that below can compare two paths as plain text. An existing
// path has its links resolved by realpath. For the fallback links stay as they are, and only empty
// names, "." and ".." are removed.
std::string canonical(const std::string& host)
{
    char buffer[PATH_MAX];
    if (::realpath(host.c_str(), buffer)) return buffer;
    // A path that does not exist (yet) is taken apart by its text.
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= host.size()) {
        size_t end = host.find('/', start);
        if (end == std::string::npos) end = host.size();
        std::string name = host.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        // A ".." takes back the name before it, and at the root it has nothing to take.
        // "/a/b/../c" collects a and b, drops b, adds c and yields "/a/c"; "/../a" yields "/a".
        if (name == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(name);
    }
    std::string out;
    for (const auto& n : names) out += "/" + n;
    return out.empty() ? "/" : out;
}

// Tells whether path is folder or lies under it, by whole names. "/srv/database" is not below
// "/srv/data": the prefix fits, but the character after it is 'b' and not '/'. Both arguments
// should come from canonical.
bool below(const std::string& path, const std::string& folder)
{
    // The root already ends in the slash that the test below expects after the folder, so it needs
    // its own answer.
    if (folder == "/") return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

bool create_folders(const std::u16string& logical)
{
    // Any failure to read the attributes is treated as a missing folder. If the reason was another
    // one, the attempts to create it further down report it.
    DWORD attributes = get_file_attributes(logical);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
        set_last_error(ERROR_ALREADY_EXISTS);
        return false;
    }
    std::u16string::size_type cut = logical.find_last_of(u'\\');
    if (cut == std::u16string::npos) return false;
    std::u16string parent = logical.substr(0, cut);
    // "C:\a" leaves "C:" as its parent, which does not name the root, so the backslash is put
    // back. For "C:\" itself the parent then equals the path, and the test below ends the
    // recursion there.
    if (parent.size() == 2 && parent[1] == u':') parent.push_back(u'\\');
    if (parent != logical && !create_folders(parent)) return false;
    // Another process may make the folder between the look above and this call; that counts as
    // success.
    return create_directory(logical) || get_last_error() == ERROR_ALREADY_EXISTS;
}

}  // namespace

// Looks up the host folder of a drive letter and hands back the error code directly, without
// setting the thread's last error. The folder is not checked for existence.
DWORD drive_folder(char16_t letter, std::string& folder)
{
    letter = upper(letter);
    if (letter < u'A' || letter > u'Z') return ERROR_PATH_NOT_FOUND;
    std::string link = drive_table_folder() + "/" + static_cast<char>(letter - u'A' + 'a') + ":";
    DWORD read = read_table_link(link, folder, ERROR_PATH_NOT_FOUND);
    // Only a missing entry gives Z: its implicit meaning. If the table has a Z: entry that cannot
    // be used, its error is returned instead of the host root.
    if (read == ERROR_PATH_NOT_FOUND && letter == u'Z') {
        folder = "/";  // the implicit Z: of every host file
        return ERROR_SUCCESS;
    }
    return read;
}

DWORD share_folder(std::u16string_view server, std::u16string_view share, std::string& folder)
{
    if (!plain_component(server) || !plain_component(share)) return ERROR_BAD_NETPATH;
    // For the server "Srv" and the share "Data" this is the link "unc/srv/data" in the table
    // folder.
    std::string link = drive_table_folder() + "/unc/" + lower_utf8(server) + "/" + lower_utf8(share);
    return read_table_link(link, folder, ERROR_BAD_NETPATH);
}

UINT get_drive_type(std::u16string_view root)
{
    std::u16string r(root);
    for (char16_t& c : r)
        if (c == u'/') c = u'\\';
    if (r.empty()) {
        std::u16string current;
        if (!get_current_directory(current)) return DRIVE_NO_ROOT_DIR;
        // A path from get_current_directory starts with a letter, a colon and a backslash, so
        // three characters are its root: "C:\work" gives "C:\".
        r = current.substr(0, 3);
    }
    bool letter = r.size() >= 2 && r[1] == u':' && upper(r[0]) >= u'A' && upper(r[0]) <= u'Z';
    // "C:" and "C:\" both name a root; "C:\work" does not and ends as DRIVE_NO_ROOT_DIR.
    if (letter && (r.size() == 2 || (r.size() == 3 && r[2] == u'\\'))) {
        char16_t drive = upper(r[0]);
        // Z: has a type even without an entry, in step with the implicit folder that drive_folder
        // gives it.
        if (!in_table(drive)) return drive == u'Z' ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
        DWORD type = 0;
        std::u16string name = {drive, u':'};
        DWORD read = registry::read_dword(registry::root_key::local_machine, drive_types_key, name, type);
        // The type is an optional registry value named after the drive, such as "C:". Without it
        // the drive counts as fixed; a value outside the known range, or one that cannot be read,
        // gives DRIVE_UNKNOWN.
        if (read == ERROR_FILE_NOT_FOUND) return DRIVE_FIXED;
        if (read != ERROR_SUCCESS || type < DRIVE_REMOVABLE || type > DRIVE_RAMDISK) return DRIVE_UNKNOWN;
        return type;
    }
    if (r.size() > 2 && r[0] == u'\\' && r[1] == u'\\') {
        // One closing backslash is allowed. "\\srv\data\" becomes "\\srv\data", cut is 5, and the
        // parts are "srv" and "data". A further backslash after the share means a path inside it,
        // which is not a root.
        if (r.back() == u'\\') r.pop_back();
        size_t cut = r.find(u'\\', 2);
        if (cut == std::u16string::npos || r.find(u'\\', cut + 1) != std::u16string::npos) return DRIVE_NO_ROOT_DIR;
        std::string folder;
        return share_folder(std::u16string_view(r).substr(2, cut - 2), std::u16string_view(r).substr(cut + 1),
                            folder) == ERROR_SUCCESS
                   ? DRIVE_REMOTE
                   : DRIVE_NO_ROOT_DIR;
    }
    return DRIVE_NO_ROOT_DIR;
}

// Builds the double-terminated list Windows programs expect. With C: and D: it is "C:\", NUL,
// "D:\", NUL and a last NUL, nine characters in all. The implicit Z: is absent, since it has no
// table entry.
std::u16string logical_drive_strings()
{
    std::u16string list;
    for (char16_t letter : table_letters()) {
        list.push_back(letter);
        list.append(u":\\");
        list.push_back(u'\0');
    }
    list.push_back(u'\0');
    return list;
}

// The two results count differently. A missing or short buffer gets the size needed including the
// last NUL, and nothing is written; success returns the count without it. For two drives that is 9
// against 8, so a result below buffer_length means the list was copied.
DWORD get_logical_drive_strings(DWORD buffer_length, char16_t* buffer)
{
    std::u16string list = logical_drive_strings();
    DWORD needed = static_cast<DWORD>(list.size());
    if (!buffer || buffer_length < needed) return needed;
    list.copy(buffer, list.size());
    set_last_error(ERROR_SUCCESS);
    return needed - 1;
}

// Maps a host path to the drive whose folder holds it most closely. With C: on "/w" and D: on
// "/w/data", the path "/w/data/x" becomes "D:\x" and not "C:\data\x". The path need not exist, and
// logical is written only on success.
bool host_to_logical(const std::string& host, std::u16string& logical)
{
    std::string path = host;
    if (path.empty() || path.front() != '/') {
        char buffer[PATH_MAX];
        if (!syscalls().getcwd(buffer, sizeof buffer)) {
            set_last_error_from_errno(errno);
            return false;
        }
        path = std::string(buffer) + "/" + path;
    }
    path = canonical(path);

    char16_t best_letter = 0;
    std::string best_folder;
    for (char16_t letter : table_letters()) {
        std::string folder;
        if (drive_folder(letter, folder) != ERROR_SUCCESS) continue;
        // Both sides must be in canonical form, or a drive folder reached through a link would not
        // be recognised as a prefix.
        folder = canonical(folder);
        // The comparison is strict, so of two drives on the same folder the earlier letter wins.
        if (below(path, folder) && (best_letter == 0 || folder.size() > best_folder.size())) {
            best_letter = letter;
            best_folder = folder;
        }
    }
    if (best_letter == 0) {
        // Z: stands for the host root only while the table has no entry for it. With an entry, a
        // path outside every usable drive has no logical form.
        if (in_table(u'Z')) {
            set_last_error(ERROR_PATH_NOT_FOUND);
            return false;
        }
        best_letter = u'Z';
        best_folder = "/";
    }
    std::u16string out = {best_letter, u':'};
    std::string rest = best_folder == "/" ? path : path.substr(best_folder.size());
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        std::string name = rest.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        std::u16string wide = from_utf8(name);
        // A name that does not come back the same, or that a logical path
        // cannot carry, has no logical path.
        if (to_utf8(wide) != name || !carries_host_name(wide)) {
            set_last_error(ERROR_INVALID_NAME);
            return false;
        }
        out.append(u"\\").append(wide);
    }
    // The path was the drive folder itself; "C:" alone would not mean its root.
    if (out.size() == 2) out.push_back(u'\\');
    logical = std::move(out);
    return true;
}

bool get_current_directory(std::u16string& path)
{
    char buffer[PATH_MAX];
    if (!syscalls().getcwd(buffer, sizeof buffer)) {
        set_last_error_from_errno(errno);
        return false;
    }
    return host_to_logical(buffer, path);
}

// Takes the folder from the user's registry entry and falls back to the matching XDG folder if
// there is none. path is changed only on success, and without create the folder returned may not
// exist.
bool get_special_folder_path(int csidl, bool create, std::u16string& path)
{
    const char16_t* name;
    std::string fallback;
    switch (csidl) {
    case CSIDL_APPDATA:
        name = u"AppData";
        fallback = xdg_folder("XDG_CONFIG_HOME", "/.config");
        break;
    case CSIDL_LOCAL_APPDATA:
        name = u"Local AppData";
        fallback = xdg_folder("XDG_DATA_HOME", "/.local/share");
        break;
    case CSIDL_PROGRAM_FILES_COMMON: {
        name = u"Common Files";
        const char* dirs = std::getenv("XDG_DATA_DIRS");
        // The variable holds a colon-separated list, of which the first entry is used:
        // "/opt/share:/usr/share" gives "/opt/share". If it is unset, or that entry is empty or
        // relative, the fixed folder takes its place.
        std::string first = dirs ? std::string(dirs).substr(0, std::string(dirs).find(':')) : std::string();
        fallback = !first.empty() && first.front() == '/' ? first : std::string("/usr/local/share");
        break;
    }
    default: set_last_error(ERROR_INVALID_PARAMETER); return false;
    }
    std::u16string folder;
    DWORD read = registry::read_string(registry::root_key::current_user, shell_folders_key, name, folder);
    // An empty value counts as no value, so that the fallback applies.
    if (read == ERROR_SUCCESS && folder.empty()) read = ERROR_FILE_NOT_FOUND;
    if (read == ERROR_FILE_NOT_FOUND) {
        if (!host_to_logical(fallback, folder)) return false;
    } else if (read != ERROR_SUCCESS) {
        set_last_error(read);
        return false;
    }
    // The string and a terminating NUL together must fit in max_path characters.
    if (folder.size() >= max_path) {
        set_last_error(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (create && !create_folders(folder)) return false;
    path = std::move(folder);
    return true;
}

bool get_temp_path(std::u16string& path)
{
    std::string folder;
    if (!user_temp_folder(folder)) return false;
    std::u16string logical;
    if (!host_to_logical(folder, logical)) return false;
    // Callers append a file name directly. Only a drive root arrives with its backslash already
    // there.
    if (logical.back() != u'\\') logical.push_back(u'\\');
    path = std::move(logical);
    return true;
}

// Defines or replaces a drive: first the link that makes it exist, then its type in the registry.
// The host folder must be absolute but is not checked for existence, and the type is stored as
// given; get_drive_type checks its range on reading.
bool set_drive(char16_t letter, const std::string& host_folder, UINT type)
{
    letter = upper(letter);
    if (letter < u'A' || letter > u'Z' || host_folder.empty() || host_folder.front() != '/') {
        set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string table = drive_table_folder();
    if (!ensure_private_folder(table)) {
        set_last_error(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::string link = table + "/" + static_cast<char>(letter - u'A' + 'a') + ":";
    // symlinkat does not replace an existing name, so an old entry has to go first. That there was
    // none is fine.
    if (syscalls().unlinkat(AT_FDCWD, link.c_str(), 0) != 0 && errno != ENOENT) {
        set_last_error_from_errno(errno);
        return false;
    }
    if (syscalls().symlinkat(host_folder.c_str(), AT_FDCWD, link.c_str()) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    std::u16string name = {letter, u':'};
    DWORD written = registry::write_dword(registry::root_key::local_machine, drive_types_key, name, type);
    set_last_error(written);
    return written == ERROR_SUCCESS;
}

// Deletes the link, which is what makes the drive exist, and then its type. Removing an entry for
// Z: brings back its implicit meaning, the host root.
bool remove_drive(char16_t letter)
{
    letter = upper(letter);
    if (letter < u'A' || letter > u'Z') {
        set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string link = drive_table_folder() + "/" + static_cast<char>(letter - u'A' + 'a') + ":";
    if (syscalls().unlinkat(AT_FDCWD, link.c_str(), 0) != 0) {
        set_last_error(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno));
        return false;
    }
    std::u16string name = {letter, u':'};
    // The result is not looked at: a drive may have had no type value, and without the link the
    // drive is gone in any case.
    registry::delete_value(registry::root_key::local_machine, drive_types_key, name);
    set_last_error(ERROR_SUCCESS);
    return true;
}

}  // namespace wq::platform
