// The user's own temporary folder (GetTempPathW's substitute) and files
// opened in it safely: a shared temporary folder must not let another
// account plant a link or read what is written there.
// No system header here; the Linux implementation is platform/linux/temp_linux.cpp.
//
// The folder is <root>/tmp/<uid>/ in a sandbox, else <base>/wq-<uid>/ where
// <base> is $TMPDIR when it is an absolute path, else /tmp. It is made 0700
// when missing and used only when it is a real folder (not a link) owned by
// the user that no other account may write to.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace wq::platform {

// The host folder, with a trailing '/', made when missing; false with the
// last error set when it cannot be made or fails the checks
// (ERROR_ACCESS_DENIED).
bool user_temp_folder(std::string& host_folder);

// A file of the user's temporary folder opened for appending.
class temp_file {
 public:
    temp_file() = default;
    ~temp_file();
    temp_file(temp_file&& other) noexcept;
    temp_file& operator=(temp_file&& other) noexcept;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    // Opens name (a plain file name) for appending, creating it owner-only
    // (0600) when missing; every write reaches the disk before it returns.
    // A link, a file that is not regular, not the user's or linked twice is
    // refused (ERROR_ACCESS_DENIED). Invalid (valid() false) on failure.
    static temp_file open_for_append(std::u16string_view name);

    bool valid() const { return fd_ >= 0; }
    // True when open_for_append made the file.
    bool created() const { return created_; }
    // Writes all count bytes; false with the last error set otherwise.
    bool write(const void* bytes, DWORD count);
    void close();

 private:
    int fd_ = -1;
    bool created_ = false;
};

}  // namespace wq::platform
