// Drives: the drive table, drive types, the logical drive list, special
// folders, the temporary folder and the mapping between logical
// (Windows-form) paths and host paths.
//
// The drive table is the folder drive_table_folder() (platform/sandbox.h):
// one symbolic link per drive, named by its lower-case letter and a colon
// ("c:", "e:"), pointing at the drive's host folder (a relative target is
// taken from the table folder). A network share may be mapped the same way
// as "unc/<server>/<share>" (names in lower case); an unmapped UNC path ("\\server\share\...") is a
// network path with no host file behind it (ERROR_BAD_NETPATH).
//
// Drive types live in the settings store: HKEY_LOCAL_MACHINE\System\DriveTypes,
// one REG_DWORD per drive named "E:", holding a GetDriveTypeW number. A drive
// in the table without a type is fixed (3).
//
// Z: is implicit: when the table has no "z:", Z:\ is the host root "/", so
// every host file has a logical path (a module outside every drive, for one),
// as dosdevices setups do. The implicit Z: is not listed among the logical
// drives; its type is fixed.
//
// Relative logical paths are taken from the current directory, which is the
// process's host working folder expressed as a logical path. Names below a
// drive compare as the host compares them (exactly); drive letters and
// share names ignore case.
//
// Special folders: the user's hive, key
// "Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders", values
// "AppData" (26), "Local AppData" (28) and "Common Files" (43), each a
// logical path. Without a value: $XDG_CONFIG_HOME (26), $XDG_DATA_HOME (28)
// and the first folder of $XDG_DATA_DIRS (43), mapped through the drive table.
// No system header here; the Linux implementation is platform/linux/drives_linux.cpp.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace wq::platform {

// GetDriveTypeW numbers.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// The settings key of the drive types (below HKEY_LOCAL_MACHINE).
constexpr std::u16string_view drive_types_key = u"System\\DriveTypes";
// The settings key of the special folders (below the user's hive).
constexpr std::u16string_view shell_folders_key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The special folders the system asks for (CSIDL numbers).
constexpr int CSIDL_APPDATA = 26;
constexpr int CSIDL_LOCAL_APPDATA = 28;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 43;

// Windows error numbers of this area that platform/types.h does not name.
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_BAD_NETPATH = 53;

// GetDriveTypeW of a root: "X:\", "X:" or "\\server\share\". A letter not in
// the table, or a path that is not a root, is DRIVE_NO_ROOT_DIR; a mapped
// share DRIVE_REMOTE; an unmapped one DRIVE_NO_ROOT_DIR. A type value outside
// 2 to 6 reads as DRIVE_UNKNOWN.
UINT get_drive_type(std::u16string_view root);

// GetLogicalDriveStringsW: "C:\", "E:\", ... each ended by a zero, then one
// more zero, in letter order. Returns the length written without the final
// zero, or, when buffer_length is too small, the length needed including it
// (nothing written). 0 with the last error on failure.
DWORD get_logical_drive_strings(DWORD buffer_length, char16_t* buffer);
// The same list as one string (with its embedded and final zeros).
std::u16string logical_drive_strings();

// SHGetSpecialFolderPathW for 26, 28 and 43: the folder as a logical path,
// created (with its parents) when create is set. The path is answered
// whether the folder exists or not when create is not set. False with the
// last error for another number, a folder that cannot be created, or a
// path longer than MAX_PATH.
bool get_special_folder_path(int csidl, bool create, std::u16string& path);

// GetTempPathW: the user's own temporary folder (platform/temp.h) as a
// logical path ending in "\".
bool get_temp_path(std::u16string& path);

// GetCurrentDirectoryW: the current directory as a logical path.
bool get_current_directory(std::u16string& path);

// A host path as a logical path: below the drive whose host folder holds it
// most closely, else below the implicit Z:. False (ERROR_INVALID_NAME) for a
// host name that a logical path cannot carry (a backslash, a character
// outside UTF-8).
bool host_to_logical(const std::string& host, std::u16string& logical);

// A logical path as the host path it stands for, with "." and ".." taken
// away as GetFullPathNameW does; no file system check beyond the drive table.
// False with the last error (ERROR_PATH_NOT_FOUND for a drive not in the
// table, ERROR_NOT_READY for an unusable entry, ERROR_BAD_NETPATH,
// ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE) when it cannot be mapped.
bool logical_to_host(std::u16string_view logical, std::string& host);

// For tools: puts a drive in the table (a link to host_folder, which must
// be an absolute path) and records its type; replaces an entry already there.
bool set_drive(char16_t letter, const std::string& host_folder, UINT type);
// For tools: takes a drive out of the table.
bool remove_drive(char16_t letter);

}  // namespace wq::platform
