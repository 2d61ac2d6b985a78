// The entry points of the module GvdJpLocalProvider: DllGetClassObject,
// DllCanUnloadNow, CommandInterpreter and the load and unload routine. Each
// class object handed out is a new object that is its own class object.
#include <mutex>
#include <new>

#include "foundation/resources.h"
#include "foundation/trace.h"
#include "management/yl_local_provider_com.h"
#include "platform/modules.h"
#include "provider/provider_ids.h"
#include "provider/wq_com.h"

#define WQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

std::once_flag interface_names_once;
std::once_flag management_name_once;

void register_interface_names()
{
    register_interface_name(IID_yl_provider, u"IID_yl_provider");
    register_interface_name(IID_yl_policy_enforcer, u"IID_yl_policy_enforcer");
    register_interface_name(IID_yl_local_provider_com, u"IID_yl_local_provider_com");
}

}  // namespace

WQ_EXPORT BOOL DllMain(wq::platform::module_handle module, DWORD reason, void* reserved);

WQ_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        std::call_once(interface_names_once, register_interface_names);
        WQ_com* object = nullptr;
        const bool known = clsid == CLSID_yl_local_provider_com;
        if (known) {
            std::call_once(management_name_once, [] {
                register_interface_name(CLSID_yl_local_provider_com, u"CLSID_yl_local_provider_com");
            });
            object = new (std::nothrow) YL_local_provider_com;
        }
        trace_query_interface(u"DllGetClassObject", 0, clsid);
        if (!known) return CLASS_E_CLASSNOTAVAILABLE;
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

WQ_EXPORT HRESULT DllCanUnloadNow() { return WQ_com::object_count() == 0 ? S_OK : S_FALSE; }

WQ_EXPORT int CommandInterpreter() { return 0; }

WQ_EXPORT BOOL DllMain(wq::platform::module_handle module, DWORD reason, void*)
{
    if (reason == DLL_PROCESS_ATTACH) {
        set_library_module(module);
    } else if (reason == DLL_PROCESS_DETACH) {
        try {
            trace_function(u"DllMain", 0, u"DLL_PROCESS_DETACH");
        } catch (...) {
        }
    }
    return 1;
}

namespace {

// The loader's attach and detach: this object is made when the module is
// loaded and destroyed when it is unloaded.
struct module_lifetime {
    module_lifetime() { DllMain(handle(), DLL_PROCESS_ATTACH, nullptr); }
    ~module_lifetime() { DllMain(handle(), DLL_PROCESS_DETACH, nullptr); }
    static wq::platform::module_handle handle()
    {
        return wq::platform::module_of_address(reinterpret_cast<const void*>(&DllGetClassObject));
    }
};

const module_lifetime lifetime;

}  // namespace
