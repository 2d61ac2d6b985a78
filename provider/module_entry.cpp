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
#include "provider/yl_local_provider_implementation.h"

#define WQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

std::once_flag interface_names_once;
std::once_flag provider_name_once;
std::once_flag enforcer_name_once;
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
    return com_guard([&]() -> HRESULT {
        std::call_once(interface_names_once, register_interface_names);
        WQ_com* object = nullptr;
        bool known = true;
        if (clsid == CLSID_yl_local_provider) {
            std::call_once(provider_name_once, [] {
                register_interface_name(CLSID_yl_local_provider, u"CLSID_yl_local_provider");
            });
            object = new (std::nothrow) YL_local_provider_implementation;
        } else if (clsid == CLSID_yl_local_provider_enforcer) {
            std::call_once(enforcer_name_once, [] {
                register_interface_name(CLSID_yl_local_provider_enforcer, u"CLSID_yl_local_provider_enforcer");
            });
            object = new (std::nothrow) YL_local_provider_implementation;
        } else if (clsid == CLSID_yl_local_provider_com) {
            std::call_once(management_name_once, [] {
                register_interface_name(CLSID_yl_local_provider_com, u"CLSID_yl_local_provider_com");
            });
            object = new (std::nothrow) YL_local_provider_com;
        } else {
            known = false;
        }
        trace_query_interface(u"DllGetClassObject", 0, clsid);
        if (!known) return CLASS_E_CLASSNOTAVAILABLE;
        if (!object) return E_OUTOFMEMORY;
        const HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    });
}

WQ_EXPORT HRESULT DllCanUnloadNow() { return WQ_com::object_count() == 0 ? S_OK : S_FALSE; }

WQ_EXPORT int CommandInterpreter() { return 0; }

// reserved is null when the module is freed and non-null when the process
// ends, as the loader passes it.
WQ_EXPORT BOOL DllMain(wq::platform::module_handle module, DWORD reason, void* reserved)
{
    try {
        if (reason == DLL_PROCESS_ATTACH) {
            set_library_module(module);
            // The first trace line of the module also makes the trace's own
            // lasting state (the module name it prefixes lines with), so that
            // state outlives the unload object and the detach line can use it.
            trace_function(u"DllMain", 0, u"DLL_PROCESS_ATTACH");
        } else if (reason == DLL_PROCESS_DETACH && !reserved) {
            trace_function(u"DllMain", 0, u"DLL_PROCESS_DETACH");
        }
    } catch (...) {
    }
    return 1;
}

namespace {

// Set when the module is freed: the loader runs this before it destroys the
// module's static objects. When the process ends it runs only afterwards,
// once the per-thread state that tracing needs is gone, so the detach then
// writes no line.
bool freed = false;
__attribute__((destructor)) void module_freed() { freed = true; }

// The loader's attach and detach: this object is made when the module is
// loaded, before any other static object of the module, and destroyed when
// it is unloaded, after every static object made since.
struct module_lifetime {
    module_lifetime() { DllMain(handle(), DLL_PROCESS_ATTACH, nullptr); }
    ~module_lifetime() { DllMain(handle(), DLL_PROCESS_DETACH, freed ? nullptr : reinterpret_cast<void*>(1)); }
    static wq::platform::module_handle handle()
    {
        return wq::platform::module_of_address(reinterpret_cast<const void*>(&DllGetClassObject));
    }
};

const module_lifetime lifetime;

}  // namespace
