// The COM object base of the module: every COM object is a WQ_com, a
// reference-counted object that is its own class object (CreateInstance
// answers the object itself), and the module keeps one count of living
// objects, which decides whether the module may be unloaded. Also the two
// helpers every COM operation of the module uses: com_guard and return_bstr.
#pragma once

#include <atomic>
#include <new>
#include <string_view>

#include "platform/com.h"

class WQ_com : public IClassFactory {
 public:
    // Reference count 1; the module's object count grows by one.
    WQ_com();

    // IUnknown and IClassFactory answer this object; anything else is
    // E_NOINTERFACE. Derived classes extend it and fall back to it.
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override;
    // Deletes the object when the count reaches 0.
    ULONG Release() override;
    // CLASS_E_NOAGGREGATION for an outer object; otherwise the object's own
    // (most derived) QueryInterface for iid.
    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override;
    // E_NOTIMPL either way: objects keep the module loaded through the count.
    HRESULT LockServer(BOOL lock) override;
    virtual ~WQ_com();

    WQ_com(const WQ_com&) = delete;
    WQ_com& operator=(const WQ_com&) = delete;

    // Living objects of the module (DllCanUnloadNow answers S_OK at 0).
    static LONG object_count();

 private:
    std::atomic<ULONG> references_{1};
};

// Puts a display name for an interface or class id at the head of the
// module's list, which the interface-query traces read. Each name is
// registered once; the caller makes that a one-time step.
void register_interface_name(const GUID& id, const char16_t* name);

// Runs the body of a COM operation so that nothing escapes it: allocation
// failure answers E_OUTOFMEMORY, any other exception E_UNEXPECTED.
template <typename Body>
HRESULT com_guard(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Hands a text out as a new BSTR: S_OK, or on_failure (E_OUTOFMEMORY unless
// the operation names its own code) with *out null when it cannot be
// allocated; E_POINTER for a null out. A null text hands out a null BSTR.
HRESULT return_bstr(const char16_t* text, BSTR* out, HRESULT on_failure = E_OUTOFMEMORY);
HRESULT return_bstr(std::u16string_view text, BSTR* out, HRESULT on_failure = E_OUTOFMEMORY);
