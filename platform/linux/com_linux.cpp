// Linux side of platform/com.h: BSTR allocation, VARIANT, the per-thread
// initialisation counts and OleRun. CoCreateInstance is in com_create_linux.cpp.
#include <string.h>

#include <cstdlib>
#include <limits>

#include "platform/com.h"
#include "platform/linux/com_wire.h"

namespace {

// The text starts 8 bytes into the allocation so that it keeps the alignment
// of malloc's blocks; the byte count occupies the last 4 of those bytes.
constexpr size_t header_bytes = 8;
// The largest byte count a BSTR can carry, with room for the header and terminator.
constexpr size_t max_byte_count = std::numeric_limits<uint32_t>::max() - header_bytes - 4;

// Text bytes rounded up to whole code units, plus the terminating code unit.
size_t data_bytes(size_t byte_count) { return (byte_count + 1) / 2 * 2 + sizeof(char16_t); }

char* block_of(BSTR text) { return reinterpret_cast<char*>(text) - header_bytes; }

uint32_t stored_count(BSTR text)
{
    uint32_t count;
    memcpy(&count, reinterpret_cast<char*>(text) - sizeof(uint32_t), sizeof count);
    return count;
}

// A zero-filled BSTR of byte_count bytes; null when too long or out of memory.
BSTR allocate(size_t byte_count)
{
    if (byte_count > max_byte_count) return nullptr;
    size_t total = header_bytes + data_bytes(byte_count);
    char* block = static_cast<char*>(calloc(1, total));
    if (!block) return nullptr;
    uint32_t count = static_cast<uint32_t>(byte_count);
    memcpy(block + header_bytes - sizeof count, &count, sizeof count);
    return reinterpret_cast<BSTR>(block + header_bytes);
}

struct thread_init_counts {
    unsigned com = 0;
    unsigned ole = 0;
};
thread_local thread_init_counts init_counts;

}  // namespace

namespace wq::platform {

bool com_initialised_on_thread() { return init_counts.com > 0; }

}  // namespace wq::platform

extern "C" {

BSTR SysAllocString(const char16_t* text)
{
    if (!text) return nullptr;
    size_t length = 0;
    while (text[length]) ++length;
    if (length > max_byte_count / 2) return nullptr;
    BSTR out = allocate(length * 2);
    if (out) memcpy(out, text, length * 2);
    return out;
}

BSTR SysAllocStringLen(const char16_t* text, UINT length)
{
    size_t bytes = static_cast<size_t>(length) * 2;
    BSTR out = allocate(bytes);
    if (out && text) memcpy(out, text, bytes);
    return out;
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length)
{
    BSTR out = allocate(length);
    if (out && bytes) memcpy(out, bytes, length);
    return out;
}

UINT SysStringLen(BSTR text) { return text ? stored_count(text) / 2 : 0; }

UINT SysStringByteLen(BSTR text) { return text ? stored_count(text) : 0; }

void SysFreeString(BSTR text)
{
    if (!text) return;
    char* block = block_of(text);
    // BSTRs carry passwords and key documents here.
    explicit_bzero(block, header_bytes + data_bytes(stored_count(text)));
    free(block);
}

void VariantInit(VARIANT* variant)
{
    if (!variant) return;
    memset(variant, 0, sizeof *variant);
    variant->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* variant)
{
    if (!variant) return E_INVALIDARG;
    if (variant->vt & VT_BYREF) {
        VariantInit(variant);
        return S_OK;
    }
    switch (variant->vt) {
    case VT_BSTR:
        SysFreeString(variant->bstrVal);
        break;
    case VT_UNKNOWN:
        if (variant->punkVal) variant->punkVal->Release();
        break;
    case VT_DISPATCH:
        if (variant->pdispVal) variant->pdispVal->Release();
        break;
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_ERROR: case VT_BOOL:
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT: case VT_PTR:
        break;
    default:
        return DISP_E_BADVARTYPE;
    }
    VariantInit(variant);
    return S_OK;
}

HRESULT CoInitialize(void* reserved)
{
    if (reserved) return E_INVALIDARG;
    return ++init_counts.com == 1 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    if (init_counts.com > 0) --init_counts.com;
}

HRESULT OleInitialize(void* reserved)
{
    if (reserved) return E_INVALIDARG;
    HRESULT hr = CoInitialize(nullptr);
    ++init_counts.ole;
    return hr;
}

void OleUninitialize()
{
    if (init_counts.ole == 0) return;
    --init_counts.ole;
    CoUninitialize();
}

HRESULT OleRun(IUnknown* object) { return object ? S_OK : E_INVALIDARG; }

}  // extern "C"
