// Private to platform/linux: owned descriptors and whole-file reads and
// atomic replacements of host files, through the system-call seam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace wq::platform {

// An owned file descriptor; close() is never retried.
class unique_fd {
 public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

 private:
    int fd_ = -1;
};

// What identifies one version of a host file: a replaced or rewritten file
// differs in at least one of these.
struct file_identity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const file_identity&) const = default;
};

// Opens an existing host file for reading without following a final link.
// ERROR_SUCCESS, or the Windows error (ERROR_FILE_NOT_FOUND when it is missing).
DWORD open_host_for_reading(const std::string& path, unique_fd& fd, file_identity& identity);
// Reads a whole open file of at most max_bytes (ERROR_FILE_TOO_LARGE past it).
DWORD read_whole(int fd, uint64_t max_bytes, std::string& bytes);

// Replaces a host file with new contents: writes "<path>.tmp", syncs it and
// renames it over the file, so readers see the old or the new file whole.
// The caller holds the file's lock (lock_host_file) so the temporary name is its own.
DWORD replace_host_file(const std::string& path, std::string_view bytes, unsigned mode);

// An exclusive lock on "<path>.lock", held while the object lives.
class host_file_lock {
 public:
    // ERROR_SUCCESS, or the Windows error of the failed open or lock.
    DWORD lock(const std::string& path);

 private:
    unique_fd fd_;
};

constexpr DWORD ERROR_FILE_TOO_LARGE = 223;

}  // namespace wq::platform
