// The management tests' world: a fresh sandbox with a C: profile drive, the
// module registered as the management class's in-process server, COM
// initialised on the test thread, and the object reached through
// CoCreateInstance as the product's tools reach it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "management/yl_local_provider_com_i.h"
#include "platform/bstr_holder.h"
#include "platform/com.h"
#include "platform/drives.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/core/core_test_support.h"
#include "tests/fixtures/sandbox.h"

namespace mgmt_test {

namespace registry = wq::platform::registry;
using wq::platform::bstr_holder;

// The logical path of a host path (below the implicit Z: when outside the drives).
using core_test::logical;

// Writes the module's path as the management class's InprocServer32.
void register_module(wq::test::sandbox& root, const std::string& module_host_path);

// A BSTR that frees itself; null text gives a null BSTR.
class bstr : public bstr_holder {
 public:
    explicit bstr(const char16_t* text) : bstr_holder(text ? SysAllocString(text) : nullptr) {}
    explicit bstr(const std::u16string& text) : bstr_holder(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    operator BSTR() const { return get(); }
};

// The entries of a drive list (a BSTR of NUL-terminated texts and one more NUL).
std::vector<std::u16string> drive_list(BSTR list);
// The text of a BSTR ("" for null).
std::u16string text_of(BSTR text);

// A sandbox with C: as the profile drive and the module registered; COM is
// initialised on the test's thread.
class management_world : public ::testing::Test {
 protected:
    management_world();
    ~management_world() override;

    // A new object through CoCreateInstance (the test fails when it cannot be had).
    YL_local_provider_com_i* create();
    // The host folder of a logical path on one of the sandbox's drives.
    std::string host(const std::u16string& logical_path) const;
    // The profile's key-store folder as a logical path.
    std::u16string profile_folder() const;
    // What the module traced into the sandbox's trace file so far (UTF-8),
    // and whether a fragment is in it.
    std::string trace_text() const;
    bool traced(const std::string& fragment) const { return trace_text().find(fragment) != std::string::npos; }

    wq::test::sandbox root;
    std::string c_drive;

 private:
    bool initialised_ = false;
};

// Holds one interface reference.
template <class T>
class ref {
 public:
    ref() = default;
    explicit ref(T* p) : p_(p) {}
    ~ref()
    {
        if (p_) p_->Release();
    }
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    void reset(T* p)
    {
        if (p_) p_->Release();
        p_ = p;
    }
    void** out()
    {
        if (p_) p_->Release();
        p_ = nullptr;
        return reinterpret_cast<void**>(&p_);
    }

 private:
    T* p_ = nullptr;
};

}  // namespace mgmt_test
