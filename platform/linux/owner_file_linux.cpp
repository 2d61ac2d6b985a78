// Linux side of platform/owner_file.h, through the system-call seam. Only
// platform/linux may include system headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/linux/host_path_io.h"
#include "platform/linux/sys_calls.h"
#include "platform/owner_file.h"

namespace wq::platform {

namespace {

// Reads and replaces files meant for one user alone, and offers an exclusive lock kept in a file
// beside them. An existing file is accepted only if it is regular, belongs to the effective user,
// has one link and gives group and others nothing: mode 0640 fails because 0640 & 077 is 040.
// Reading and replacing do not take the lock themselves, so a caller that reads, changes and
// replaces must hold an owner_file_lock throughout.
bool safe(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

}  // namespace

DWORD read_owner_file(const std::string& host_path, void* buffer, size_t capacity, size_t& size)
{
    // Set before any check, so an early failure reports no bytes.
    size = 0;
    if (!buffer && capacity) return ERROR_INVALID_PARAMETER;
    // Non-blocking, because opening a FIFO would otherwise wait for a writer before the type check
    // could refuse it.
    int opened = retry_eintr(
        [&] { return syscalls().open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0); });
    // ELOOP is how O_NOFOLLOW reports that the last part of the path is a symbolic link.
    if (opened < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno(errno);
    unique_fd fd(opened);
    struct stat st {};
    // Asks the open descriptor, so the file checked is the file read.
    if (syscalls().fstat(fd.get(), &st) != 0) return error_from_errno(errno);
    if (!safe(st)) return ERROR_ACCESS_DENIED;
    auto* at = static_cast<uint8_t*>(buffer);
    for (;;) {
        // With capacity 10, a file of 10 bytes succeeds because the probe meets the end; one of 11
        // gives ERROR_INSUFFICIENT_BUFFER with size 10.
        if (size == capacity) {
            // Full: only the end of the file may follow.
            uint8_t probe = 0;
            long n = retry_eintr([&] { return syscalls().read(fd.get(), &probe, 1); });
            if (n < 0) return error_from_errno(errno);
            return n == 0 ? ERROR_SUCCESS : ERROR_INSUFFICIENT_BUFFER;
        }
        long n = retry_eintr([&] { return syscalls().read(fd.get(), at + size, capacity - size); });
        if (n < 0) return error_from_errno(errno);
        if (n == 0) return ERROR_SUCCESS;
        size += static_cast<size_t>(n);
    }
}

DWORD replace_owner_file(const std::string& host_path, const void* bytes, size_t size)
{
    if (!bytes && size) return ERROR_INVALID_PARAMETER;
    struct stat st {};
    // Looks at a link itself rather than its target, so a link fails the regular-file test.
    if (syscalls().fstatat(AT_FDCWD, host_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!safe(st)) return ERROR_ACCESS_DENIED;
    } else if (errno != ENOENT) {
        return error_from_errno(errno);
    }
    // A temporary left by an interrupted writer must not decide the new file's mode.
    syscalls().unlinkat(AT_FDCWD, (host_path + ".tmp").c_str(), 0);
    return replace_host_file(host_path, std::string_view(static_cast<const char*>(bytes), size), 0600);
}

owner_file_lock::~owner_file_lock()
{
    // Closing the descriptor is what gives the lock up; the lock file stays.
    if (fd_ >= 0) syscalls().close(fd_);
}

DWORD owner_file_lock::lock(const std::string& host_path)
{
    // An object holds one lock for its life, and a further call does nothing.
    if (fd_ >= 0) return ERROR_SUCCESS;
    std::string name = host_path + ".lock";
    int opened =
        retry_eintr([&] { return syscalls().open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (opened < 0) return error_from_errno(errno);
    if (retry_eintr([&] { return syscalls().lock_exclusive(opened); }) != 0) {
        DWORD error = error_from_errno(errno);
        syscalls().close(opened);
        return error;
    }
    // Stored only once the lock is held, so fd_ >= 0 means locked.
    fd_ = opened;
    return ERROR_SUCCESS;
}

}  // namespace wq::platform
