// The provider object: its interfaces, start, notify and the delivery of keys
// from the user's key stores. The enforcer thread is in policy_enforcer.cpp.
#include "provider/yl_local_provider_implementation.h"

#include <memory>

#include "core_client/yl_core_com.h"
#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "foundation/wq_path.h"
#include "keycache/key_cache.h"
#include "keystore/key_store.h"
#include "management/yl_local_provider_com.h"
#include "provider/provider_documents.h"
#include "vault/driver_com.h"
#include "xml/xml.h"

namespace docs = YL_provider_documents;

namespace {

// Answers the core's requests for keys with information documents, built from the key cache or
// straight from the key stores. A start for a user creates the cache, applies the allow policy,
// announces keys through notify and launches the enforcer thread, in that order. notify reads the
// cache, while get_information goes through deliver, which parses the request, finds the stores
// holding the wanted ids and opens those with their secrets. Both consult the process-wide allow
// state before any key goes out. Their bodies run in com_guard, so helpers may throw.
struct doc_releaser {
    void operator()(WQ_xml_doc* doc) const
    {
        // unique_ptr skips its deleter for null, so this test matters only when the functor is
        // called directly.
        if (doc) doc->release();
    }
};
using doc_ptr = std::unique_ptr<WQ_xml_doc, doc_releaser>;

// Gives up the holder's one reference instead of deleting, so the object's own count decides when
// it dies.
struct com_releaser {
    void operator()(YL_local_provider_com* object) const
    {
        if (object) object->Release();
    }
};
using management_ptr = std::unique_ptr<YL_local_provider_com, com_releaser>;

// Brackets a unit of work with activity_begin and activity_end.
class activity {
 public:
    activity() { activity_begin(); }
    // Runs on early returns and exceptions too, which keeps begin and end paired.
    ~activity() { activity_end(); }
    // A copy would end the same activity twice.
    activity(const activity&) = delete;
    activity& operator=(const activity&) = delete;
};

// A null BSTR is a legal empty string in COM, so null inputs are mapped here before they reach
// code that reads text.
const char16_t* text_or_empty(const char16_t* text) { return text ? text : u""; }

// The key-store files of the drives that hold one, each once (paths compare
// without case): a removable profile drive is listed twice by keystore_drives.
WQ_paths store_paths(YL_local_provider_com& management)
{
    WQ_paths paths;
    // Starts null so that the SysFreeString at the end is valid on a failed call as well; freeing
    // null does nothing.
    BSTR drives = nullptr;
    if (management.keystore_drives(1, -1, &drives) == 0 && drives) {
        const WQ_paths list(drives, SysStringLen(drives));
        for (const WQ_path& drive : list) {
            BSTR path = nullptr;
            BSTR drive_text = SysAllocString(drive.get_text());
            // The BSTRs here have no owner object, so drives is freed by hand before the throw.
            // The com_guard in get_information turns the exception into E_OUTOFMEMORY.
            if (!drive_text) {
                SysFreeString(drives);
                throw std::bad_alloc();
            }
            // Two drive entries that resolve to the same store file give one path: the second
            // fails the contains test and is just freed below.
            if (management.keystore_path(drive_text, &path) == 0 && path && !paths.contains(path))
                paths.add(WQ_string(static_cast<const char16_t*>(path)));
            SysFreeString(path);
            SysFreeString(drive_text);
        }
    }
    SysFreeString(drives);
    return paths;
}

// Opens the store at path with a fresh opener and appends its keys: with
// their secrets (may ask for the password) or public only. A store that does
// not open contributes nothing.
void append_store_keys(const char16_t* context, const WQ_path& path, bool with_secrets, YL_encryption_keys& out)
{
    // Declared before store, so the opener is destroyed after the store it opened.
    YL_key_store opener(context);
    std::unique_ptr<YL_key_store> store(opener.open_store(path));
    if (!store) return;
    YL_encryption_keys keys;
    if (with_secrets)
        store->get_keys(keys);
    else
        store->get_public_keys(keys);
    // Adds to out without clearing it, so a caller can gather several stores into one list.
    for (const YL_encryption_key& key : keys) out.add(key);
}

// A key that cannot supply an id matches nothing; it is not treated as an error.
bool same_guid(const YL_encryption_key& key, const YL_key_id& id)
{
    const YL_key_id* key_id = nullptr;
    return key.get_key_id(&key_id) && key_id && key_id->same_guid(id);
}

}  // namespace

