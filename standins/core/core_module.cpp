// The in-process variant of the core stand-in: a module whose
// DllGetClassObject serves both core classes with the answers of
// core_answers, reading its documents from the settings store. Registered as
// InprocServer32 of either class, it lets tests reach a core without a process.
#include <memory>

#include "platform/class_factory.h"
#include "standins/core/core_answers.h"

namespace {

using yl_core_standin::core_answers;
using yl_core_standin::core_object;

// Each object takes its sources from the settings store as they are when it is made.
IUnknown* make_core_object()
{
    return static_cast<YL_core_disp_i*>(
        new core_object(std::make_shared<core_answers>(yl_core_standin::sources_from_settings())));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid,
                                                                           const GUID& iid, void** out)
{
    return wq::platform::get_class_object(clsid, {CLSID_yl_core, CLSID_yl_core_service}, iid, out,
                                          make_core_object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return S_FALSE;
}
