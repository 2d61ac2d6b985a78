// The class and interface ids the module serves, with the provider's two
// interfaces as hosts call them. The management interface and its ids are in
// management/yl_local_provider_com_i.h.
#pragma once

#include "platform/com.h"

constexpr GUID CLSID_yl_local_provider = {0x5702FC84, 0xF0A9, 0x4D72, {0x9C, 0xD7, 0x21, 0xDC, 0x66, 0x90, 0x3F, 0x04}};
constexpr GUID CLSID_yl_local_provider_enforcer = {0x25D2E62F, 0xAEC2, 0x4468, {0xA2, 0x13, 0x3D, 0xE9, 0xA4, 0xF8, 0xFB, 0x80}};
constexpr GUID IID_yl_provider = {0xBA1B6AE0, 0x0B48, 0x4AE8, {0xAE, 0x1C, 0x38, 0x2F, 0x36, 0x70, 0x73, 0x3E}};
constexpr GUID IID_yl_policy_enforcer = {0xC94637B3, 0xBAAA, 0x4E4B, {0x91, 0xDD, 0x99, 0x87, 0x5B, 0x2D, 0x1F, 0xE5}};

struct YL_provider_i : IUnknown {
    virtual HRESULT start(BSTR context, BSTR* configuration, BSTR* information) = 0;
    virtual HRESULT get_information(BSTR request, BSTR context, BSTR* information) = 0;
    virtual HRESULT notify(BSTR context, void* unused, BSTR* information) = 0;
    virtual HRESULT reserved() = 0;
};

struct YL_policy_enforcer_i : IUnknown {
    virtual HRESULT add_reference_to(void* unused, IUnknown* other) = 0;
    virtual HRESULT policy_arrived() = 0;
    virtual HRESULT reserved() = 0;
};
