// The recovery keys of the driver communication object's stand-in: one
// random 64-byte key (an AES-256-XTS key pair) per key GUID, in a file that
// only its owner may read (platform/owner_file.h), and the cipher they are
// used with.
//
// File: lines "{GUID} <128 hexadecimal digits>\n", GUIDs in upper case; at
// most max_keys lines. A file with any other line is refused whole.
//
// Cipher: length-preserving and deterministic per key and id, for any
// length. Buffers of 16 bytes or more: AES-256-XTS with the key pair and the
// id's 16 bytes (Data1, Data2, Data3 little-endian, then Data4) as the
// tweak. Shorter buffers, which XTS cannot take: AES-256-CTR under the
// first key with the id's bytes as the initial counter block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/secure_memory.h"
#include "platform/types.h"

namespace yl_drivercom {

constexpr size_t recovery_key_bytes = 64;
constexpr size_t max_keys = 4096;
// XTS takes at most 2^20 blocks in one data unit.
constexpr size_t max_buffer_bytes = 16u * 1024 * 1024;

// Reads a key file's text without a file: ERROR_SUCCESS with the number of
// keys (and, when asked, the text written back in the file's own form:
// upper-case digits), or ERROR_BADDB.
DWORD parse_recovery_key_text(const uint8_t* text, size_t size, size_t& keys, WQ_secure_bytes* canonical);

// The key file in force: the RecoveryKeyFile setting, else the default.
std::string recovery_key_file();

// The key of id: ERROR_SUCCESS with key filled, ERROR_NOT_FOUND when the
// file (or the file itself) has none, or the file's error
// (ERROR_ACCESS_DENIED for a file that is not its owner's alone, ERROR_BADDB
// for one that does not parse).
DWORD find_recovery_key(const std::string& file, const GUID& id, uint8_t key[recovery_key_bytes]);

// Adds a fresh random key for id unless it has one (created tells which);
// the folder is made owner-only when missing. ERROR_SUCCESS or the error.
DWORD add_recovery_key(const std::string& file, const GUID& id, bool& created);
// Removes the key of id; ERROR_NOT_FOUND when there is none.
DWORD remove_recovery_key(const std::string& file, const GUID& id);
// The ids that have keys, in file order.
DWORD list_recovery_keys(const std::string& file, std::vector<GUID>& ids);

// Transforms length bytes in place (length at most max_buffer_bytes): true on success.
bool transform(const uint8_t key[recovery_key_bytes], const GUID& id, uint8_t* buffer, size_t length, bool encrypt);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required, either case).
bool parse_guid(const std::string& text, GUID& out);
std::string format_guid(const GUID& id);

}  // namespace yl_drivercom
