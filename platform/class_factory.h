// The class factory an in-process module's DllGetClassObject hands out, and
// DllGetClassObject itself for a module whose classes share one factory. No
// system header here.
#pragma once

#include <atomic>
#include <initializer_list>
#include <new>
#include <utility>

#include "platform/com.h"

namespace wq::platform {

// make() answers a new object holding one reference, or null when it cannot
// be had; the factory hands out the interface asked for and drops that
// reference. Nothing thrown inside make() escapes: std::bad_alloc answers
// E_OUTOFMEMORY, anything else E_UNEXPECTED. A module that tells
// DllCanUnloadNow what still lives passes its count of living objects, which
// then counts the factory as well.
template <typename Make>
class class_factory final : public IClassFactory {
 public:
    explicit class_factory(Make make, std::atomic<long>* living = nullptr) : make_(std::move(make)), living_(living)
    {
        if (living_) ++*living_;
    }

    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override
    {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        try {
            IUnknown* object = make_();
            if (!object) return E_OUTOFMEMORY;
            const HRESULT hr = object->QueryInterface(iid, out);
            object->Release();
            return hr;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

    HRESULT LockServer(BOOL) override { return S_OK; }

 private:
    ~class_factory()
    {
        if (living_) --*living_;
    }

    Make make_;
    std::atomic<long>* living_;
    std::atomic<ULONG> references_{1};
};

// DllGetClassObject for a module that serves the classes in served, all
// made by make: a new factory, asked for iid.
template <typename Make>
HRESULT get_class_object(const GUID& clsid, std::initializer_list<GUID> served, const GUID& iid, void** out, Make make,
                         std::atomic<long>* living = nullptr)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    bool known = false;
    for (const GUID& id : served) known = known || id == clsid;
    if (!known) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) class_factory<Make>(std::move(make), living);
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

}  // namespace wq::platform
