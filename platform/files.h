// Files by logical (Windows-form) path: open, read, write, size. The logical
// path is translated to a host path here and nowhere else. Failures set the
// thread's last error (platform/error.h) in Windows error numbers.
// No system header here; the Linux implementation is platform/linux/files_linux.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace wq::platform {

// CreateFileW's dispositions.
enum class disposition { create_new, create_always, open_existing, open_always, truncate_existing };

// Access wanted on an opened file.
enum file_access : unsigned { access_read = 1, access_write = 2, access_append = 4 };

// Sharing granted to other openers (kept for the callers' intent; the host
// does not enforce Windows sharing).
enum file_share : unsigned { share_none = 0, share_read = 1, share_write = 2, share_delete = 4 };

class file {
 public:
    file();
    ~file();
    file(file&&) noexcept;
    file& operator=(file&&) noexcept;
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    // CreateFileW: an invalid file (valid() false) and the last error on failure.
    // write_through asks that every write reach the disk before it returns.
    static file open(std::u16string_view logical_path, unsigned access, unsigned share,
                     disposition how, bool write_through = false);

    bool valid() const;
    // True when open() made a new file (CREATE_ALWAYS/OPEN_ALWAYS over nothing).
    bool created() const;

    // ReadFile/WriteFile from the current position. A short read at the end is
    // success with fewer bytes.
    bool read(void* buffer, DWORD count, DWORD* done);
    bool write(const void* buffer, DWORD count, DWORD* done);
    bool size(uint64_t* bytes) const;
    bool seek_to(uint64_t offset);
    // Cuts the file at the current position (SetEndOfFile).
    bool truncate_here();
    bool flush();
    void close();

 private:
    int fd_ = -1;
    bool created_ = false;
};

}  // namespace wq::platform