// stop_ and finished_ get no name and serve this object alone. policy_ is created under
// YL_policy_event_name, so it can be reached by name from elsewhere.
YL_local_provider_implementation::YL_local_provider_implementation()
    : stop_(nullptr, false, true), finished_(nullptr, false, true), policy_(YL_policy_event_name, true, false)
{
    trace_function(u"YL_local_provider_implementation::YL_local_provider_implementation", 0);
}

YL_local_provider_implementation::~YL_local_provider_implementation()
{
    // Destructors are noexcept, so an exception escaping the trace would end the process.
    try {
        trace_function(u"YL_local_provider_implementation::~YL_local_provider_implementation", 0);
    } catch (...) {
    }
    delete key_cache_.exchange(nullptr);
    stop_.set();
    // No thread exists after a system-context start or a failed launch. Waiting on finished_ would
    // then block forever.
    if (thread_.joinable()) {
        finished_.wait(INFINITE);
        // The thread's last steps after the finished event run module code
        // still; joining keeps the module loaded until they are done.
        thread_.join();
    }
    // Comes after the join, when the enforcer thread can no longer touch the lock.
    delete enforcer_lock_.exchange(nullptr);
}

HRESULT YL_local_provider_implementation::QueryInterface(const GUID& iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    return com_guard([&] {
        trace_query_interface(u"YL_local_provider_implementation::QueryInterface", 0, iid);
        // The base has already counted the reference it hands out, so this path returns without
        // the AddRef below.
        if (WQ_com::QueryInterface(iid, out) == S_OK) return S_OK;
        // Each interface is a separate base subobject, so the cast picks the pointer whose vtable
        // matches iid.
        if (iid == IID_yl_provider)
            *out = static_cast<YL_provider_i*>(this);
        else if (iid == IID_yl_policy_enforcer)
            *out = static_cast<YL_policy_enforcer_i*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    });
}

// The interface bases each bring their own AddRef and Release slots. Routing them all to the
// WQ_com count lets a reference taken through one interface be released through another.
ULONG YL_local_provider_implementation::AddRef() { return WQ_com::AddRef(); }

ULONG YL_local_provider_implementation::Release() { return WQ_com::Release(); }

HRESULT YL_local_provider_implementation::reserved() { return S_FALSE; }

HRESULT YL_local_provider_implementation::start(BSTR context, BSTR* configuration, BSTR* information)
{
    // Outputs are cleared before any check, so a failing call leaves no stale pointers.
    // information is optional, configuration is not.
    if (configuration) *configuration = nullptr;
    if (information) *information = nullptr;
    if (!configuration) return E_POINTER;
    return com_guard([&] {
        const char16_t* fn = u"YL_local_provider_implementation::start";
        trace_function(fn, 0);
        const bool is_system = docs::system_context(context);
        *configuration = docs::get_configuration_document(is_system);
        // The system context gets its configuration and a document without keys; no cache or
        // thread is created for it.
        if (is_system) {
            if (information) *information = docs::get_information_document(nullptr);
        } else {
            activity unit;
            // Held through notify and the thread launch. notify must not take this lock itself,
            // since std::mutex is not recursive.
            std::lock_guard<std::mutex> hold(start_lock_);
            // A second start keeps the cache and the thread it started: a
            // replaced thread would never be waited for.
            if (!key_cache_.load()) key_cache_.store(new YL_key_cache);
            // The allow state is known before the first announcement: a
            // process whose enforcer has not read the policy yet would
            // otherwise ask the core to remove keys that are allowed.
            {
                // The inner scope destroys the core client before notify runs.
                YL_core_com core(YL_core_com::user_mode);
                apply_allow_policy(core);
            }
            // The result is ignored: a failed announcement leaves information null but does not
            // fail start.
            notify(context, nullptr, information);
            if (!thread_.joinable()) {
                try {
                    // The thread gets a plain this with no reference taken here, which is why the
                    // destructor has to wait for it.
                    thread_ = std::thread(enforcer_routine, this);
                } catch (const std::system_error&) {
                    // A failed launch does not fail start. thread_ stays unjoinable, so a later
                    // start tries again with the same cache.
                    trace(fn, u"Unable to start the enforcer thread!\n");
                }
            } else {
                trace(fn, u"Already started; the running cache and enforcer thread stay.\n");
            }
        }
        return *configuration ? S_OK : E_OUTOFMEMORY;
    });
}

