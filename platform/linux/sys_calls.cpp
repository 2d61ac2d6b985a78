// The system calls behind platform/linux/sys_calls.h. Only platform/linux may
// include system headers.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/linux/sys_calls.h"

namespace wq::platform {

namespace {

// Thin wrappers around Linux system calls, gathered into one table of function pointers that the
// rest of the platform calls through. Callers reach the table with syscalls(), and an entry
// replaced there changes what they run, while the constant table keeps the originals. The file
// wrappers report failure as the kernel does, with -1 and errno, so cleanup inside a wrapper has
// to put errno back before it returns.
int posix_open(const char* path, int flags, unsigned mode) { return ::open(path, flags, static_cast<mode_t>(mode)); }

int posix_open_beneath(int dir_fd, const char* path, int flags, unsigned mode)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 refuses a nonzero mode with EINVAL where open would ignore it, so a plain O_RDONLY
    // or O_WRONLY open must send 0.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // Links inside the folder are followed as long as they stay below it;
    // /proc-style magic links never are.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // Called by number with the size of the struct, which tells the kernel which version of
    // open_how it is given.
    return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
}

int posix_close(int fd) { return ::close(fd); }
long posix_read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }
long posix_write(int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }
long posix_lseek(int fd, long offset, int whence) { return ::lseek(fd, offset, whence); }
int posix_ftruncate(int fd, long length) { return ::ftruncate(fd, length); }
int posix_fsync(int fd) { return ::fsync(fd); }
int posix_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int posix_fstatat(int dir_fd, const char* name, struct stat* st, int flags) { return ::fstatat(dir_fd, name, st, flags); }
int posix_mkdirat(int dir_fd, const char* name, unsigned mode) { return ::mkdirat(dir_fd, name, static_cast<mode_t>(mode)); }
int posix_unlinkat(int dir_fd, const char* name, int flags) { return ::unlinkat(dir_fd, name, flags); }
int posix_renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
{
    return ::renameat2(from_dir, from, to_dir, to, flags);
}
long posix_readlinkat(int dir_fd, const char* name, char* buffer, size_t size) { return ::readlinkat(dir_fd, name, buffer, size); }
int posix_symlinkat(const char* target, int dir_fd, const char* name) { return ::symlinkat(target, dir_fd, name); }
// Waits until the lock is free. The lock belongs to the open file description, so duplicates of fd
// share it.
int posix_lock_exclusive(int fd) { return ::flock(fd, LOCK_EX); }
int posix_unlock(int fd) { return ::flock(fd, LOCK_UN); }
// Descriptors opened with O_PATH take attribute calls only through their /proc link.
std::string proc_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

long posix_fgetxattr(int fd, const char* name, void* value, size_t size)
{
    long n = ::fgetxattr(fd, name, value, size);
    // EBADF also means a descriptor that is not open at all; the second call then fails as well
    // and leaves its own errno.
    if (n < 0 && errno == EBADF) n = ::getxattr(proc_link(fd).c_str(), name, value, size);
    return n;
}

int posix_fsetxattr(int fd, const char* name, const void* value, size_t size)
{
    int r = ::fsetxattr(fd, name, value, size, 0);
    if (r < 0 && errno == EBADF) r = ::setxattr(proc_link(fd).c_str(), name, value, size, 0);
    return r;
}

int posix_fremovexattr(int fd, const char* name)
{
    int r = ::fremovexattr(fd, name);
    if (r < 0 && errno == EBADF) r = ::removexattr(proc_link(fd).c_str(), name);
    return r;
}

// The copy shares its read position with dir_fd, so the stream is rewound first, or a second
// listing would start where the last one ended.
int posix_list_directory(int dir_fd, std::vector<std::string>& names)
{
    // fdopendir takes the descriptor over; it gets a copy so the caller's stays open.
    int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        // A failed fdopendir has not taken the copy over, so it is closed here, and errno is kept
        // across that close.
        int saved = errno;
        ::close(copy);
        errno = saved;
        return -1;
    }
    ::rewinddir(dir);
    // Cleared only once the directory is open; an earlier failure leaves the caller's list as it
    // was.
    names.clear();
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is zeroed before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        names.emplace_back(entry->d_name);
    }
    int saved = errno;
    ::closedir(dir);
    errno = saved;
    return saved == 0 ? 0 : -1;
}

char* posix_getcwd(char* buffer, size_t size) { return ::getcwd(buffer, size); }
void* posix_dlopen(const char* file, int flags) { return ::dlopen(file, flags); }
int posix_dlclose(void* handle) { return ::dlclose(handle); }
void* posix_dlsym(void* handle, const char* symbol) { return ::dlsym(handle, symbol); }

// Filled by position, so the order must match the fields of sys_calls. Entries such as fsync,
// lock_exclusive and unlock share one type, and swapping them would still compile.
constexpr sys_calls built_in{
    posix_open,      posix_open_beneath, posix_close,     posix_read,          posix_write,
    posix_lseek,     posix_ftruncate,    posix_fsync,     posix_fstat,         posix_fstatat,
    posix_mkdirat,   posix_unlinkat,     posix_renameat,  posix_readlinkat,    posix_symlinkat,
    posix_lock_exclusive, posix_unlock,  posix_fgetxattr, posix_fsetxattr,   posix_fremovexattr,
    posix_list_directory, posix_getcwd,
    posix_dlopen,    posix_dlclose,      posix_dlsym,
};

sys_calls in_use = built_in;

}  // namespace

sys_calls& syscalls() { return in_use; }

const sys_calls& default_syscalls() { return built_in; }

// Must be asked right after the failed call, before anything else can overwrite errno.
bool interrupted() { return errno == EINTR; }

}  // namespace wq::platform
