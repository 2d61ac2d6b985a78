// The settings store: hives in the Windows registry export text format
// ("Windows Registry Editor Version 5.00"), one file per hive under the
// platform root (platform/sandbox.h). The system only reads it; tools and
// tests write it. Results are Windows error numbers (ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_MORE_DATA,
// ERROR_NO_MORE_ITEMS, ERROR_BADDB for a hive that does not parse, ...),
// as RegOpenKeyExW and its kin return them.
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

// Access masks the system passes (all accepted; reads only).
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WOW64_64KEY = 0x0100;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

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

    // RegEnumKeyExW: the name of the index-th subkey; ERROR_NO_MORE_ITEMS past the end.
    DWORD enum_subkey(DWORD index, std::u16string& name) const;

    // RegQueryValueExW: type, size in bytes and data of a value ("" or the
    // name "@" is the default value). data may be null to ask for the size;
    // a buffer smaller than the value gives ERROR_MORE_DATA with the size set.
    // REG_SZ data is UTF-16LE with its terminating zero.
    DWORD query_value(std::u16string_view name, DWORD* type, void* data, DWORD* size) const;

    struct impl;

 private:
    std::unique_ptr<impl> impl_;
    friend DWORD open_key(root_key, std::u16string_view, DWORD, key&);
    friend DWORD open_subkey(const key&, std::u16string_view, DWORD, key&);
};

// RegOpenKeyExW below a root key; the path uses backslashes and ignores case.
DWORD open_key(root_key root, std::u16string_view path, DWORD access, key& out);
// RegOpenKeyExW below an open key.
DWORD open_subkey(const key& parent, std::u16string_view path, DWORD access, key& out);

// Convenience reads: a REG_SZ as text, a REG_DWORD as a number.
DWORD read_string(root_key root, std::u16string_view path, std::u16string_view name,
                  std::u16string& value);
DWORD read_dword(root_key root, std::u16string_view path, std::u16string_view name,
                 DWORD& value);

// Writes, for tools and tests: create the key (and its parents) and set a value.
DWORD write_string(root_key root, std::u16string_view path, std::u16string_view name,
                   std::u16string_view value);
DWORD write_dword(root_key root, std::u16string_view path, std::u16string_view name,
                  DWORD value);
DWORD delete_value(root_key root, std::u16string_view path, std::u16string_view name);
DWORD delete_key(root_key root, std::u16string_view path);

}  // namespace wq::platform::registry
