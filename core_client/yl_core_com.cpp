// The core call channel: finding or creating the core object, the per-user
// guard against a second core process, execute_function with its error
// mapping, and the operations built on it.
#include "core_client/yl_core_com.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "foundation/trace.h"
#include "foundation/wq_sync.h"
#include "keystore/key_records.h"
#include "platform/com.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "xml/xml.h"

namespace {

// In-process server, in-process handler, local server and remote server.
constexpr DWORD class_context_any = 23;
constexpr const char16_t* ctor_name = u"YL_core_com::YL_core_com";
constexpr const char16_t* create_name = u"YL_core_com::create";

// The system's text for a code as an error object shows it: without the line
// end that the message table carries.
std::u16string error_message(HRESULT hr)
{
    const char16_t* found = wq::platform::system_message_text(static_cast<DWORD>(hr));
    std::u16string text = found ? found : u"";
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    if (text.empty()) {
        static const char16_t digits[] = u"0123456789ABCDEF";
        text = u"Unknown error 0x";
        for (int shift = 28; shift >= 0; shift -= 4)
            text.push_back(digits[(static_cast<uint32_t>(hr) >> shift) & 0xf]);
    }
    return text;
}

// CoCreateInstance for IUnknown, OleRun, QueryInterface for the wanted
// interface; *out is null unless every step succeeded.
template <class Interface>
HRESULT create_core_instance(const CLSID& clsid, const IID& iid, Interface** out)
{
    *out = nullptr;
    IUnknown* unknown = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, class_context_any, IID_IUnknown,
                                  reinterpret_cast<void**>(&unknown));
    if (SUCCEEDED(hr) && !unknown) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = OleRun(unknown);
    if (SUCCEEDED(hr)) hr = unknown->QueryInterface(iid, reinterpret_cast<void**>(out));
    if (unknown) unknown->Release();
    if (FAILED(hr) && *out) {
        (*out)->Release();
        *out = nullptr;
    }
    return hr;
}

// execute_function as a smart-pointer call makes it: a reference of its own
// for the call, every failure turned into a traced HRESULT.
template <class Interface>
HRESULT execute(Interface* core, const char16_t* function, const char16_t* pointer_name,
                const char16_t* request, BSTR* result, LONG* function_result)
{
    if (result) *result = nullptr;
    if (core) core->AddRef();
    BSTR request_text = request ? SysAllocString(request) : nullptr;
    HRESULT hr = S_OK;
    try {
        if (request && !request_text)
            hr = E_OUTOFMEMORY;
        else if (!core)
            hr = E_POINTER;
        else
            hr = core->execute_function(request_text, result, function_result);
        if (FAILED(hr)) {
            if (result && *result) {
                SysFreeString(*result);
                *result = nullptr;
            }
            const std::u16string message = error_message(hr);
            trace(function, u"%s: Caught _com_error exception, hr=%08X, ErrorMessage='%s'\n",
                  pointer_name, static_cast<uint32_t>(hr), message.c_str());
        }
    } catch (...) {
        trace(function, u"%s: Caught unknown exception\n", pointer_name);
        hr = E_UNEXPECTED;
    }
    SysFreeString(request_text);
    if (core) core->Release();
    return hr;
}

// Takes a mutex without waiting. A mutex whose holder died is ours after the
// wait even though the wait reports it abandoned, so it counts as taken.
bool try_take(WQ_mutex& mutex)
{
    bool timed_out = false;
    if (mutex.lock(0, &timed_out)) return true;
    return !timed_out && mutex.get_handle() != nullptr;
}

