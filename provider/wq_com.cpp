// The COM object base, the module's object count and the BSTR hand-out.
#include "provider/wq_com.h"

#include <limits>

#include "foundation/interface_names.h"
#include "foundation/trace.h"

namespace {

// Counts objects from constructor to destructor, whatever their reference counts; DllCanUnloadNow
// answers S_OK only at zero.
std::atomic<LONG> living_objects{0};

// These operations are called across the COM boundary, where nothing may
// escape: a trace line that cannot be written for want of memory is dropped.
template <typename Write>
void trace_quietly(Write&& write) noexcept
{
    try {
        write();
    } catch (...) {
    }
}

}  // namespace

WQ_com::WQ_com()
{
    // Tracing may throw here, and it comes before the count is raised: a failed construction runs
    // no destructor, so the count stays right.
    trace_function(u"WQ_com::WQ_com", 0);
    living_objects.fetch_add(1);
}

WQ_com::~WQ_com()
{
    trace_quietly([] { trace_function(u"WQ_com::~WQ_com", 0); });
    living_objects.fetch_sub(1);
}

HRESULT WQ_com::QueryInterface(const GUID& iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    trace_quietly([&] { trace_query_interface(u"WQ_com::QueryInterface", 0, iid); });
    if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    // This reference is the caller's. DllGetClassObject releases its own right after the query,
    // and this one then keeps the object alive.
    AddRef();
    return S_OK;
}

ULONG WQ_com::AddRef()
{
    ULONG count = references_.fetch_add(1) + 1;
    trace_quietly([&] { trace_addref(u"WQ_com::AddRef", this, count); });
    return count;
}

ULONG WQ_com::Release()
{
    ULONG count = references_.fetch_sub(1) - 1;
    trace_quietly([&] { trace_release(u"WQ_com::Release", this, count); });
    // The local copy decides, so only the call that took the count from 1 to 0 deletes; it is also
    // what can still be returned once the object is gone.
    if (count == 0) delete this;
    return count;
}

HRESULT WQ_com::CreateInstance(IUnknown* outer, const GUID& iid, void** out)
{
    trace_quietly([&] { trace_query_interface(u"WQ_com::CreateInstance", 0, iid); });
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Creates nothing: the object acts as its own class object and hands out a further reference
    // to itself.
    return QueryInterface(iid, out);
}

HRESULT WQ_com::LockServer(BOOL)
{
    trace_quietly([] { trace_function(u"WQ_com::LockServer", 0); });
    return E_NOTIMPL;
}

LONG WQ_com::object_count() { return living_objects.load(); }

void register_interface_name(const GUID& id, const char16_t* name) { WQ_interface_names().add(id, name); }

HRESULT return_bstr(const char16_t* text, BSTR* out, HRESULT on_failure)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // Null text is a success with a null result; on_failure is kept for text that is too long or
    // cannot be allocated.
    if (!text) return S_OK;
    return return_bstr(std::u16string_view(text), out, on_failure);
}

HRESULT return_bstr(std::u16string_view text, BSTR* out, HRESULT on_failure)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // Without this test the cast would cut the length: with a 32-bit UINT, 4294967296 characters
    // would become 0 and give an empty string with S_OK.
    if (text.size() > std::numeric_limits<UINT>::max()) return on_failure;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : on_failure;
}
