// Files and folders by logical (Windows-form) path: open, read, write, size,
// attributes, folders, deletion, renaming, the first match of a search, full
// and long path names. The logical path is translated to a host path in
// platform/linux and nowhere else (platform/drives.h says how); every access
// stays below the drive's host folder, and a path that would leave it
// through ".." or a link is refused with ERROR_ACCESS_DENIED. Paths are
// limited to MAX_PATH (260 with the terminator; 248 for a new folder) unless
// they begin with "\\?\" (32767). Failures set the thread's last error
// (platform/error.h) in Windows error numbers.
//
// File-encryption errors: a file or folder whose extended attribute
// "user.wq.file_error" holds a decimal Windows error number (the product's
// 6000-6199 for "encrypted for someone else") answers that error to
// get_file_attributes and to file::open, as the product's filter does on
// Windows; set_file_error_mark sets it for tools and tests.
// No system header here; the Linux implementation is platform/linux/files_linux.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace wq::platform {

constexpr DWORD MAX_PATH = 260;
// RemoveDirectoryW of something that is not a folder.
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

// The extended attribute that carries a file-encryption error.
constexpr const char* file_error_attribute = "user.wq.file_error";

// GetFileAttributesW: DIRECTORY for a folder, ARCHIVE for a file, READONLY
// when the owner may not write it, HIDDEN for a name that begins with ".";
// INVALID_FILE_ATTRIBUTES with the last error (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, a file-encryption error, ...) otherwise.
DWORD get_file_attributes(std::u16string_view path);

// CreateDirectoryW with default security: ERROR_ALREADY_EXISTS,
// ERROR_PATH_NOT_FOUND when the parent is missing.
bool create_directory(std::u16string_view path);
// RemoveDirectoryW: only an empty folder (ERROR_DIR_NOT_EMPTY).
bool remove_directory(std::u16string_view path);
// DeleteFileW: not a folder, not a read-only file (ERROR_ACCESS_DENIED).
bool delete_file(std::u16string_view path);
// MoveFileExW on one drive (ERROR_NOT_SAME_DEVICE across drives); over an
// existing file only with replace_existing (else ERROR_ALREADY_EXISTS).
bool move_file(std::u16string_view from, std::u16string_view to, bool replace_existing);

// What FindFirstFileW reports of a match. Times are file times (100-ns
// intervals since 1601-01-01 UTC).
struct find_data {
    DWORD attributes = 0;
    uint64_t creation_time = 0;
    uint64_t last_access_time = 0;
    uint64_t last_write_time = 0;
    uint64_t size = 0;
    std::u16string name;
};

// FindFirstFileW of "folder\pattern": "*" and "?" match any run and any one
// character, letters match ignoring ASCII case, "*.*" matches every name.
// The first match in the folder's listing order is the answer ("." and ".."
// included below a drive's root, as Windows lists them). No match is
// ERROR_FILE_NOT_FOUND; a missing folder ERROR_PATH_NOT_FOUND.
bool find_first_file(std::u16string_view pattern, find_data& found);

// GetFullPathNameW: absolute from the current directory, "/" as "", "." and
// ".." applied, trailing dots and spaces of names dropped; "\\?\" paths unchanged.
bool get_full_path_name(std::u16string_view path, std::u16string& full);
// GetLongPathNameW: there are no short names here, so an existing path comes
// back as it is; a missing one is ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
bool get_long_path_name(std::u16string_view path, std::u16string& long_path);

// Flushes a folder's entries to the medium (fsync of the folder), so that a
// name created, removed or renamed in it survives a power loss.
bool flush_directory(std::u16string_view folder);

// Sets (code != 0) or removes (code 0) the file-encryption error mark of a
// file or folder, for tools and tests.
bool set_file_error_mark(std::u16string_view path, DWORD code);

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
    // The last component is never followed when it is a link, a folder is
    // ERROR_ACCESS_DENIED, and new files are owner-only (0600). A file that
    // carries a file-encryption error answers it and is left untouched.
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