// The channel's named mutexes, opened once for the process and its user and
// kept open: a named object costs a file and a mapping to open, and every
// user-mode operation needs three. Holding a handle changes nothing for
// others, as on Windows: ownership belongs to the thread that waits, not to
// the handle, so a cached handle takes, releases and recurses as a new one.
// A process that moves to another platform root (a test's next sandbox)
// opens that root's mutexes.
std::shared_ptr<WQ_mutex> named_mutex(const char16_t* name)
{
    struct entry {
        std::u16string name;
        uint32_t uid;
        std::string objects;
        std::shared_ptr<WQ_mutex> mutex;
    };
    // Never destroyed: a channel may be used while the process exits.
    static std::mutex* lock = new std::mutex;
    static std::vector<entry>* opened = new std::vector<entry>;
    const uint32_t uid = wq::platform::current_uid();
    std::string objects = wq::platform::objects_folder();
    std::lock_guard<std::mutex> hold(*lock);
    for (const entry& e : *opened)
        if (e.uid == uid && e.name == name && e.objects == objects) return e.mutex;
    auto mutex = std::make_shared<WQ_mutex>(name, false, false);
    // One that could not be opened is not kept: the next operation tries again.
    if (mutex->get_handle()) opened->push_back(entry{name, uid, std::move(objects), mutex});
    return mutex;
}

// The creation lock as create hands it out: held on the cached mutex; the
// caller releases it and deletes the object, which leaves the handle open.
class held_mutex final : public WQ_mutex {
 public:
    explicit held_mutex(std::shared_ptr<WQ_mutex> shared) : shared_(std::move(shared))
    {
        bool timed_out = false;
        shared_->lock(INFINITE, &timed_out);
    }
    bool wait_any(HANDLE second, DWORD timeout, bool* timed_out) override
    {
        return shared_->wait_any(second, timeout, timed_out);
    }
    bool lock(DWORD timeout, bool* timed_out) override { return shared_->lock(timeout, timed_out); }
    bool unlock() override { return shared_->unlock(); }
    HANDLE get_handle() const override { return shared_->get_handle(); }
    const WQ_string& get_name() const override { return shared_->get_name(); }

 private:
    std::shared_ptr<WQ_mutex> shared_;
};

}  // namespace

struct YL_core_com::exchange {
    YL_core_disp_i* user = nullptr;
    YL_core_service_disp_i* service = nullptr;
    WQ_mutex* lock = nullptr;
    BSTR result = nullptr;
    LONG function_result = 0;

    exchange() = default;
    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;
    ~exchange()
    {
        SysFreeString(result);
        if (lock) {
            lock->unlock();
            delete lock;
        }
        if (user) user->Release();
        if (service) service->Release();
    }
};

YL_core_com::YL_core_com(DWORD mode) : mode_(mode)
{
    trace_function(ctor_name, 0, u"%s", mode_ == service ? u"service" : u"user-mode");
    const HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        trace(ctor_name, u"Error in CoInitialize:\n");
        trace_error(ctor_name, static_cast<DWORD>(hr));
        return;
    }
    initialised_ = true;
}

YL_core_com::~YL_core_com()
{
    trace_function(u"YL_core_com::~YL_core_com", 0, nullptr);
    if (initialised_) CoUninitialize();
}

bool YL_core_com::get_mutex_name_strings(WQ_string* with_elevation, WQ_string* without_elevation)
{
    const std::u16string sid = wq::platform::current_user_sid();
    if (sid.empty()) {
        trace(u"YL_core_com::get_mutex_name_strings", u"Unable to get sid\n");
        return false;
    }
    const std::u16string name = std::u16string(core_user_mutex_prefix) + sid;
    if (without_elevation) *without_elevation = WQ_string(name.c_str());
    if (with_elevation) {
        const std::u16string elevated = name + (wq::platform::is_elevated() ? u"1" : u"0");
        *with_elevation = WQ_string(elevated.c_str());
    }
    return true;
}

