// Linux side of platform/files.h: files and folders below a drive's host
// folder, through the system-call seam. Only platform/linux may include
// system headers.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/linux/host_path.h"
#include "platform/linux/sys_calls.h"
#include "platform/text.h"

namespace wq::platform {

namespace {

// MAX_PATH less room for an 8.3 name: CreateDirectoryW's limit.
constexpr size_t max_directory_path = 248;

uint64_t file_time(const timespec& t)
{
    // FILETIME counts steps of 100 nanoseconds from 1601, Unix time counts seconds from 1970. One
    // second and 500 ns after the Unix epoch gives 116444736000000000 + 10000000 + 5 =
    // 116444736010000005.
    constexpr int64_t seconds_1601_to_1970 = 11644473600LL;
    int64_t ticks = (static_cast<int64_t>(t.tv_sec) + seconds_1601_to_1970) * 10000000 + t.tv_nsec / 100;
    // Times before 1601 have no unsigned form and become 0.
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

DWORD attributes_of(const struct stat& st, std::string_view name)
{
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Only the owner's write bit decides, whoever runs the process. remove_name uses the same bit
    // to refuse deletion.
    if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    // A leading dot hides a name, as is usual on Linux. "." fails the length test and ".." is
    // excluded, so neither is marked hidden.
    if (name.size() > 1 && name.front() == '.' && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes;
}

std::string_view last_name(const resolved_path& path)
{
    // The result is a view into path.relative and must not outlive it. "a/b.txt" gives "b.txt"; a
    // drive root gives an empty name, which attributes_of does not take for hidden.
    std::string_view relative = path.relative;
    std::string_view::size_type slash = relative.find_last_of('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// The file-encryption error an open object carries, or 0.
DWORD error_mark(int fd)
{
    char value[16];
    // One byte is kept back for the NUL that strtoul needs, because an attribute's value comes
    // without one. A missing attribute, or one too long for the buffer, counts as no mark.
    long n = syscalls().fgetxattr(fd, file_error_attribute, value, sizeof value - 1);
    if (n <= 0) return 0;
    value[n] = '\0';
    char* end = nullptr;
    unsigned long code = std::strtoul(value, &end, 10);
    // The whole value must be a number from 1 to 65535: "6002" is a mark, while "6002x" stops
    // short of the end and is ignored.
    return (end == value + n && code > 0 && code <= 0xffff) ? static_cast<DWORD>(code) : 0;
}

// Resolves and opens a path's object without following a final link beyond
// the drive (O_PATH), with its status.
bool open_object(const resolved_path& path, unique_fd& fd, struct stat& st)
{
    // O_PATH needs no permission to read the object and does not open a device or FIFO for real,
    // so asking for its status does not disturb it.
    int opened = open_resolved(path, O_PATH, 0);
    if (opened < 0) {
        set_last_error(open_error(path, errno));
        return false;
    }
    fd.reset(opened);
    if (syscalls().fstat(fd.get(), &st) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    return true;
}

// Windows-style matching: '*' any run, '?' any one character, ASCII letters
// without case. Linear backtracking over the last '*' only.
bool matches(std::u16string_view pattern, std::u16string_view name)
{
    // On Windows "*.*" also matches names without a dot, which the general loop would reject.
    if (pattern == u"*" || pattern == u"*.*") return true;
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    // star is the position of the last '*' and resume the place in the name up to which that '*'
    // has swallowed characters. On a mismatch the '*' takes one more character and matching
    // restarts after it. With "a*bc" and "abxbc", the first 'b' fits but 'x' is not 'c'; the '*'
    // then grows over "b" and "bx", and "bc" fits the rest.
    size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || fold(pattern[p]) == fold(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    // The name is used up, so whatever is left of the pattern after closing stars would need more
    // characters: "a*" matches "a", "a?" does not.
    return p == pattern.size();
}

}  // namespace

// ---- path operations ----------------------------------------------------

DWORD get_file_attributes(std::u16string_view path)
{
    resolved_path resolved;
    if (!resolve(path, max_path, resolved)) return INVALID_FILE_ATTRIBUTES;
    unique_fd fd;
    struct stat st {};
    if (!open_object(resolved, fd, st)) return INVALID_FILE_ATTRIBUTES;
    // A marked file fails with the stored code although it exists. get_long_path_name looks at
    // that code to tell the two cases apart.
    if (DWORD mark = error_mark(fd.get())) {
        set_last_error(mark);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = attributes_of(st, last_name(resolved));
    set_last_error(ERROR_SUCCESS);
    return attributes;
}

namespace {

// The Windows error for a folder that holds a name and cannot be opened: a
// drive without its medium, a way out of the drive, or a missing folder.
DWORD folder_error(int err)
{
    switch (err) {
    case ENXIO: return ERROR_NOT_READY;
    case EXDEV: return ERROR_ACCESS_DENIED;
    // What could not be opened is the folder, not the name in it, so ENOENT differs here from the
    // general errno map.
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    default: return error_from_errno(err);
    }
}

// The folder that holds the last name of path (at most limit characters), for
// the *at calls on that name; false with the last error set. The root of a
// drive is in no folder.
bool open_folder_of(std::u16string_view path, size_t limit, unique_fd& folder, std::string& name)
{
    resolved_path resolved;
    if (!resolve(path, limit, resolved)) return false;
    if (resolved.is_root()) {
        set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }
    // Working from an open folder keeps later calls on that same folder even if its path is
    // renamed or replaced meanwhile.
    int parent = open_parent(resolved, name);
    if (parent < 0) {
        set_last_error(folder_error(errno));
        return false;
    }
    folder = unique_fd(parent);
    return true;
}

}  // namespace

// Creates one folder, whose parent must exist. The path limit is the shorter max_directory_path,
// so a folder can be refused where a file path of the same length would pass.
bool create_directory(std::u16string_view path)
{
    unique_fd folder;
    std::string name;
    if (!open_folder_of(path, max_directory_path, folder, name)) return false;
    // The process's umask takes its bits away from 0777.
    if (syscalls().mkdirat(folder.get(), name.c_str(), 0777) != 0) {
        set_last_error(errno == EEXIST ? ERROR_ALREADY_EXISTS : error_from_errno(errno));
        return false;
    }
    set_last_error(ERROR_SUCCESS);
    return true;
}

namespace {

// Removes a name from its folder: a folder (RemoveDirectoryW) or a file (DeleteFileW).
bool remove_name(std::u16string_view path, bool folder)
{
    unique_fd dir;
    std::string name;
    if (!open_folder_of(path, max_path, dir, name)) return false;
    struct stat st {};
    // A link is judged and removed as itself; its target stays untouched. A link to a folder
    // therefore counts as a file here.
    if (syscalls().fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        set_last_error(errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno));
        return false;
    }
    if (folder != S_ISDIR(st.st_mode)) {
        set_last_error(folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED);
        return false;
    }
    // Linux asks for write permission on the folder alone when a name is removed, so the Windows
    // rule for read-only files must be applied here. The mode bits of a link say nothing about it
    // and are skipped.
    if (!folder && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) {
        set_last_error(ERROR_ACCESS_DENIED);  // a read-only file is not deleted
        return false;
    }
    if (syscalls().unlinkat(dir.get(), name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
        // A folder that still has entries may be reported as EEXIST or as ENOTEMPTY; both end as
        // ERROR_DIR_NOT_EMPTY.
        set_last_error(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : error_from_errno(errno));
        return false;
    }
    set_last_error(ERROR_SUCCESS);
    return true;
}

}  // namespace

bool remove_directory(std::u16string_view path) { return remove_name(path, true); }

bool delete_file(std::u16string_view path) { return remove_name(path, false); }

// Renames a file or folder within one drive. Drives are compared by host folder, so two letters
// for the same folder count as one drive. There is no copying as a substitute: a move to another
// drive or file system fails with ERROR_NOT_SAME_DEVICE.
bool move_file(std::u16string_view from, std::u16string_view to, bool replace_existing)
{
    resolved_path source, target;
    if (!resolve(from, max_path, source) || !resolve(to, max_path, target)) return false;
    if (source.is_root() || target.is_root()) {
        set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }
    if (source.drive_folder != target.drive_folder) {
        set_last_error(ERROR_NOT_SAME_DEVICE);
        return false;
    }
    std::string from_name, to_name;
    int from_parent = open_parent(source, from_name);
    if (from_parent < 0) {
        set_last_error(folder_error(errno));
        return false;
    }
    unique_fd from_dir(from_parent);
    int to_parent = open_parent(target, to_name);
    if (to_parent < 0) {
        set_last_error(folder_error(errno));
        return false;
    }
    unique_fd to_dir(to_parent);
    constexpr unsigned rename_noreplace = 1;
    // With the flag, the kernel checks for an existing target and renames in one step. A separate
    // check beforehand could miss a file created in between.
    if (syscalls().renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(),
                            replace_existing ? 0 : rename_noreplace) != 0) {
        int err = errno;
        set_last_error(err == EEXIST     ? ERROR_ALREADY_EXISTS
                       : err == ENOENT   ? ERROR_FILE_NOT_FOUND
                       : err == EXDEV    ? ERROR_NOT_SAME_DEVICE
                       : err == EISDIR   ? ERROR_ACCESS_DENIED
                                         : error_from_errno(err));
        return false;
    }
    set_last_error(ERROR_SUCCESS);
    return true;
}

// Reports the first entry that matches the last part of the pattern, in the order the folder
// listing gives. Wildcards in the folder part are not expanded, and found is filled only on
// success.
bool find_first_file(std::u16string_view pattern, find_data& found)
{
    std::u16string text(pattern);
    for (char16_t& c : text)
        if (c == u'/') c = u'\\';
    std::u16string::size_type cut = text.find_last_of(u'\\');
    std::u16string folder, wanted;
    // Splits the pattern into folder and name. "C:\a\*.txt" gives "C:\a\" and "*.txt", "C:*.txt"
    // gives "C:" and "*.txt", and "*.txt" alone is looked for in the current folder.
    if (cut == std::u16string::npos) {
        if (text.size() >= 2 && text[1] == u':') {
            folder = text.substr(0, 2);
            wanted = text.substr(2);
        } else {
            folder = u".";
            wanted = text;
        }
    } else {
        folder = text.substr(0, cut + 1);
        wanted = text.substr(cut + 1);
    }
    if (wanted.empty()) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // The length of the whole pattern is checked here, because resolve sees only the folder and is
    // given the larger limit. The "\\?\" prefix lifts the usual one.
    if (text.size() >= max_path && text.rfind(u"\\\\?\\", 0) != 0) {
        set_last_error(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    resolved_path resolved;
    if (!resolve(folder, max_long_path, resolved)) return false;
    int opened = open_resolved(resolved, O_RDONLY | O_DIRECTORY, 0);
    if (opened < 0) {
        DWORD error = open_error(resolved, errno);
        // ERROR_FILE_NOT_FOUND is kept for a folder that exists but has no match.
        set_last_error(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
        return false;
    }
    unique_fd dir(opened);
    std::vector<std::string> names;
    if (syscalls().list_directory(dir.get(), names) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    for (const auto& name : names) {
        // A drive's root has no "." and "..", as on Windows.
        if (resolved.is_root() && (name == "." || name == "..")) continue;
        // A name that no logical path can carry is not listed: opening what
        // the search answers would reach another file, or none.
        std::u16string wide = from_utf8(name);
        bool dots = name == "." || name == "..";
        if (to_utf8(wide) != name || (!dots && !carries_host_name(wide))) continue;
        if (!matches(wanted, wide)) continue;
        resolved_path entry = resolved;
        // "." keeps the folder's own path, ".." drops its last name, and any other name is added.
        // In "a/b" these give "a/b", "a" and, for "c", "a/b/c"; from "a" the ".." gives the empty
        // path, the drive root.
        if (name != "." && name != "..") entry.relative = entry.relative.empty() ? name : entry.relative + "/" + name;
        else if (name == "..") {
            std::string::size_type slash = entry.relative.find_last_of('/');
            entry.relative = slash == std::string::npos ? std::string() : entry.relative.substr(0, slash);
        }
        unique_fd object;
        struct stat st {};
        // The entry is resolved from the drive again, so for a link the data describe what it
        // leads to, under the name of the link.
        int fd = open_resolved(entry, O_PATH, 0);
        if (fd < 0) continue;  // a dangling link or one that leaves the drive
        object.reset(fd);
        if (syscalls().fstat(object.get(), &st) != 0) continue;
        found.attributes = attributes_of(st, name);
        // struct stat has no creation time, so the time of the last status change stands in for
        // it. It moves when the file's mode or name changes.
        found.creation_time = file_time(st.st_ctim);
        found.last_access_time = file_time(st.st_atim);
        found.last_write_time = file_time(st.st_mtim);
        found.size = static_cast<uint64_t>(st.st_size);
        found.name = std::move(wide);
        set_last_error(ERROR_SUCCESS);
        return true;
    }
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
}

bool get_full_path_name(std::u16string_view path, std::u16string& full) { return full_path_name(path, full); }

bool get_long_path_name(std::u16string_view path, std::u16string& long_path)
{
    if (get_file_attributes(path) == INVALID_FILE_ATTRIBUTES) {
        DWORD error = get_last_error();
        // Codes from 6000 to 6199 come from an error mark, which only an existing file can carry,
        // so such a file still gets its path. Any other error is left set for the caller.
        if (error < 6000 || error > 6199) return false;
    }
    // Short names are not expanded; the path comes back exactly as it was given.
    long_path = std::u16string(path);
    set_last_error(ERROR_SUCCESS);
    return true;
}

bool set_file_error_mark(std::u16string_view path, DWORD code)
{
    resolved_path resolved;
    if (!resolve(path, max_long_path, resolved)) return false;
    unique_fd fd;
    struct stat st {};
    if (!open_object(resolved, fd, st)) return false;
    int result;
    // A code is stored as decimal text, 6002 as "6002", which is the form error_mark reads. Code 0
    // removes the mark. error_mark ignores values above 65535, so larger codes would have no
    // effect.
    if (code) {
        std::string value = std::to_string(code);
        result = syscalls().fsetxattr(fd.get(), file_error_attribute, value.data(), value.size());
    } else {
        result = syscalls().fremovexattr(fd.get(), file_error_attribute);
        // Clearing a file that has no mark is a success.
        if (result != 0 && errno == ENODATA) result = 0;
    }
    if (result != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    set_last_error(ERROR_SUCCESS);
    return true;
}

// Brings a folder's entries to the disk. On Linux, flushing a file does not guarantee that its
// name in the folder survives a crash, so a creation or rename that must last needs this call as
// well.
bool flush_directory(std::u16string_view folder)
{
    resolved_path resolved;
    if (!resolve(folder, max_long_path, resolved)) return false;
    int opened = open_resolved(resolved, O_RDONLY | O_DIRECTORY, 0);
    if (opened < 0) {
        set_last_error(folder_error(errno));
        return false;
    }
    unique_fd dir(opened);
    if (syscalls().fsync(dir.get()) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    set_last_error(ERROR_SUCCESS);
    return true;
}

// ---- open files -----------------------------------------------------------

file::file() = default;

file::~file() { close(); }

// The source gives up its descriptor, or both destructors would close the same number, which might
// by then belong to another file.
file::file(file&& other) noexcept : fd_(other.fd_), created_(other.created_) { other.fd_ = -1; }

file& file::operator=(file&& other) noexcept
{
    // Without this test a self-assignment would close the file and then keep the closed
    // descriptor.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        created_ = other.created_;
        other.fd_ = -1;
    }
    return *this;
}

// Opens or creates a regular file in the given disposition. On failure the returned object is not
// valid() and the last error says why. The share mode has no effect here. The steps are: open,
// check the type, check the error mark, truncate, and only then hand the descriptor over.
file file::open(std::u16string_view logical_path, unsigned access, unsigned /*share*/, disposition how,
                bool write_through)
{
    file f;
    resolved_path resolved;
    if (!resolve(logical_path, max_path, resolved)) return f;  // last error set by the translation

    bool wants_write = (access & (access_write | access_append)) != 0;
    bool wants_read = (access & access_read) != 0;
    bool truncates = how == disposition::create_always || how == disposition::truncate_existing;
    // O_NONBLOCK: a FIFO or device in the file's place must not hang the
    // open before its type is checked; regular files ignore the flag.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    // ftruncate needs a writable descriptor, so a truncating open asks for write access even if
    // the caller did not. Reading with create_always gives O_RDWR, writing alone O_WRONLY, and
    // reading with open_existing-like dispositions O_RDONLY.
    flags |= (wants_write || truncates) ? ((wants_read || !wants_write) ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (access & access_append) flags |= O_APPEND;
    if (write_through) flags |= O_DSYNC;

    // Exclusive creation first where a new file is wanted, so created() is
    // exact; an existing file is opened without O_TRUNC and cut only after
    // its error mark was checked.
    bool may_create = how == disposition::create_new || how == disposition::create_always ||
                      how == disposition::open_always;
    bool must_create = how == disposition::create_new;
    int fd = -1;
    bool existed = true;
    // Between the two opens another process can create or delete the file. If creation finds it
    // present and the plain open then finds it gone, the round starts over; four rounds keep this
    // from going on without end.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        if (may_create) {
            fd = open_resolved(resolved, flags | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                existed = false;
                break;
            }
            // With create_new an existing file is the final answer. Errors other than EEXIST would
            // not be cured by a plain open.
            if (errno != EEXIST || must_create) break;
        }
        fd = open_resolved(resolved, flags, 0);
        if (fd >= 0 || errno != ENOENT || !may_create) break;  // removed meanwhile: try again
    }
    if (fd < 0) {
        int err = errno;
        // An existing file is ERROR_FILE_EXISTS here, where the general map would say
        // ERROR_ALREADY_EXISTS. The latter is the code a successful open over an existing file
        // leaves behind.
        DWORD error = err == EEXIST ? ERROR_FILE_EXISTS : err == EISDIR ? ERROR_ACCESS_DENIED : open_error(resolved, err);
        set_last_error(error);
        return f;
    }
    // From here until release the descriptor is closed by each early return.
    unique_fd owned(fd);
    struct stat st {};
    if (syscalls().fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return f;
    }
    if (existed) {
        // The check must come before the truncation: a marked file is refused with its contents
        // intact. A file just created has no mark to look for.
        if (DWORD mark = error_mark(owned.get())) {
            set_last_error(mark);
            return f;
        }
        if (truncates && syscalls().ftruncate(owned.get(), 0) != 0) {
            set_last_error_from_errno(errno);
            return f;
        }
    }
    f.fd_ = owned.release();
    f.created_ = !existed;
    // CREATE_ALWAYS and OPEN_ALWAYS over an existing file report ERROR_ALREADY_EXISTS.
    set_last_error(existed && (how == disposition::create_always || how == disposition::open_always)
                       ? ERROR_ALREADY_EXISTS
                       : ERROR_SUCCESS);
    return f;
}

bool file::valid() const { return fd_ >= 0; }

bool file::created() const { return created_; }

// Reads until count bytes are there or the file ends. Reaching the end is a success: with 4 bytes
// left and count 10, the result is true and done is 4; the next call gives true and 0. After an
// error done still tells how much arrived.
bool file::read(void* buffer, DWORD count, DWORD* done)
{
    if (done) *done = 0;
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        // A signal may interrupt the call before any data came; the wrapper then repeats it, and
        // does not report a failure.
        long n = retry_eintr([&] { return syscalls().read(fd_, p + total, count - total); });
        if (n < 0) {
            set_last_error_from_errno(errno);
            if (done) *done = total;
            return false;
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
    }
    if (done) *done = total;
    return true;
}

// Continues after partial writes, so true means that count bytes were accepted. On failure done
// holds the part already written, and the file position has moved by that much.
bool file::write(const void* buffer, DWORD count, DWORD* done)
{
    if (done) *done = 0;
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        long n = retry_eintr([&] { return syscalls().write(fd_, p + total, count - total); });
        if (n <= 0) {
            // A result of 0 sets no errno, so it gets a fixed code. Treating it as progress would
            // make the loop run forever.
            if (n < 0)
                set_last_error_from_errno(errno);
            else
                set_last_error(ERROR_WRITE_FAULT);
            if (done) *done = total;
            return false;
        }
        total += static_cast<DWORD>(n);
    }
    if (done) *done = total;
    return true;
}

// Asks for the status instead of seeking to the end, so the file position stays where it is. bytes
// must not be null and is written only on success.
bool file::size(uint64_t* bytes) const
{
    struct stat st {};
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    if (syscalls().fstat(fd_, &st) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    *bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

bool file::seek_to(uint64_t offset)
{
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    // A larger offset would turn negative in the signed type lseek takes. The test comes first so
    // that lseek is not called with it, and errno is read only if lseek itself failed.
    if (offset > static_cast<uint64_t>(INT64_MAX) || syscalls().lseek(fd_, static_cast<long>(offset), SEEK_SET) < 0) {
        set_last_error(offset > static_cast<uint64_t>(INT64_MAX) ? ERROR_INVALID_PARAMETER : error_from_errno(errno));
        return false;
    }
    return true;
}

// Makes the current position the end of the file. It can also lengthen the file: after
// seek_to(100) in a file of 40 bytes, the size becomes 100 and the new part reads as zeros. The
// position does not move.
bool file::truncate_here()
{
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    long at = syscalls().lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || syscalls().ftruncate(fd_, at) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    return true;
}

// Returns once the system has passed the file's contents to the device. For a new file,
// flush_directory on its folder secures the name as well.
bool file::flush()
{
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    if (syscalls().fsync(fd_) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    return true;
}

// May be called repeatedly, since the descriptor is set to -1 after the first time. The destructor
// and move assignment rely on that. Errors from closing are not reported, so a caller that needs
// to know calls flush first.
void file::close()
{
    if (fd_ >= 0) {
        syscalls().close(fd_);  // never retried: the descriptor is gone either way
        fd_ = -1;
    }
}

}  // namespace wq::platform
