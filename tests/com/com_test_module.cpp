// An in-process server for the COM tests: a module exporting DllGetClassObject
// for one class, whose objects are the echo object (echo_object.h) and are
// their own class factory's products.
#include "platform/com.h"
#include "tests/com/echo_object.h"

namespace {

// {6B1E0F4A-3C2D-4E5F-8A9B-0C1D2E3F4A5B}, the class the tests register.
constexpr GUID CLSID_test_echo = {0x6B1E0F4A, 0x3C2D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};

class echo_factory final : public IClassFactory {
 public:
    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        *out = nullptr;
        if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override
    {
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* object = new wq::test::echo_object;
        HRESULT hr = static_cast<wq::test::user_side*>(object)->QueryInterface(iid, out);
        static_cast<wq::test::user_side*>(object)->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

 private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid,
                                                                           void** out)
{
    *out = nullptr;
    if (!(clsid == CLSID_test_echo)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new echo_factory;
    HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

// Echo objects of this module still alive, for the tests to see releases.
extern "C" __attribute__((visibility("default"))) int test_module_living_objects()
{
    return wq::test::echo_object::living().load();
}