HRESULT YL_core_com::create(YL_core_disp_i** user, YL_core_service_disp_i** service_core,
                            WQ_mutex** lock)
{
    if (lock) *lock = nullptr;
    if (mode_ == service) {
        if (!service_core) return E_POINTER;
        if (*service_core) {
            (*service_core)->Release();
            *service_core = nullptr;
        }
        return create_core_instance(CLSID_yl_core_service, IID_yl_core_service_disp, service_core);
    }
    if (!user || !lock) return E_POINTER;

    WQ_string with_elevation, without_elevation;
    if (get_mutex_name_strings(&with_elevation, &without_elevation)) {
        const std::shared_ptr<WQ_mutex> same = named_mutex(with_elevation.get_text());
        if (try_take(*same)) {
            same->unlock();
            const std::shared_ptr<WQ_mutex> other = named_mutex(without_elevation.get_text());
            if (!try_take(*other)) {
                trace(create_name,
                      u"User already has GvdJpCore and YlCoreCom would try to create another "
                      u"one. FAILING YlCoreCom call!!\n");
                return CO_E_SERVER_EXEC_FAILURE;
            }
            trace(create_name, u"User has no GvdJpCore - allowing YlCoreCom to create one.\n");
            other->unlock();
        }
    }

    // Waits without limit while another user-mode call of the session holds it.
    auto creation_lock = std::make_unique<held_mutex>(named_mutex(core_creation_lock_name));
    if (*user) {
        (*user)->Release();
        *user = nullptr;
    }
    const HRESULT hr = create_core_instance(CLSID_yl_core, IID_yl_core_disp, user);
    if (hr != S_OK) {
        trace(create_name, u"Error in CreateInstance:\n");
        trace_error(create_name, static_cast<DWORD>(hr));
    }
    *lock = creation_lock.release();
    return hr;
}

HRESULT YL_core_com::call_core(YL_core_disp_i* core, const char16_t* request, BSTR* result,
                               LONG* function_result)
{
    return execute(core, u"call_core", u"YL_core_disp_iPtr", request, result, function_result);
}

HRESULT YL_core_com::call_core_srv(YL_core_service_disp_i* core, const char16_t* request,
                                   BSTR* result, LONG* function_result)
{
    return execute(core, u"call_core_srv", u"YL_core_service_disp_iPtr", request, result,
                   function_result);
}

HRESULT YL_core_com::run(YL_core_com_xml& request, exchange& answer)
{
    HRESULT hr = create(&answer.user, &answer.service, &answer.lock);
    if (FAILED(hr)) return hr;
    const char16_t* text = request.scrambled_text();
    if (!text) return E_OUTOFMEMORY;
    if (mode_ == service)
        return call_core_srv(answer.service, text, &answer.result, &answer.function_result);
    return call_core(answer.user, text, &answer.result, &answer.function_result);
}

HRESULT YL_core_com::fetch_policy(const char16_t* name, bool have_output, YL_core_com_xml& result)
{
    trace_function(u"YL_core_com::get_policy_value", 0, u"%s", name ? name : u"");
    if (!name || !have_output) return E_INVALIDARG;
    YL_core_com_xml request;
    request.set_function(u"get_policy");
    request.add_parameter_value(u"name", name);
    exchange answer;
    const HRESULT hr = run(request, answer);
    if (FAILED(hr)) return hr;
    if (answer.function_result < 0) return answer.function_result;
    return result.read_result(answer.result) ? S_OK : core_result_invalid;
}

HRESULT YL_core_com::get_policy_value(const char16_t* name, BOOL* value)
{
    YL_core_com_xml result;
    const HRESULT hr = fetch_policy(name, value != nullptr, result);
    if (hr != S_OK) return hr;
    BOOL found = 0;
    if (!result.get_result_bool(&found)) return core_result_invalid;
    trace(u"YL_core_com::get_policy_value", u"returned value: (BOOL)'%s'\n", found ? u"TRUE" : u"FALSE");
    *value = found;
    return S_OK;
}

HRESULT YL_core_com::get_policy_value(const char16_t* name, DWORD* value)
{
    YL_core_com_xml result;
    const HRESULT hr = fetch_policy(name, value != nullptr, result);
    if (hr != S_OK) return hr;
    DWORD found = 0;
    if (!result.get_result_dword(&found)) return core_result_invalid;
    trace(u"YL_core_com::get_policy_value", u"returned value: (DWORD)'0x%08x'\n", found);
    *value = found;
    return S_OK;
}

