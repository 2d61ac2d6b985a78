// Helpers shared by the COM tests: registering classes in the sandbox's
// settings store, owning interface pointers and BSTRs, and the test class id
// of com_test_module.
#pragma once

#include <cstdio>
#include <string>

#include "platform/com.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"

namespace wq::test {

// {6B1E0F4A-3C2D-4E5F-8A9B-0C1D2E3F4A5B}, served by com_test_module.
constexpr GUID CLSID_test_echo = {0x6B1E0F4A, 0x3C2D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
// {0D0E0A0D-0000-4000-8000-00000000BEEF}, registered nowhere unless a test does.
constexpr GUID CLSID_test_other = {0x0D0E0A0D, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBE, 0xEF}};

inline std::u16string guid_text(const GUID& id)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2,
                  id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
                  id.Data4[6], id.Data4[7]);
    return platform::from_utf8(text);
}

inline void register_server(sandbox& box, const GUID& clsid, std::u16string_view kind, std::u16string_view value)
{
    box.set_string(platform::registry::root_key::local_machine,
                   u"Software\\Classes\\CLSID\\" + guid_text(clsid) + u"\\" + std::u16string(kind), u"", value);
}

// Owns one interface reference.
template <typename I>
class com_ptr {
 public:
    com_ptr() = default;
    ~com_ptr() { reset(); }
    com_ptr(const com_ptr&) = delete;
    com_ptr& operator=(const com_ptr&) = delete;
    void** out()
    {
        reset();
        return reinterpret_cast<void**>(&p_);
    }
    I* operator->() const { return p_; }
    I* get() const { return p_; }
    void reset()
    {
        if (p_) p_->Release();
        p_ = nullptr;
    }

 private:
    I* p_ = nullptr;
};

// Owns one BSTR.
class bstr {
 public:
    bstr() = default;
    explicit bstr(const char16_t* text) : s_(SysAllocString(text)) {}
    ~bstr() { SysFreeString(s_); }
    bstr(const bstr&) = delete;
    bstr& operator=(const bstr&) = delete;
    BSTR get() const { return s_; }
    BSTR* out()
    {
        SysFreeString(s_);
        s_ = nullptr;
        return &s_;
    }
    std::u16string text() const { return s_ ? std::u16string(s_, SysStringLen(s_)) : u"(null)"; }

 private:
    BSTR s_ = nullptr;
};

// COM initialised on the calling thread for a scope.
struct com_scope {
    com_scope() { CoInitialize(nullptr); }
    ~com_scope() { CoUninitialize(); }
    com_scope(const com_scope&) = delete;
    com_scope& operator=(const com_scope&) = delete;
};

}  // namespace wq::test