void YL_local_provider_implementation::get_keys_in_constraints(const char16_t* request, std::vector<YL_key_id>& ids,
                                                               bool& all_keys)
{
    const char16_t* fn = u"YL_local_provider_implementation::get_keys_in_constraints";
    // Reset first, so a malformed request ends as "no ids, not all", which deliver answers with
    // the keep document.
    all_keys = false;
    ids.clear();
    doc_ptr doc(create_xml_doc());
    if (!doc || !doc->load_string(request)) {
        trace(fn, u"Malformed XML document!\n");
        return;
    }
    WQ_xml_node* keys = doc->get_root()->find_path(u"constraints/keys");
    if (!keys) {
        trace(fn, u"Unable to find keys node.\n");
        return;
    }
    // An empty keys element means all keys. One with two key children gives two ids and false; one
    // holding only other elements gives no ids and false.
    all_keys = !keys->has_children();
    for (int i = 0;; ++i) {
        WQ_xml_node* key = keys->get_child(i, u"key");
        if (!key) break;
        YL_key_id id;
        const WQ_guid guid(text_or_empty(key->get_attribute_value(u"id")));
        id.set_guid(guid);
        const char16_t* key_context = key->get_attribute_value(u"key_context");
        // An absent or empty key_context leaves the id's context unset.
        if (key_context && *key_context) id.set_key_context(key_context);
        ids.push_back(id);
        trace(fn, u"Requesting key with id: '%s'\n", guid.get_text());
    }
}

HRESULT YL_local_provider_implementation::get_information(BSTR request, BSTR context, BSTR* information)
{
    if (!information) return E_POINTER;
    *information = nullptr;
    return com_guard([&] {
        trace_function(u"YL_local_provider_implementation::get_information", 0, u"%s", text_or_empty(request));
        activity unit;
        return deliver(request, context, information);
    });
}

