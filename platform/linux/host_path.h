// Private to platform/linux: the one translation from a logical
// (Windows-form) path to a host path, and the descriptor-relative opens that
// keep every access below the drive's host folder.
//
// Escapes are refused by the kernel, not by a textual check: the drive's
// host folder is opened first, and every path below it is opened from that
// descriptor with openat2(RESOLVE_BENEATH), which fails (EXDEV, reported as
// ERROR_ACCESS_DENIED) when ".." or a symbolic link - also one swapped in
// meanwhile - would lead out of the folder. Links that stay inside work:
// the kernel refuses every absolute link there, so such a path is walked
// part by part from the drive's descriptor and an absolute target below the
// drive's folder goes on inside it, each step again an open beneath it.
#pragma once

#include <string>
#include <string_view>

#include "platform/linux/host_path_io.h"
#include "platform/types.h"

namespace wq::platform {

// A logical path taken apart: the drive's host folder and the components
// below it ("a/b", "" for the root itself), with "." and ".." already gone.
struct resolved_path {
    std::string drive_folder;
    std::string relative;
    std::u16string full;  // the logical path as get_full_path_name gives it

    std::string host() const;
    bool is_root() const { return relative.empty(); }
};

// MAX_PATH, and the limit of paths that do not carry it.
constexpr size_t max_path = 260;
constexpr size_t max_long_path = 32767;

// GetFullPathNameW's text algorithm: made absolute from the current
// directory, "/" as "\", "." and ".." applied (never above the root),
// doubled separators and trailing dots and spaces of names removed, a
// trailing "\" kept. "\\?\" and "\\.\" paths come back unchanged.
bool full_path_name(std::u16string_view path, std::u16string& full);

// Resolves a logical path for a call with the given length limit (the text
// must be shorter than limit unless it starts with "\\?\"). Sets the last
// error and answers false when the path cannot name a host file.
bool resolve(std::u16string_view logical, size_t limit, resolved_path& out);

// Opens the drive folder (O_PATH) and then the path below it with the given
// flags. -1 with errno on failure (EXDEV when it would leave the drive).
int open_resolved(const resolved_path& path, int flags, unsigned mode);

// Opens the folder that holds the path's last component (O_PATH|O_DIRECTORY,
// below the drive) and gives that component's name. -1 with errno; EACCES
// for a root, which has no parent.
int open_parent(const resolved_path& path, std::string& name);

// The Windows error for a failed open of a path: ERROR_FILE_NOT_FOUND when
// only the last component is missing, ERROR_PATH_NOT_FOUND when its folder
// is, ERROR_ACCESS_DENIED for an escape, else the errno's own.
DWORD open_error(const resolved_path& path, int err);

// True when a host file's name can stand in a logical path and name that
// same file again: not "." or "..", no control characters, none of
// \<>:"|?*, no unpaired surrogates, and no trailing dot or space (which
// the translation drops, so "a.wks." would name "a.wks").
bool carries_host_name(std::u16string_view name);

// The logical-to-host translation alone (for dlopen and diagnostics).
bool to_host_path(std::u16string_view logical, std::string& host);

}  // namespace wq::platform

namespace wq::platform {

// The drive table (drives_linux.cpp). The host folder of a drive letter
// (A to Z, either case): ERROR_PATH_NOT_FOUND when the table has no such
// drive (Z: then is the host root), ERROR_NOT_READY for an entry that is no
// usable link.
DWORD drive_folder(char16_t letter, std::string& folder);
// The host folder of a mapped share; ERROR_BAD_NETPATH when it is not mapped.
DWORD share_folder(std::u16string_view server, std::u16string_view share, std::string& folder);

}  // namespace wq::platform
