// The core service's two classes and their dispatch interfaces, as the system
// calls them and as the core stand-in serves them. Both interfaces have the
// seven operations of IDispatch and then execute_function; the request and the
// result are scrambled documents, the function result is the function's own
// status, separate from the transport HRESULT.
#pragma once

#include "platform/com.h"

// The per-user core object and its interface.
constexpr GUID CLSID_yl_core = {0xC66CD07A, 0x28F4, 0x4E86, {0xBB, 0xBF, 0xA8, 0x4D, 0xEE, 0xE4, 0xBD, 0x3D}};
constexpr GUID IID_yl_core_disp = {0x899675C6, 0xDCF2, 0x46BC, {0x93, 0x3B, 0xD0, 0x0F, 0xAF, 0xE0, 0x91, 0xEF}};

// The machine-wide core service object and its interface.
constexpr GUID CLSID_yl_core_service = {0x3106EB92, 0x9B4B, 0x4D1C, {0x87, 0x31, 0xF4, 0x64, 0x03, 0xBC, 0xAA, 0xBF}};
constexpr GUID IID_yl_core_service_disp = {0x34BC928E, 0x3497, 0x4439, {0xAE, 0x5A, 0x16, 0x69, 0x01, 0x14, 0xEE, 0x51}};

struct YL_core_disp_i : IDispatch {
    virtual HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result) = 0;
};

struct YL_core_service_disp_i : IDispatch {
    virtual HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result) = 0;
};

// The vtable slot of execute_function in both interfaces (IUnknown's three
// and IDispatch's four come first); the remote call names it by this number.
constexpr DWORD execute_function_slot = 7;