HRESULT YL_core_com::get_policy_value(const char16_t* name, char16_t** value)
{
    YL_core_com_xml result;
    const HRESULT hr = fetch_policy(name, value != nullptr, result);
    if (hr != S_OK) return hr;
    char16_t* found = nullptr;
    if (!result.get_result_string(&found)) return core_result_invalid;
    trace(u"YL_core_com::get_policy_value", u"returned value: (LPWSTR)'%s'\n", found);
    *value = found;
    return S_OK;
}

HRESULT YL_core_com::get_policies(char16_t** policies)
{
    constexpr const char16_t* function = u"YL_core_com::get_policies";
    trace_function(function, 0, nullptr);
    if (!policies) return E_INVALIDARG;
    YL_core_com_xml request;
    request.set_function(u"get_policies");
    exchange answer;
    const HRESULT hr = run(request, answer);
    if (FAILED(hr)) return hr;
    if (answer.function_result < 0) return answer.function_result;
    YL_core_com_xml result;
    const bool read = result.read_result(answer.result);
    WQ_xml_node* root = read ? result.document()->get_root() : nullptr;
    const char16_t* text = root && root->get_child(0, u"policies") ? result.document_text() : nullptr;
    if (!text) {
        trace(function, u"Function did not return viable results!\n");
        return core_result_invalid;
    }
    trace(function, u"Returned policies:\n%s\n", text);
    *policies = WQ_string(text).duplicate();
    return answer.function_result;
}

HRESULT YL_core_com::get_keys(YL_encryption_keys** keys)
{
    constexpr const char16_t* function = u"YL_core_com::get_keys";
    trace_function(function, 0, nullptr);
    if (!keys) return E_INVALIDARG;
    YL_core_com_xml request;
    request.set_function(u"get_keys");
    exchange answer;
    const HRESULT hr = run(request, answer);
    if (FAILED(hr)) return hr;
    if (answer.function_result < 0) return answer.function_result;
    YL_core_com_xml result;
    YL_encryption_keys* found = nullptr;
    if (!result.read_result(answer.result) || !result.get_result_keys(&found))
        return core_result_invalid;
    trace(function, u"Returned no of keys: %d\n", static_cast<int>(found->size()));
    *keys = found;
    return answer.function_result;
}

HRESULT YL_core_com::get_default_local_key(YL_key_id** id)
{
    constexpr const char16_t* function = u"YL_core_com::get_default_local_key";
    trace_function(function, 0, nullptr);
    if (!id) return E_INVALIDARG;
    YL_core_com_xml request;
    request.set_function(u"get_default_local_key");
    exchange answer;
    const HRESULT hr = run(request, answer);
    if (FAILED(hr)) return hr;
    // Only S_OK carries a key; S_FALSE means the user has no default local key.
    if (answer.function_result != S_OK) return answer.function_result;
    YL_core_com_xml result;
    YL_key_id* found = nullptr;
    if (!result.read_result(answer.result) || !result.get_result_key_id(&found))
        return core_result_invalid;
    *id = found;
    return S_OK;
}

HRESULT YL_core_com::get_random_number(BYTE* random)
{
    if (!random) return E_INVALIDARG;
    YL_core_com_xml request;
    request.set_function(u"get_random_number");
    exchange answer;
    const HRESULT hr = run(request, answer);
    if (FAILED(hr)) return hr;
    if (answer.function_result < 0) return answer.function_result;
    // The answer is raw bytes, not a document; a short one is refused whole.
    if (!answer.result || SysStringByteLen(answer.result) < core_random_bytes)
        return core_result_invalid;
    std::memcpy(random, answer.result, core_random_bytes);
    return S_OK;
}

HRESULT YL_core_com::reset_access_denied_cache(const char16_t* provider_id)
{
    trace_function(u"YL_core_com::reset_access_denied_cache", 0);
    YL_core_com_xml request;
    request.set_function(u"reset_access_denied_cache");
    request.add_parameter(u"provider_id", provider_id ? provider_id : u"");
    exchange answer;
    const HRESULT hr = run(request, answer);
    if (FAILED(hr)) return hr;
    return answer.function_result;
}