// S_OK means that every requested key was delivered or that none was named; S_FALSE can still come
// with a document holding part of the keys.
HRESULT YL_local_provider_implementation::deliver(BSTR request, BSTR context, BSTR* information)
{
    const char16_t* fn = u"YL_local_provider_implementation::get_information";
    // These requests return with *information still null, unlike the later refusals, which hand
    // out a document without keys.
    if (docs::is_function_document(context, u"simple_notify") || docs::is_function_document(request, u"get_dc_response"))
        return S_FALSE;

    management_ptr management(new YL_local_provider_com(text_or_empty(context)));
    if (!get_allow_local_keys()) {
        trace(fn, u"Local keys not allowed, returning empty with fail!\n");
        management.reset();
        *information = docs::get_information_document(nullptr);
        return S_FALSE;
    }

    std::vector<YL_key_id> requested;
    bool all_keys = false;
    get_keys_in_constraints(request, requested, all_keys);
    if (!all_keys && requested.empty()) {
        doc_ptr keep(docs::make_keep_document());
        *information = docs::get_information_document(keep ? keep->get_root() : nullptr);
        return S_OK;
    }
    // Tested after the empty request, so a system caller that names no key still gets the keep
    // document.
    if (docs::system_context(context)) {
        management.reset();
        *information = docs::get_information_document(nullptr);
        return S_FALSE;
    }

    const WQ_paths paths = store_paths(*management);
    // The paths are held in their own list, so the management object can go before any store is
    // opened.
    management.reset();
    if (paths.empty()) {
        *information = docs::get_information_document(nullptr);
        return S_FALSE;
    }

    // The stores to unlock, each once however many requested ids it holds.
    WQ_paths unlock;
    if (all_keys) {
        unlock = paths;
    } else {
        // A working copy: ids are struck off as they are found, while requested stays whole for
        // the delivery check below.
        std::vector<YL_key_id> pending = requested;
        for (const WQ_path& path : paths) {
            YL_encryption_keys listed;
            // Lists public keys only, so finding the right store does not ask for a password.
            append_store_keys(context, path, false, listed);
            for (const YL_encryption_key& key : listed) {
                if (pending.empty()) break;
                for (size_t i = 0; i < pending.size();) {
                    if (!same_guid(key, pending[i])) {
                        ++i;
                        continue;
                    }
                    if (!unlock.contains(path.get_text())) unlock.add(path);
                    // Scanning goes on after a match, so an id requested twice is struck off twice
                    // by one key. An id found here is no longer sought in later stores, so the
                    // first store listing it is the one unlocked.
                    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                    i = 0;
                }
            }
        }
    }

    YL_encryption_keys answer;
    for (const WQ_path& path : unlock) append_store_keys(context, path, true, answer);
    // A requested id counts as delivered only when its key came with its
    // secret: a store whose unlock failed or was cancelled delivers nothing.
    bool every_one = true;
    // With two ids requested and only the first in answer, every_one becomes false and the result
    // is S_FALSE, though the document still carries the first key.
    for (const YL_key_id& id : requested) {
        bool found = false;
        for (const YL_encryption_key& key : answer) found = found || same_guid(key, id);
        every_one = every_one && found;
    }
    // Must follow the check above: these keys come without secrets and would otherwise count as
    // delivered.
    for (const WQ_path& path : paths)
        if (!unlock.contains(path.get_text())) append_store_keys(context, path, false, answer);

    doc_ptr keys_doc(create_xml_doc());
    if (!keys_doc || !keys_doc->create_new()) {
        trace(fn, u"Failed to create keys XML document\n");
        return S_FALSE;
    }
    answer.to_xml(keys_doc->get_root(), true);
    *information = docs::get_information_document(keys_doc->get_root());
    // Reads as (all_keys || every_one). When all keys were asked for, a store that stayed locked
    // does not change S_OK.
    return all_keys || every_one ? S_OK : S_FALSE;
}

HRESULT YL_local_provider_implementation::notify(BSTR context, void*, BSTR* information)
{
    if (information) *information = nullptr;
    return com_guard([&] {
        const char16_t* fn = u"YL_local_provider_implementation::notify";
        trace_function(fn, 0);
        if (docs::system_context(context)) return S_FALSE;
        activity unit;
        YL_encryption_keys keys;
        // Null until a user start has run; a caller arriving earlier gets a cache that lives for
        // this call.
        if (YL_key_cache* cache = key_cache_.load()) {
            cache->get_available_keys(keys);
        } else {
            trace(fn, u"Invoked via COM - Delivering keys from a temporary cache.\n");
            YL_key_cache temporary;
            temporary.get_available_keys(keys);
        }
        doc_ptr doc(create_xml_doc());
        if (!doc || !doc->create_new()) {
            trace(fn, u"Failed to create XML document\n");
            return S_FALSE;
        }
        if (get_allow_local_keys()) {
            keys.to_xml(doc->get_root(), false);
        } else {
            // With local keys disallowed, the answer is an empty keys element marked
            // previous="remove", which asks the core to drop keys announced before.
            WQ_xml_node* removed = doc->get_root()->add_child(u"keys");
            removed->set_attribute(u"previous", u"remove");
        }
        // Built even when the caller passed no information pointer, then freed at once.
        BSTR answer = docs::get_information_document(doc->get_root());
        if (information)
            *information = answer;
        else
            SysFreeString(answer);
        return S_OK;
    });
}
