// The in-process variant of the core stand-in: a module whose
// DllGetClassObject serves both core classes with the answers of
// core_answers, reading its documents from the settings store. Registered as
// InprocServer32 of either class, it lets tests reach a core without a process.
#include <atomic>
#include <memory>
#include <new>

#include "standins/core/core_answers.h"

namespace {

using yl_core_standin::core_answers;
using yl_core_standin::core_object;

class core_factory final : public IClassFactory {
 public:
    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) return E_NOINTERFACE;
        *out = static_cast<IClassFactory*>(this);
        AddRef();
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
            auto answers = std::make_shared<core_answers>(yl_core_standin::sources_from_settings());
            core_object* object = new core_object(std::move(answers));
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
    ~core_factory() = default;
    std::atomic<ULONG> references_{1};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid,
                                                                           const GUID& iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(clsid == CLSID_yl_core || clsid == CLSID_yl_core_service)) return CLASS_E_CLASSNOTAVAILABLE;
    core_factory* factory = new (std::nothrow) core_factory();
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return S_FALSE;
}
