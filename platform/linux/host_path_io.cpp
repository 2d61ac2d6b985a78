// Whole-file reads, atomic replacements and file locks on host paths
// (platform/linux/host_path_io.h). Only platform/linux may include system headers.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/linux/host_path_io.h"
#include "platform/linux/sys_calls.h"

namespace wq::platform {

// Closes the descriptor held so far before taking the new one, so passing the number already held
// would leave the object owning a closed descriptor. The default of -1 only closes.
void unique_fd::reset(int fd)
{
    if (fd_ >= 0) syscalls().close(fd_);
    fd_ = fd;
}

// The descriptor goes into the caller's fd before the file is checked, so a failure after the open
// leaves it there, still open, with identity unfilled.
DWORD open_host_for_reading(const std::string& path, unique_fd& fd, file_identity& identity)
{
    // Without O_NONBLOCK a FIFO put in the file's place would hang the open
    // before the type could be checked; regular files ignore the flag.
    int opened = retry_eintr(
        [&] { return syscalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0); });
    if (opened < 0) return error_from_errno(errno);
    fd.reset(opened);
    struct stat st {};
    // Asks the open descriptor, not the path, so the identity belongs to the file that will be
    // read even if the path is replaced meanwhile.
    if (syscalls().fstat(fd.get(), &st) != 0) return error_from_errno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = static_cast<uint64_t>(st.st_size);
    identity.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return ERROR_SUCCESS;
}

DWORD read_whole(int fd, uint64_t max_bytes, std::string& bytes)
{
    bytes.clear();
    char chunk[16384];
    for (;;) {
        long n = retry_eintr([&] { return syscalls().read(fd, chunk, sizeof chunk); });
        if (n < 0) return error_from_errno(errno);
        if (n == 0) return ERROR_SUCCESS;
        // Checked before appending, so bytes never grows past the limit. With max_bytes 20000, a
        // chunk of 16384 and one of 3616 pass, and one byte more is refused.
        if (bytes.size() + static_cast<uint64_t>(n) > max_bytes) return ERROR_FILE_TOO_LARGE;
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

DWORD replace_host_file(const std::string& path, std::string_view bytes, unsigned mode)
{
    // A name beside the target keeps both in one folder, as a rename cannot cross file systems.
    std::string temporary = path + ".tmp";
    int opened = retry_eintr([&] {
        return syscalls().open(temporary.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    });
    if (opened < 0) return error_from_errno(errno);
    unique_fd fd(opened);
    DWORD result = ERROR_SUCCESS;
    struct stat st {};
    if (syscalls().fstat(fd.get(), &st) != 0) return error_from_errno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;   // never removed: it is not ours
    size_t done = 0;
    while (done < bytes.size() && result == ERROR_SUCCESS) {
        // A write may take only part of the data, so done moves on by what was accepted.
        long n = retry_eintr([&] { return syscalls().write(fd.get(), bytes.data() + done, bytes.size() - done); });
        if (n < 0)
            result = error_from_errno(errno);
        else if (n == 0)
            result = ERROR_WRITE_FAULT;
        else
            done += static_cast<size_t>(n);
    }
    // Synced before the rename, so the final name is not given to contents that failed to reach
    // the disk.
    if (result == ERROR_SUCCESS && syscalls().fsync(fd.get()) != 0) result = error_from_errno(errno);
    fd.reset();
    if (result == ERROR_SUCCESS && syscalls().renameat(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), 0) != 0)
        result = error_from_errno(errno);
    if (result != ERROR_SUCCESS) syscalls().unlinkat(AT_FDCWD, temporary.c_str(), 0);
    return result;
}

DWORD host_file_lock::lock(const std::string& path)
{
    // The lock has its own file because replace_host_file puts a new file under path, and a lock
    // on the old one would no longer exclude others.
    std::string name = path + ".lock";
    int opened = retry_eintr(
        [&] { return syscalls().open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600); });
    if (opened < 0) return error_from_errno(errno);
    fd_.reset(opened);
    struct stat st {};
    if (syscalls().fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd_.reset();
        return ERROR_ACCESS_DENIED;
    }
    if (retry_eintr([&] { return syscalls().lock_exclusive(fd_.get()); }) != 0) {
        // errno is read before reset, whose close could change it.
        DWORD error = error_from_errno(errno);
        fd_.reset();
        return error;
    }
    return ERROR_SUCCESS;
}

}  // namespace wq::platform
