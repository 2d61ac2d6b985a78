// The settings store: hives in the Windows registry export text format, one
// file per hive under the platform root (platform/sandbox.h):
//
//   HKEY_LOCAL_MACHINE   registry/HKEY_LOCAL_MACHINE.reg
//   HKEY_USERS\<SID>     registry/users/<SID>.reg, sections [HKEY_USERS\<SID>\...]
//   HKEY_CURRENT_USER    the hive of current_user_sid() (platform/process.h)
//
// File form: UTF-8 (optionally with a byte-order mark) or UTF-16LE with
// 0xff 0xfe; a first line "Windows Registry Editor Version 5.00"; sections
// [HKEY_...\Key]; values "Name"="text" (\\ and \" escaped), "Name"=dword:0000000a,
// "Name"=hex:01,02 (REG_BINARY) and "Name"=hex(N):... (type N, bytes as they
// stand), lines continued with a trailing backslash; @= is the default value;
// lines starting with ";" are comments. A user hive may also name its
// sections [HKEY_CURRENT_USER\...]. Anything else (including deletions,
// "[-...]" and "=-") makes the whole hive unreadable: ERROR_BADDB, nothing
// half-read. Key names compare ignoring ASCII case and enumerate in
// upper-case order; values enumerate in file order.
//
// Readers re-read a hive file whenever it changed (inode, size, times) and
// each open key keeps the snapshot it was opened from. Writers take
// "<hive>.lock", read the current file, change it and rename a new file over
// it, so concurrent writers keep each other's changes and readers never see
// a half-written hive. The system itself only reads; tools and tests write.
// Results are Windows error numbers, as RegOpenKeyExW and its kin return them.
// No system header here; the Linux implementation is platform/linux/registry_linux.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace wq::platform::registry {

enum class root_key { local_machine, current_user, users };

// Registry value types (REG_*); other types are kept and reported as themselves.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access masks the system passes. Every mask is accepted: keys are read-only
// snapshots, so a mask grants nothing more.
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr DWORD KEY_NOTIFY = 0x0010;
constexpr DWORD KEY_WOW64_64KEY = 0x0100;
constexpr DWORD KEY_WOW64_32KEY = 0x0200;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

// A value read from a type that the caller did not ask for.
constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;

// Limits of the Windows registry, kept here: a key name component, a value
// name, and the depth of keys.
constexpr size_t max_key_name = 255;
constexpr size_t max_value_name = 16383;
constexpr size_t max_key_depth = 512;

// An open key: a snapshot of the hive as it was read when the key was opened.
class key {
 public:
    key();
    ~key();
    key(key&&) noexcept;
    key& operator=(key&&) noexcept;
    key(const key&) = delete;
    key& operator=(const key&) = delete;

    bool is_open() const;
    void close();

    // RegEnumKeyExW: the name of the index-th subkey; ERROR_NO_MORE_ITEMS past
    // the end. Below HKEY_USERS itself the subkeys are the SIDs whose hive
    // files exist.
    DWORD enum_subkey(DWORD index, std::u16string& name) const;

    // RegEnumValueW: the index-th value's name ("" for the default value),
    // type and data; ERROR_NO_MORE_ITEMS past the end.
    DWORD enum_value(DWORD index, std::u16string& name, DWORD& type, std::vector<uint8_t>& data) const;

    // RegQueryValueExW: type, size in bytes and data of a value ("" is the
    // default value). type may be null; data may be null to ask for the size
    // (size must then be given); a buffer smaller than the value gives
    // ERROR_MORE_DATA with *size set to the size needed. A missing value is
    // ERROR_FILE_NOT_FOUND. REG_SZ data is UTF-16LE with its terminating zero.
    DWORD query_value(std::u16string_view name, DWORD* type, void* data, DWORD* size) const;

    struct impl;

 private:
    std::unique_ptr<impl> impl_;
    friend DWORD open_key(root_key, std::u16string_view, DWORD, key&);
    friend DWORD open_subkey(const key&, std::u16string_view, DWORD, key&);
};

// RegOpenKeyExW below a root key; the path uses backslashes and ignores case
// ("" opens the root itself). A path that begins with a backslash is
// ERROR_BAD_PATHNAME; a missing key ERROR_FILE_NOT_FOUND; a hive file that
// does not parse ERROR_BADDB.
DWORD open_key(root_key root, std::u16string_view path, DWORD access, key& out);
// RegOpenKeyExW below an open key, in the same snapshot.
DWORD open_subkey(const key& parent, std::u16string_view path, DWORD access, key& out);

// Convenience reads: a REG_SZ or REG_EXPAND_SZ as text (up to its first
// zero), a 4-byte REG_DWORD as a number; another type is ERROR_UNSUPPORTED_TYPE.
DWORD read_string(root_key root, std::u16string_view path, std::u16string_view name,
                  std::u16string& value);
DWORD read_dword(root_key root, std::u16string_view path, std::u16string_view name,
                 DWORD& value);

// Writes, for tools and tests: create the key (and its parents) and set a
// value; under HKEY_USERS the path begins with the SID ("S-1-..." digits and
// dashes only). A hive that does not parse is not overwritten (ERROR_BADDB).
DWORD write_value(root_key root, std::u16string_view path, std::u16string_view name, DWORD type,
                  const void* data, DWORD size);
DWORD write_string(root_key root, std::u16string_view path, std::u16string_view name,
                   std::u16string_view value);
DWORD write_dword(root_key root, std::u16string_view path, std::u16string_view name,
                  DWORD value);
// Creates a key (and its parents) without values.
DWORD create_key(root_key root, std::u16string_view path);
DWORD delete_value(root_key root, std::u16string_view path, std::u16string_view name);
// Deletes a key with all its subkeys (RegDeleteTreeW); a root cannot be deleted.
DWORD delete_key(root_key root, std::u16string_view path);

// Splits "HKEY_LOCAL_MACHINE\Software\X" (or HKLM, HKCU, HKU, HKEY_CURRENT_USER,
// HKEY_USERS) into its root and the path below it; false for another root.
bool split_root(std::u16string_view full_path, root_key& root, std::u16string& path);

// The host file that holds a user's hive (the current user's for HKEY_CURRENT_USER).
std::string user_hive_file(std::u16string_view sid);

}  // namespace wq::platform::registry
