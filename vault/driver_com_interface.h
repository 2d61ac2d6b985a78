// The driver communication object: an in-process COM object of the product
// that encrypts buffers under recovery keys, checks drives and hears of units
// of work. Its interface, shared by the system and the object's stand-in:
// operations are counted from 0 with IUnknown's three, so the four that are
// used sit at slots 22, 24, 31 and 33; the slots between them are reserved
// and answer E_NOTIMPL.
#pragma once

#include "platform/com.h"
#include "platform/types.h"

class YL_key_id;

// {ACCA02A0-9526-4B4A-9C4F-2A4CA6421967}
constexpr GUID CLSID_JP_driver_com = {0xACCA02A0, 0x9526, 0x4B4A, {0x9C, 0x4F, 0x2A, 0x4C, 0xA6, 0x42, 0x19, 0x67}};
// {4C13966F-B37C-4B7A-ACFE-95C5B754561C}
constexpr GUID IID_JP_driver_com = {0x4C13966F, 0xB37C, 0x4B7A, {0xAC, 0xFE, 0x95, 0xC5, 0xB7, 0x54, 0x56, 0x1C}};

// The directions of transform_buffer.
constexpr DWORD JP_direction_decrypt = 0;
constexpr DWORD JP_direction_encrypt = 1;

struct JP_driver_com_i : IUnknown {
    virtual HRESULT reserved_3() { return E_NOTIMPL; }
    virtual HRESULT reserved_4() { return E_NOTIMPL; }
    virtual HRESULT reserved_5() { return E_NOTIMPL; }
    virtual HRESULT reserved_6() { return E_NOTIMPL; }
    virtual HRESULT reserved_7() { return E_NOTIMPL; }
    virtual HRESULT reserved_8() { return E_NOTIMPL; }
    virtual HRESULT reserved_9() { return E_NOTIMPL; }
    virtual HRESULT reserved_10() { return E_NOTIMPL; }
    virtual HRESULT reserved_11() { return E_NOTIMPL; }
    virtual HRESULT reserved_12() { return E_NOTIMPL; }
    virtual HRESULT reserved_13() { return E_NOTIMPL; }
    virtual HRESULT reserved_14() { return E_NOTIMPL; }
    virtual HRESULT reserved_15() { return E_NOTIMPL; }
    virtual HRESULT reserved_16() { return E_NOTIMPL; }
    virtual HRESULT reserved_17() { return E_NOTIMPL; }
    virtual HRESULT reserved_18() { return E_NOTIMPL; }
    virtual HRESULT reserved_19() { return E_NOTIMPL; }
    virtual HRESULT reserved_20() { return E_NOTIMPL; }
    virtual HRESULT reserved_21() { return E_NOTIMPL; }
    // Transforms length bytes in place under the recovery key named by id:
    // direction 1 encrypts, 0 decrypts. 0 on success; decrypting with the same
    // id gives back what was encrypted.
    virtual HRESULT transform_buffer(BYTE* buffer, DWORD length, YL_key_id* id, DWORD direction) = 0;  // slot 22
    virtual HRESULT reserved_23() { return E_NOTIMPL; }
    // 0 when the drive (zero-based index: letter minus 'A') may hold key stores;
    // any other value excludes it.
    virtual HRESULT check_drive(DWORD drive_index) = 0;  // slot 24
    virtual HRESULT reserved_25() { return E_NOTIMPL; }
    virtual HRESULT reserved_26() { return E_NOTIMPL; }
    virtual HRESULT reserved_27() { return E_NOTIMPL; }
    virtual HRESULT reserved_28() { return E_NOTIMPL; }
    virtual HRESULT reserved_29() { return E_NOTIMPL; }
    virtual HRESULT reserved_30() { return E_NOTIMPL; }
    // A unit of work begins on the calling thread.
    virtual HRESULT begin_activity() = 0;  // slot 31
    virtual HRESULT reserved_32() { return E_NOTIMPL; }
    // The unit of work that begin_activity opened ends.
    virtual HRESULT end_activity() = 0;  // slot 33
};
