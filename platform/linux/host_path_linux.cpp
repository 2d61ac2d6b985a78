// The logical-to-host path translation and the opens below a drive's host
// folder (platform/linux/host_path.h). Only platform/linux may include system headers.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <vector>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/linux/host_path.h"
#include "platform/linux/sys_calls.h"
#include "platform/text.h"

namespace wq::platform {

namespace {

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool starts_with(std::u16string_view s, std::u16string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A path taken apart: its root ("C:" or "\\server\share") and its names.
struct split_path {
    std::u16string root;
    std::vector<std::u16string> names;
    bool trailing = false;
};

void add_names(std::u16string_view rest, std::vector<std::u16string>& names)
{
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == std::u16string_view::npos) end = rest.size();
        std::u16string name(rest.substr(start, end - start));
        start = end + 1;
        if (name == u"..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        if (name == u".") continue;
        // Windows drops trailing dots and spaces: "key.wks." is "key.wks".
        while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
        if (!name.empty()) names.push_back(std::move(name));
    }
}

// Splits a path already in backslash form; relative forms take the current directory.
bool split(std::u16string_view s, split_path& out, bool allow_relative)
{
    out = {};
    out.trailing = !s.empty() && s.back() == u'\\';
    std::u16string_view rest;
    if (starts_with(s, u"\\\\")) {
        size_t server_end = s.find(u'\\', 2);
        if (server_end == std::u16string_view::npos) server_end = s.size();
        size_t share_end = server_end < s.size() ? s.find(u'\\', server_end + 1) : s.size();
        if (share_end == std::u16string_view::npos) share_end = s.size();
        std::u16string_view server = s.substr(2, server_end - 2);
        std::u16string_view share = server_end < s.size() ? s.substr(server_end + 1, share_end - server_end - 1)
                                                          : std::u16string_view();
        if (server.empty() || share.empty()) {
            set_last_error(ERROR_BAD_PATHNAME);
            return false;
        }
        out.root = u"\\\\" + std::u16string(server) + u"\\" + std::u16string(share);
        rest = share_end < s.size() ? s.substr(share_end + 1) : std::u16string_view();
        add_names(rest, out.names);
        return true;
    }
    if (s.size() >= 2 && is_letter(s[0]) && s[1] == u':') {
        out.root = {upper(s[0]), u':'};
        rest = s.substr(2);
        if (!rest.empty() && rest.front() == u'\\') {
            add_names(rest.substr(1), out.names);
            return true;
        }
        // "X:name" is relative to the drive's current folder: the current
        // directory when it is on that drive, else the drive's root.
        if (allow_relative) {
            std::u16string current;
            split_path here;
            if (get_current_directory(current) && split(current, here, false) && here.root == out.root)
                out.names = here.names;
        }
        add_names(rest, out.names);
        return true;
    }
    if (!allow_relative) {
        set_last_error(ERROR_BAD_PATHNAME);
        return false;
    }
    std::u16string current;
    if (!get_current_directory(current) || !split(current, out, false)) return false;
    out.trailing = !s.empty() && s.back() == u'\\';
    if (!s.empty() && s.front() == u'\\') {
        out.names.clear();  // rooted: the current drive's root
        add_names(s.substr(1), out.names);
    } else {
        add_names(s, out.names);
    }
    return true;
}

std::u16string join(const split_path& p)
{
    std::u16string full = p.root;
    bool drive = full.size() == 2;
    if (p.names.empty()) {
        if (drive || p.trailing) full.push_back(u'\\');
        return full;
    }
    for (const auto& name : p.names) full.append(u"\\").append(name);
    if (p.trailing) full.push_back(u'\\');
    return full;
}

std::u16string backslashed(std::u16string_view path)
{
    std::u16string s(path);
    for (char16_t& c : s)
        if (c == u'/') c = u'\\';
    return s;
}

// A name a host file may carry: no control characters, none of <>:"|?*,
// no unpaired surrogates.
bool valid_name(std::u16string_view name)
{
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c < 0x20) return false;
        switch (c) {
        case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*': return false;
        default: break;
        }
        if (c >= 0xd800 && c <= 0xdbff) {
            if (i + 1 >= name.size() || name[i + 1] < 0xdc00 || name[i + 1] > 0xdfff) return false;
            ++i;
        } else if (c >= 0xdc00 && c <= 0xdfff) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string resolved_path::host() const
{
    if (relative.empty()) return drive_folder;
    if (!drive_folder.empty() && drive_folder.back() == '/') return drive_folder + relative;
    return drive_folder + "/" + relative;
}

bool carries_host_name(std::u16string_view name)
{
    if (name.empty() || name == u"." || name == u"..") return false;
    if (name.back() == u'.' || name.back() == u' ') return false;
    return name.find(u'\\') == std::u16string_view::npos && valid_name(name);
}

bool full_path_name(std::u16string_view path, std::u16string& full)
{
    if (path.empty()) {
        set_last_error(ERROR_INVALID_NAME);
        return false;
    }
    if (path.size() >= max_long_path) {
        set_last_error(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::u16string s = backslashed(path);
    if (starts_with(s, u"\\\\?\\") || starts_with(s, u"\\\\.\\")) {
        full = std::u16string(path);
        return true;
    }
    split_path parts;
    if (!split(s, parts, true)) return false;
    full = join(parts);
    if (full.size() >= max_long_path) {
        set_last_error(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

bool resolve(std::u16string_view logical, size_t limit, resolved_path& out)
{
    std::u16string s = backslashed(logical);
    if (starts_with(s, u"\\\\?\\")) {
        // The long-path prefix lifts MAX_PATH; "\\?\UNC\server\share" is a share.
        s.erase(0, 4);
        if (starts_with(s, u"UNC\\")) s.replace(0, 4, u"\\\\");
        limit = max_long_path;
        if (!(s.size() >= 2 && is_letter(s[0]) && s[1] == u':') && !starts_with(s, u"\\\\")) {
            set_last_error(ERROR_INVALID_NAME);
            return false;
        }
    } else if (starts_with(s, u"\\\\.\\")) {
        set_last_error(ERROR_FILE_NOT_FOUND);  // devices are not files here
        return false;
    }
    if (s.empty()) {
        set_last_error(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (s.size() >= limit) {
        set_last_error(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    split_path parts;
    if (!split(s, parts, true)) return false;
    for (const auto& name : parts.names)
        if (!valid_name(name)) {
            set_last_error(ERROR_INVALID_NAME);
            return false;
        }
    out.full = join(parts);
    if (out.full.size() >= limit) {
        set_last_error(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    DWORD found;
    if (parts.root.size() == 2) {
        found = drive_folder(parts.root[0], out.drive_folder);
    } else {
        size_t cut = parts.root.find(u'\\', 2);
        found = share_folder(std::u16string_view(parts.root).substr(2, cut - 2),
                             std::u16string_view(parts.root).substr(cut + 1), out.drive_folder);
    }
    if (found != ERROR_SUCCESS) {
        set_last_error(found);
        return false;
    }
    out.relative.clear();
    for (const auto& name : parts.names) {
        if (!out.relative.empty()) out.relative.push_back('/');
        out.relative.append(to_utf8(name));
    }
    return true;
}

namespace {

int open_drive(const resolved_path& path)
{
    int fd = retry_eintr([&] {
        return syscalls().open(path.drive_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    });
    // A drive whose folder is missing is a drive without its medium.
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) errno = ENXIO;
    return fd;
}

int beneath(int root, const std::string& relative, int flags, unsigned mode)
{
    const char* name = relative.empty() ? "." : relative.c_str();
    return retry_eintr([&] { return syscalls().open_beneath(root, name, flags | O_CLOEXEC, mode); });
}

std::deque<std::string> parts_of(const std::string& path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    return out;
}

// The rest of an absolute link target below the drive's folder, known by
// its configured or its real host path; false when the target lies outside.
bool inside_drive(const std::string& target, const std::vector<std::deque<std::string>>& roots,
                  std::deque<std::string>& rest)
{
    std::deque<std::string> parts = parts_of(target);
    for (const auto& root : roots) {
        if (root.empty() || parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin()))
            continue;
        bool plain = std::none_of(root.begin(), root.end(), [](const std::string& p) { return p == "." || p == ".."; });
        if (!plain) continue;
        rest.assign(parts.begin() + static_cast<std::ptrdiff_t>(root.size()), parts.end());
        return true;
    }
    return false;
}

// The kernel refuses every absolute link below the drive. This walk takes the
// path part by part from the drive's descriptor, reads each link there (the
// very one that was opened, so a swap changes nothing), and goes on with an
// absolute target that lies inside the drive as if it were relative to the
// drive's folder. Every step is itself an open beneath the drive, so a ".."
// or a link that leaves it still fails with EXDEV.
int open_following_inner_links(int root, const std::string& drive_folder, const std::string& relative, int flags,
                               unsigned mode)
{
    std::vector<std::deque<std::string>> roots;
    if (!drive_folder.empty() && drive_folder.front() == '/') roots.push_back(parts_of(drive_folder));
    char real[4096];
    std::string self = "/proc/self/fd/" + std::to_string(root);
    long length = syscalls().readlinkat(AT_FDCWD, self.c_str(), real, sizeof real);
    if (length > 0 && static_cast<size_t>(length) < sizeof real) roots.push_back(parts_of(std::string(real, static_cast<size_t>(length))));

    std::deque<std::string> pending = parts_of(relative);
    std::vector<std::string> done;
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (done.empty()) {
                errno = EXDEV;
                return -1;
            }
            done.pop_back();
            continue;
        }
        bool last = pending.empty();
        done.push_back(name);
        // The final part is taken as the caller asks: not followed with
        // O_NOFOLLOW, nor where O_CREAT | O_EXCL must not follow a link.
        if (last && ((flags & O_NOFOLLOW) || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))) break;
        int probe = beneath(root, joined(done), O_PATH | O_NOFOLLOW, 0);
        if (probe < 0) {
            if (errno == ENOENT && last) break;   // the final open creates it or says it is missing
            return -1;
        }
        unique_fd held(probe);
        struct stat st {};
        if (syscalls().fstat(held.get(), &st) != 0) return -1;
        if (!S_ISLNK(st.st_mode)) continue;
        if (++links > 40) {
            errno = ELOOP;
            return -1;
        }
        char target[4096];
        long got = syscalls().readlinkat(held.get(), "", target, sizeof target);
        if (got < 0) return -1;
        if (static_cast<size_t>(got) >= sizeof target) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string text(target, static_cast<size_t>(got));
        done.pop_back();
        std::deque<std::string> next;
        if (!text.empty() && text.front() == '/') {
            if (!inside_drive(text, roots, next)) {
                errno = EXDEV;
                return -1;
            }
            done.clear();
        } else {
            next = parts_of(text);
        }
        pending.insert(pending.begin(), next.begin(), next.end());
    }
    return beneath(root, joined(done), flags, mode);
}

// Opens a path below the drive's descriptor, following the links that stay inside.
int open_below(int root, const resolved_path& path, const std::string& relative, int flags, unsigned mode)
{
    int fd = beneath(root, relative, flags, mode);
    if (fd >= 0 || errno != EXDEV) return fd;
    return open_following_inner_links(root, path.drive_folder, relative, flags, mode);
}

}  // namespace

int open_resolved(const resolved_path& path, int flags, unsigned mode)
{
    int drive = open_drive(path);
    if (drive < 0) return -1;
    unique_fd root(drive);
    return open_below(root.get(), path, path.relative, flags, mode);
}

int open_parent(const resolved_path& path, std::string& name)
{
    if (path.relative.empty()) {
        errno = EACCES;
        return -1;
    }
    std::string::size_type slash = path.relative.find_last_of('/');
    std::string parent = slash == std::string::npos ? std::string(".") : path.relative.substr(0, slash);
    name = slash == std::string::npos ? path.relative : path.relative.substr(slash + 1);
    int drive = open_drive(path);
    if (drive < 0) return -1;
    unique_fd root(drive);
    return open_below(root.get(), path, parent == "." ? std::string() : parent, O_PATH | O_DIRECTORY, 0);
}

DWORD open_error(const resolved_path& path, int err)
{
    switch (err) {
    case ENOENT: {
        std::string name;
        int parent = open_parent(path, name);
        if (parent < 0) return errno == ENXIO ? ERROR_NOT_READY : ERROR_PATH_NOT_FOUND;
        unique_fd owned(parent);
        return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EXDEV: return ERROR_ACCESS_DENIED;  // the path would leave its drive
    default: return error_from_errno(err);
    }
}

bool to_host_path(std::u16string_view logical, std::string& host)
{
    resolved_path path;
    if (!resolve(logical, max_long_path, path)) return false;
    host = path.host();
    return true;
}

bool logical_to_host(std::u16string_view logical, std::string& host) { return to_host_path(logical, host); }

}  // namespace wq::platform
