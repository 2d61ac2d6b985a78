// Host files that hold secrets for their owner alone (the key files of the
// stand-ins): read only when they are safe, replaced whole, changed under a
// lock. No system header here; the Linux implementation is
// platform/linux/owner_file_linux.cpp.
//
// A safe file is a regular file, not a link, owned by this process's
// effective user, with no permission bit for the group or others (0600 or
// tighter), linked once. Anything else is ERROR_ACCESS_DENIED and is not
// read. Results are Windows error numbers.
#pragma once

#include <cstddef>
#include <string>

#include "platform/types.h"

namespace wq::platform {

// Reads a safe file whole into buffer (capacity bytes) and sets size; a file
// that does not fit is ERROR_INSUFFICIENT_BUFFER, a missing one
// ERROR_FILE_NOT_FOUND. Nothing is copied anywhere but into buffer.
DWORD read_owner_file(const std::string& host_path, void* buffer, size_t capacity, size_t& size);

// Replaces the file with size bytes, owner-only (0600): a new file beside
// it is written, synced and renamed over it, so readers see the old or the
// new contents whole. An existing file that is not safe is left alone
// (ERROR_ACCESS_DENIED). The folder must exist.
DWORD replace_owner_file(const std::string& host_path, const void* bytes, size_t size);

// An exclusive lock on "<path>.lock" (owner-only), held while the object
// lives, for read-change-replace sequences of several processes.
class owner_file_lock {
 public:
    owner_file_lock() = default;
    ~owner_file_lock();
    owner_file_lock(const owner_file_lock&) = delete;
    owner_file_lock& operator=(const owner_file_lock&) = delete;

    // ERROR_SUCCESS, or the error of the failed open or lock.
    DWORD lock(const std::string& host_path);

 private:
    int fd_ = -1;
};

}  // namespace wq::platform
