// The management interface through which tools locate and manage a user's
// key stores, with its class and interface ids. Hosts, tools and tests call
// the object through this declaration; the slot order is the interface's.
#pragma once

#include <string_view>
#include <vector>

#include "platform/com.h"

constexpr GUID CLSID_yl_local_provider_com = {0xB9F13557, 0x90B9, 0x4243, {0x8B, 0xEE, 0xE6, 0x84, 0xEB, 0xF9, 0x7C, 0x49}};
constexpr GUID IID_yl_local_provider_com = {0x32308C06, 0xC2D4, 0x4C82, {0x9E, 0xD4, 0xC3, 0xFA, 0x25, 0xBE, 0xA9, 0xD4}};

// Kinds of key stores and the type mask over them.
constexpr LONG YL_store_kind_none = 0;
constexpr LONG YL_store_kind_password = 1;
constexpr LONG YL_store_kind_certificate = 2;
constexpr LONG YL_store_mask_any = -1;

// Result codes of the interface. Tools read them as numbers, so the mix of
// Win32 error numbers and HRESULTs stays as it is.
constexpr HRESULT YL_mgmt_refused = 1;                 // a verification said no
constexpr HRESULT YL_mgmt_no_store = 2;                // no key store file on the drive
constexpr HRESULT YL_mgmt_not_found = 3;               // no .wks file, no drive holds the key, no target folder
constexpr HRESULT YL_mgmt_no_memory = 8;               // the result string cannot be allocated
constexpr HRESULT YL_mgmt_store_exists = 80;           // a key store already exists on the drive
constexpr HRESULT YL_mgmt_invalid_store = static_cast<HRESULT>(0x80070057);  // cannot be opened or created
constexpr HRESULT YL_mgmt_store_failed = static_cast<HRESULT>(0x80004005);   // an operation on an open store failed

// The roots of a drive list, as views into it; an empty entry ends the list
// early. A null list has none.
inline std::vector<std::u16string_view> drive_list_entries(BSTR list)
{
    std::vector<std::u16string_view> out;
    if (!list) return out;
    const UINT length = SysStringLen(list);
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (list[i] != u'\0') continue;
        if (i == start) break;
        out.emplace_back(list + start, i - start);
        start = i + 1;
    }
    return out;
}

// Slots 4 to 24; IUnknown's three come first. A drive is a volume root such
// as "E:\"; a drive list is a BSTR of NUL-terminated roots and one more NUL.
// A null password BSTR means no password; an empty one is a password. A
// certificate is a VARIANT whose byref member holds a PCCERT_CONTEXT.
struct YL_local_provider_com_i : IUnknown {
    virtual HRESULT set_context(BSTR context) = 0;
    virtual HRESULT keystore_drives(BOOL only_with_store, LONG type_mask, BSTR* drives) = 0;
    virtual HRESULT keystore_folder(BSTR drive, BSTR* folder) = 0;
    virtual HRESULT keystore_path(BSTR drive, BSTR* path) = 0;
    virtual HRESULT keystore_type(BSTR drive, LONG* kind) = 0;
    virtual HRESULT keystore_find_key(const GUID& key, BSTR* drives) = 0;
    virtual HRESULT keystore_create(BSTR drive, const VARIANT& certificate) = 0;
    virtual HRESULT keystore_create(BSTR drive, BSTR password) = 0;
    virtual HRESULT keystore_create_key(BSTR drive, BSTR name, DWORD timeout, BOOL personal) = 0;
    virtual HRESULT keystore_create_key(BSTR drive, BSTR password, BSTR name, DWORD timeout, BOOL personal) = 0;
    virtual HRESULT keystore_delete_key(BSTR drive, const GUID& key) = 0;
    virtual HRESULT keystore_rename_key(BSTR drive, const GUID& key, BSTR name) = 0;
    virtual HRESULT keystore_export_key(BSTR drive, const GUID& key, BSTR file, BSTR password) = 0;
    virtual HRESULT keystore_import(BSTR drive, BSTR source, const VARIANT& certificate) = 0;
    virtual HRESULT keystore_import(BSTR drive, BSTR source, BSTR password) = 0;
    virtual HRESULT keystore_recover(BSTR drive, const VARIANT& certificate) = 0;
    virtual HRESULT keystore_recover(BSTR drive, BSTR password) = 0;
    virtual HRESULT keystore_change_token(BSTR drive, const VARIANT& certificate) = 0;
    virtual HRESULT keystore_change_token(BSTR drive, BSTR password) = 0;
    virtual HRESULT keystore_verify_password_history(BSTR drive, BSTR candidate) = 0;
    virtual HRESULT keystore_verify_last_password(BSTR drive, BSTR candidate) = 0;
};
