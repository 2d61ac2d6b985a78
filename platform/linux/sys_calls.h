// Private to platform/linux: the one table through which the platform makes
// its file, directory, lock and module calls, so tests can make the Nth call
// fail with a chosen errno. Production code never changes an entry.
// The signatures use plain types so that this header needs no system header;
// the entries are thin wrappers over the system calls (sys_calls.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct stat;

namespace wq::platform {

struct sys_calls {
    // open/openat with O_* flags; the beneath variant resolves the path below
    // dir_fd and fails with EXDEV when it would leave it (openat2 RESOLVE_BENEATH).
    int (*open)(const char* path, int flags, unsigned mode);
    int (*open_beneath)(int dir_fd, const char* path, int flags, unsigned mode);
    int (*close)(int fd);
    long (*read)(int fd, void* buffer, size_t count);
    long (*write)(int fd, const void* buffer, size_t count);
    long (*lseek)(int fd, long offset, int whence);
    int (*ftruncate)(int fd, long length);
    int (*fsync)(int fd);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dir_fd, const char* name, struct stat* st, int flags);
    int (*mkdirat)(int dir_fd, const char* name, unsigned mode);
    int (*unlinkat)(int dir_fd, const char* name, int flags);
    // renameat2: flags 0, or RENAME_NOREPLACE (1) to fail with EEXIST over a file.
    int (*renameat)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
    long (*readlinkat)(int dir_fd, const char* name, char* buffer, size_t size);
    int (*symlinkat)(const char* target, int dir_fd, const char* name);
    // Locks the whole file (flock LOCK_EX / LOCK_UN).
    int (*lock_exclusive)(int fd);
    int (*unlock)(int fd);
    // The value of a named extended attribute of an open file (O_PATH too).
    long (*fgetxattr)(int fd, const char* name, void* value, size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, size_t size);
    int (*fremovexattr)(int fd, const char* name);
    // The names in an open directory, in the system's listing order ("." and
    // ".." included); the descriptor stays open. 0, or -1 with errno.
    int (*list_directory)(int dir_fd, std::vector<std::string>& names);
    // The calling process's current folder.
    char* (*getcwd)(char* buffer, size_t size);
    void* (*dlopen)(const char* file, int flags);
    int (*dlclose)(void* handle);
    void* (*dlsym)(void* handle, const char* symbol);
};

// The table in use (tests swap entries; production never does).
sys_calls& syscalls();
// The table as built, to restore an entry.
const sys_calls& default_syscalls();

// True when the last failure was EINTR (kept out of line: no <cerrno> here).
bool interrupted();

// Retries a call that failed with EINTR; close() never goes through it.
template <typename F>
auto retry_eintr(F call) -> decltype(call())
{
    for (;;) {
        auto result = call();
        if (result >= 0 || !interrupted()) return result;
    }
}

}  // namespace wq::platform
