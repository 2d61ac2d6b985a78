// A core that answers what a test tells it to, for the answers a sound core
// never gives (short, unscrambled, malformed results, failing transports).
// Registered as InprocServer32 of either core class; every call reads the
// script from HKEY_LOCAL_MACHINE\SOFTWARE\Harlune\Velloria\ScriptedCore:
//   "Transport"       REG_DWORD  the HRESULT of execute_function (default 0)
//   "FunctionResult"  REG_DWORD  the function result (default 0)
//   "Result"          REG_SZ     the result text; none: a null result
//   "Mode"            REG_DWORD  0: Result scrambled; 1: Result as it is;
//                                2: "ResultBytes" raw bytes 0x00, 0x01, ...;
//                                3: execute_function throws
//   "ResultBytes"     REG_DWORD  the byte count for mode 2
// The last request received is written back as "LastRequest" (unscrambled).
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_client/scramble.h"
#include "platform/class_factory.h"
#include "platform/core_interfaces.h"
#include "platform/registry.h"

namespace {

namespace registry = wq::platform::registry;
constexpr const char16_t* script_key = u"SOFTWARE\\Harlune\\Velloria\\ScriptedCore";

DWORD script_dword(const char16_t* name)
{
    DWORD value = 0;
    if (registry::read_dword(registry::root_key::local_machine, script_key, name, value) != ERROR_SUCCESS)
        value = 0;
    return value;
}

class scripted_core final : public YL_core_disp_i, public YL_core_service_disp_i {
 public:
    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_yl_core_disp)
            *out = static_cast<YL_core_disp_i*>(this);
        else if (iid == IID_yl_core_service_disp)
            *out = static_cast<YL_core_service_disp_i*>(this);
        else
            return E_NOINTERFACE;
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
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const GUID&, char16_t**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, const GUID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

    HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result) override
    {
        *result = nullptr;
        BSTR plain = nullptr;
        if (request && unscramble(std::u16string_view(request, SysStringLen(request)), &plain) == S_OK) {
            registry::write_string(registry::root_key::local_machine, script_key, u"LastRequest",
                                   std::u16string_view(plain, SysStringLen(plain)));
            SysFreeString(plain);
        }
        *function_result = static_cast<LONG>(script_dword(u"FunctionResult"));
        std::u16string text;
        const bool has_text = registry::read_string(registry::root_key::local_machine, script_key,
                                                    u"Result", text) == ERROR_SUCCESS;
        switch (script_dword(u"Mode")) {
        case 0:
            if (has_text) scramble(std::u16string_view(text), result);
            break;
        case 1:
            if (has_text) *result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            break;
        case 3:
            throw std::runtime_error("scripted failure");
        case 2: {
            std::vector<char> bytes(script_dword(u"ResultBytes"));
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
            *result = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
            break;
        }
        default:
            break;
        }
        return static_cast<HRESULT>(script_dword(u"Transport"));
    }

 private:
    ~scripted_core() = default;
    std::atomic<ULONG> references_{1};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid,
                                                                           const GUID& iid, void** out)
{
    return wq::platform::get_class_object(clsid, {CLSID_yl_core, CLSID_yl_core_service}, iid, out, [] {
        return static_cast<YL_core_disp_i*>(new (std::nothrow) scripted_core());
    });
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return S_FALSE;
}
