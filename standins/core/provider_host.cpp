// The provider host of yl-core: the host thread that owns the provider's
// start, notify and policy_arrived, and the control object's requests.
#include "standins/core/provider_host.h"

#include <vector>

#include "core_client/yl_core_com.h"
#include "foundation/wq_guid.h"
#include "keystore/key_records.h"
#include "platform/bstr_holder.h"
#include "platform/com.h"
#include "platform/com_server.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "provider/provider_ids.h"
#include "xml/xml.h"

namespace yl_core_standin {

using wq::platform::bstr_holder;
using wq::platform::to_utf8;

namespace {

// Owns one XML document for a scope and releases it on every way out, early returns and exceptions
// included. Copying is deleted because two holders would release the same document twice. Nodes
// taken from value are to be used only while the holder lives.
struct doc_holder {
    doc_holder() : value(create_xml_doc()) {}
    ~doc_holder() { value->release(); }
    doc_holder(const doc_holder&) = delete;
    doc_holder& operator=(const doc_holder&) = delete;
    WQ_xml_doc* value;
};

// The text belongs to the document and has to go back through free_string, so it is copied first.
// A null text becomes an empty string.
std::u16string serialised(WQ_xml_doc* doc)
{
    char16_t* text = doc->to_string();
    std::u16string out = text ? text : u"";
    doc->free_string(text);
    return out;
}

// Passes the length explicitly instead of relying on a terminator. The caller owns the result; the
// callers here put it straight into a bstr_holder.
BSTR new_bstr(const std::u16string& text)
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// The folder part of a logical path ("" for none).
std::u16string folder_of(const std::u16string& path)
{
    // The trailing backslash is kept: "a\b\c.xml" gives "a\b\". A path without a backslash gives
    // "", which host_thread takes as nothing to watch.
    const size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

// The document's text as loaded from the file ("" when it does not load).
std::u16string file_text(const std::u16string& path)
{
    // The file goes through the parser, so one that is missing and one that does not parse look
    // the same to the comparison in host_thread.
    doc_holder doc;
    if (path.empty() || !doc.value->load_file(path.c_str())) return u"";
    return serialised(doc.value);
}

// The key elements of an information document: id, name, secret present.
struct key_line {
    // The strings are copies, so the lines stay valid after the parsed document is released.
    std::string id, name;
    bool secret = false;
};
// Null text, text that does not parse and a document without information/keys all give an empty
// list. remove is set to false before any of these returns, so the caller can read it whatever
// happens.
std::vector<key_line> key_lines(const char16_t* information, bool* remove = nullptr)
{
    std::vector<key_line> lines;
    doc_holder doc;
    if (remove) *remove = false;
    if (!information || !doc.value->load_string(information)) return lines;
    WQ_xml_node* keys = doc.value->get_root()->find_path(u"information/keys");
    if (!keys) return lines;
    if (remove) *remove = std::u16string_view(keys->get_attribute_value(u"previous")) == u"remove";
    for (int i = 0; WQ_xml_node* key = keys->get_child(i, u"key"); ++i) {
        WQ_xml_node* name = key->get_child(0, u"name");
        lines.push_back({to_utf8(key->get_attribute_value(u"id")), name && name->get_text() ? to_utf8(name->get_text()) : "",
                         key->get_child(0, u"secret") != nullptr});
    }
    return lines;
}

// The control object: execute_function on the host's socket.
class control_object final : public YL_core_disp_i {
 public:
    // Holds a plain reference without sharing ownership, so the host has to outlive each control
    // object made from it.
    explicit control_object(provider_host& host) : host_(host) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        // The one object answers for IUnknown, IDispatch and the core interface. out is already
        // null here, so a refused interface leaves no stale pointer with the caller.
        if (!(iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_yl_core_disp)) return E_NOINTERFACE;
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override
    {
        // The count is kept in a local because the member no longer exists after delete this.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    // The type information and late-binding methods are refused; clients have to call
    // execute_function through the interface itself.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const GUID&, char16_t**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, const GUID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result) override
    {
        // Runs on the thread that made the call, not on the host thread, which is why handle sets
        // up COM for itself and locks the shared members.
        return host_.handle(request, result, function_result);
    }

 private:
    // Private, so the object can only be ended through Release and cannot be placed on the stack.
    ~control_object() = default;
    provider_host& host_;
    // Starts at one for the creator, so make_control_object can return the new object without
    // another AddRef.
    std::atomic<ULONG> references_{1};
};

// Initialises COM for the calling thread for one scope.
class com_scope {
 public:
    // CoUninitialize must balance each successful CoInitialize. That includes S_FALSE, returned
    // when the thread was already initialised, which SUCCEEDED accepts; after a failure there is
    // nothing to undo.
    com_scope() : ok_(SUCCEEDED(CoInitialize(nullptr))) {}
    ~com_scope()
    {
        if (ok_) CoUninitialize();
    }
    com_scope(const com_scope&) = delete;
    com_scope& operator=(const com_scope&) = delete;

 private:
    bool ok_;
};

// The terminal a client named as the terminal of the prompts, for one
// request: only a terminal of the calling user (the peer the server checked).
class prompt_terminal_scope {
 public:
    prompt_terminal_scope(const std::u16string& terminal, const provider_host::log_function& log)
    {
        // Without a named terminal set_ stays false, so neither the constructor nor the destructor
        // touches the prompt terminal.
        if (terminal.empty()) return;
        uint32_t uid = 0;
        // The user comes from the call being served, not from the request's text, so a client
        // cannot state whose terminal it names.
        if (!wq::platform::current_caller_uid(uid)) {
            log("request: the client's terminal is refused (no calling user)");
            return;
        }
        set_ = wq::platform::set_ui_terminal(to_utf8(terminal), uid);
        // A refused name is not echoed: it is the client's text, not a path of ours.
        log(set_ ? "request: prompts on the client's terminal " + to_utf8(terminal)
                 : "request: the client's terminal is refused, not a terminal of user " + std::to_string(uid) +
                       " (error " + std::to_string(wq::platform::get_last_error()) + ")");
    }
    ~prompt_terminal_scope()
    {
        // Cleared only when this scope set it, so that a refused name leaves the prompt setting
        // alone.
        if (set_) wq::platform::clear_ui_terminal();
    }
    prompt_terminal_scope(const prompt_terminal_scope&) = delete;
    prompt_terminal_scope& operator=(const prompt_terminal_scope&) = delete;

 private:
    bool set_ = false;
};

}  // namespace

// One parsed request. node points into doc, so it is valid only as long as this struct. It stands
// outside the unnamed namespace because the header declares it for set_default_local_key.
struct host_request {
    doc_holder doc;
    WQ_xml_node* node = nullptr;
    std::u16string function;
};

provider_host::provider_host(std::u16string policies_file, std::u16string keys_file, log_function log)
    : policies_file_(std::move(policies_file)),
      keys_file_(std::move(keys_file)),
      log_(std::move(log)),
      stop_(nullptr, false, true),
      work_(nullptr, false, false),
      ready_(nullptr, false, true)
{
}

provider_host::~provider_host()
{
    // The stop event has to be set before the join, or the host thread would wait forever.
    // joinable is false when start was never called; joining is needed because destroying a
    // running std::thread ends the process.
    stop_.set();
    if (thread_.joinable()) thread_.join();
}

IUnknown* provider_host::make_control_object() { return new control_object(*this); }

bool provider_host::start()
{
    thread_ = std::thread(&provider_host::host_thread, this);
    // Blocks until the host thread has either given up on loading the provider or seen its start
    // return. A provider whose start fails also gives false, but its thread then keeps running
    // until the destructor stops it.
    ready_.wait(INFINITE);
    return started_.load();
}

void provider_host::keys_changed()
{
    // The flag is set before the event, so the woken thread is sure to find it. Several calls
    // before the thread gets round to it merge into one notify.
    keys_changed_.store(true);
    work_.set();
}

std::u16string provider_host::user_context()
{
    // Asks the core anew on each call, so every start, notify and request carries the policies of
    // that moment. It touches no member, so the host thread and request threads can run it at once
    // without a lock.
    YL_core_com core(YL_core_com::user_mode);
    char16_t* policies = nullptr;
    doc_holder context;
    context.value->create_new();
    WQ_xml_node* root = context.value->get_root()->add_child(u"context");
    // Policies that cannot be fetched or parsed are no error: the result is then a context element
    // with nothing in it.
    if (core.get_policies(&policies) >= 0 && policies) {
        doc_holder source;
        if (source.value->load_string(policies)) root->copy_children(source.value->get_root(), root, u"policies");
    }
    delete[] policies;
    return serialised(context.value);
}

void provider_host::log_information(const std::string& what, const char16_t* information)
{
    bool remove = false;
    const std::vector<key_line> keys = key_lines(information, &remove);
    std::string line = what + ": ";
    if (remove) line += "local keys not allowed (previous=remove)";
    else if (keys.empty()) line += "no keys";
    // Keys are joined with commas, and a name appears in quotes only when there is one: A named x
    // and B without a name, for "notify", give: notify: A "x", B.
    for (size_t i = 0; i < keys.size(); ++i)
        line += (i ? ", " : "") + keys[i].id + (keys[i].name.empty() ? "" : " \"" + keys[i].name + "\"");
    log_(line);
}

void provider_host::host_thread()
{
    // Declared first so that it is destroyed last: the interfaces and strings below must be gone
    // before COM is closed for this thread.
    com_scope com;
    YL_provider_i* provider = nullptr;
    const HRESULT created = CoCreateInstance(CLSID_yl_local_provider, nullptr, CLSCTX_INPROC_SERVER, IID_yl_provider,
                                             reinterpret_cast<void**>(&provider));
    if (FAILED(created) || !provider) {
        log_("provider: cannot be loaded (CoCreateInstance " + std::to_string(static_cast<uint32_t>(created)) + ")");
        // start is waiting on this event, so the failure path must set it too. started_ is still
        // false, and that is what start returns.
        ready_.set();
        return;
    }
    // The enforcer interface is optional. The query's result is not checked; each later use tests
    // the pointer instead.
    YL_policy_enforcer_i* enforcer = nullptr;
    provider->QueryInterface(IID_yl_policy_enforcer, reinterpret_cast<void**>(&enforcer));

    const std::u16string context = user_context();
    bstr_holder context_text(new_bstr(context)), configuration, information;
    const HRESULT started = provider->start(context_text.get(), configuration.receive(), information.receive());
    log_("provider: started (" + std::to_string(started) + ")");
    log_information("start announced", information.get());
    {
        // Published only after start has returned, so a request never reaches a provider that is
        // still starting. Until then requests are answered E_UNEXPECTED.
        std::lock_guard<std::mutex> hold(provider_lock_);
        provider_ = provider;
    }
    // Stored before ready_ is set, because start reads it as soon as the wait ends.
    started_.store(SUCCEEDED(started));
    ready_.set();

    // The policies document is watched through its folder: a new file put in
    // its place (written aside and renamed, as editors and tools do).
    const std::u16string folder = folder_of(policies_file_);
    // Without a folder, or when the watch cannot be set up, change is INVALID_HANDLE_VALUE and the
    // loop waits on the two events alone. Policy changes then arrive only through a policy_arrived
    // request.
    HANDLE change = folder.empty() ? INVALID_HANDLE_VALUE
                                   : FindFirstChangeNotificationW(folder.c_str(), 0, FILE_NOTIFY_CHANGE_FILE_NAME);
    // Read after the watch has begun: a file replaced in between is either already in this text or
    // signals the watch. The other order could miss it.
    std::u16string policies = file_text(policies_file_);
    for (;;) {
        // The order matters. When several handles are signalled the wait reports the lowest index,
        // so a stop goes ahead of pending work.
        HANDLE waits[3] = {stop_.get_handle(), work_.get_handle(), change};
        const DWORD count = change == INVALID_HANDLE_VALUE ? 2 : 3;
        const DWORD result = WaitForMultipleObjects(count, waits, 0, INFINITE);
        // Index 0 is the stop event; a failed wait leaves the loop the same way instead of
        // spinning.
        if (result != WAIT_OBJECT_0 + 1 && result != WAIT_OBJECT_0 + 2) break;
        if (result == WAIT_OBJECT_0 + 2) {
            // Re-armed before the file is read, so a replacement made during the read signals
            // again.
            FindNextChangeNotification(change);
            std::u16string now = file_text(policies_file_);
            // The watch fires for any file name change in the folder. Comparing the text keeps
            // policy_arrived for real changes to this document.
            if (now != policies) {
                policies = std::move(now);
                log_("policies changed: policy_arrived");
                if (enforcer) enforcer->policy_arrived();
            }
        }
        // Checked after each wake, whichever handle caused it. The flag is cleared before the
        // context is built, so a change reported during notify leads to another round.
        if (keys_changed_.exchange(false)) {
            bstr_holder fresh(new_bstr(user_context())), answer;
            provider->notify(fresh.get(), nullptr, answer.receive());
            log_information("notify", answer.get());
        }
    }
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
    {
        // Withdrawn under the lock before the release below, so no new request can pick the
        // pointer up. A get_information already under way holds its own reference and keeps the
        // provider alive.
        std::lock_guard<std::mutex> hold(provider_lock_);
        provider_ = nullptr;
    }
    if (enforcer) enforcer->Release();
    provider->Release();
    log_("provider: released");
}

HRESULT provider_host::handle(BSTR request, BSTR* result, LONG* function_result)
{
    // Only null output pointers fail the call itself. Everything else returns S_OK and reports
    // through function_result, which is preset to an error so that an unreadable request needs no
    // further handling.
    if (!result || !function_result) return E_POINTER;
    *result = nullptr;
    *function_result = static_cast<LONG>(0x8007000D);
    // Running out of memory is turned into a result code here, because a C++ exception must not
    // cross the interface.
    try {
        host_request parsed;
        if (!request || !parsed.doc.value->load_string(request)) return S_OK;
        parsed.node = parsed.doc.value->get_root()->get_child(0, u"host_request");
        if (!parsed.node) return S_OK;
        parsed.function = parsed.node->get_attribute_value(u"function");
        // The request runs on the caller's thread, which may not have COM initialised;
        // user_context and the provider are used from it.
        com_scope com;
        if (parsed.function == u"get_information") {
            // The provider gets a new document with just the constraints. The function name and
            // the terminal are meant for the host and are not passed on.
            doc_holder provider_request;
            provider_request.value->create_new();
            WQ_xml_node* root = provider_request.value->get_root();
            root->copy_children(parsed.node, root, u"constraints");
            *function_result = get_information(serialised(provider_request.value).c_str(),
                                               parsed.node->get_attribute_value(u"terminal"), result);
        } else if (parsed.function == u"set_default_local_key") {
            *function_result = set_default_local_key(parsed);
        } else if (parsed.function == u"policy_arrived") {
            // The lock is held across the enforcer call, so the host thread cannot withdraw the
            // provider meanwhile. Other users of the lock wait until policy_arrived returns.
            std::lock_guard<std::mutex> hold(provider_lock_);
            YL_policy_enforcer_i* enforcer = nullptr;
            *function_result = provider_ ? provider_->QueryInterface(IID_yl_policy_enforcer, reinterpret_cast<void**>(&enforcer))
                                         : E_UNEXPECTED;
            if (enforcer) {
                *function_result = enforcer->policy_arrived();
                enforcer->Release();
            }
        } else {
            *function_result = E_NOTIMPL;
        }
    } catch (const std::bad_alloc&) {
        *function_result = E_OUTOFMEMORY;
    }
    return S_OK;
}

LONG provider_host::get_information(const char16_t* request, const std::u16string& terminal, BSTR* result)
{
    YL_provider_i* provider = nullptr;
    {
        // The lock covers only the taking of a reference. The call below may wait for a password,
        // and holding the lock that long would block the host thread and other requests.
        std::lock_guard<std::mutex> hold(provider_lock_);
        provider = provider_;
        if (provider) provider->AddRef();
    }
    if (!provider) return E_UNEXPECTED;
    const std::u16string context = user_context();
    bstr_holder request_text(new_bstr(request)), context_text(new_bstr(context)), information;
    HRESULT answered = S_OK;
    {
        // The scope spans just the provider call, so the client's terminal is given up as soon as
        // the provider has answered.
        prompt_terminal_scope prompts(terminal, log_);
        answered = provider->get_information(request_text.get(), context_text.get(), information.receive());
    }
    provider->Release();
    const std::vector<key_line> keys = key_lines(information.get());
    size_t with_secret = 0;
    // Each flag adds 0 or 1: three keys, two of them with a secret, are logged as 3 keys, 2 with
    // their secret.
    for (const key_line& key : keys) with_secret += key.secret;
    log_("get_information: " + std::to_string(keys.size()) + " keys, " + std::to_string(with_secret) +
         " with their secret (result " + std::to_string(answered) + ")");
    {
        // Kept as the core keeps delivered keys: by id, the latest record.
        std::lock_guard<std::mutex> hold(provider_lock_);
        // Only id and name are kept, not the secret. A key that came without its secret leaves an
        // earlier entry for the same id as it was.
        for (const key_line& key : keys)
            if (key.secret) delivered_[wq::platform::from_utf8(key.id)] = wq::platform::from_utf8(key.name);
    }
    *result = information.release();
    // The provider's own result is passed on unchanged, and the document goes out with it even
    // when that result is a failure.
    return answered;
}

LONG provider_host::set_default_local_key(host_request& request)
{
    // The key object is owned here, so it is deleted both on the refusal below and once it has
    // been written out.
    YL_encryption_keys* keys = YL_encryption_keys::from_xml(request.node->get_child(0, u"keys"));
    if (!keys || keys->empty()) {
        delete keys;
        return E_INVALIDARG;
    }
    // Held over the whole load, change and save, so two requests cannot each start from the same
    // old list and lose the other's key.
    std::lock_guard<std::mutex> hold(provider_lock_);
    doc_holder list;
    // When no list can be loaded, or it has no keys element, the work goes on with a new document
    // holding an empty one, so parent below is there to add to.
    if (keys_file_.empty() || !list.value->load_file(keys_file_.c_str()) || !list.value->get_root()->get_child(0, u"keys")) {
        list.value->create_new();
        list.value->get_root()->add_child(u"keys");
    }
    WQ_xml_node* parent = list.value->get_root()->get_child(0, u"keys");
    // The keys are written to a document of their own first, because to_xml produces a whole keys
    // element. Only the key elements inside it are then copied into the list's existing one.
    doc_holder written;
    written.value->create_new();
    keys->to_xml(written.value->get_root(), false);
    delete keys;
    WQ_xml_node* added = written.value->get_root()->get_child(0, u"keys");
    parent->copy_children(added, parent, u"key");
    // Without a keys file nothing is saved and the request ends in E_FAIL, although the key was
    // added to the list in memory; that list is gone when this method returns.
    const bool saved = !keys_file_.empty() && list.value->save_file(keys_file_.c_str());
    log_(saved ? "default local key: kept in the core's key list" : "default local key: the key list cannot be written");
    return saved ? S_OK : E_FAIL;
}

}  // namespace yl_core_standin
