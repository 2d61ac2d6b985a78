// The Windows-width scalar types, GUID, BSTR and the status codes shared by
// the platform layer and the system. No system header here.
#pragma once

#include <cstdint>

using HRESULT = int32_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using UINT = uint32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using WCHAR = char16_t;

// The fields add up to 16 bytes with no padding. Data1 to Data3 are integers in the host's byte
// order, while Data4 is a plain byte sequence.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b)
{
    // The integer fields go first, so most differing GUIDs are told apart before the byte loop
    // runs.
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// A BSTR points at the first code unit; a 32-bit byte count sits just before it.
using BSTR = char16_t*;


// HRESULTs the system names.
constexpr HRESULT S_OK = 0;
// Counts as success: SUCCEEDED(S_FALSE) is true, so a caller that must tell it from S_OK has to
// compare the value itself.
constexpr HRESULT S_FALSE = 1;
// The literal does not fit in int32_t and is therefore unsigned; the cast keeps its bits and makes
// the value negative, which is what FAILED tests.
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
// The same value as HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), so a converted system error compares
// equal to it.
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
// Matches the conversion of ERROR_OUTOFMEMORY (14 is 0xE). ERROR_NOT_ENOUGH_MEMORY (8) converts to
// 0x80070008 instead, which does not compare equal to this.
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);

// Only the sign bit decides, so positive codes are successes as well as zero.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// A system error E as an HRESULT: 0x80070000 + (E & 0xffff); 0 stays 0.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e)
{
    // 87 is 0x57 and gives 0x80070057, E_INVALIDARG. Pass only system error numbers: an HRESULT
    // such as 0x80004005 would lose its upper half and come out as 0x80074005.
    return e == 0 ? S_OK : static_cast<HRESULT>(0x80070000u | (e & 0xffffu));
}

// Windows system error numbers the system and the platform report.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_INVALID_DRIVE = 15;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
// Also left as the last error by calls that succeed: create_mutex, create_event and
// create_file_mapping set it when they open an existing object, so it does not by itself mean
// failure.
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
// Shares the value 258 with WAIT_TIMEOUT in platform/sync.h, which is a wait's return value rather
// than a last error.
constexpr DWORD ERROR_WAIT_TIMEOUT = 258;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANCELLED = 1223;
