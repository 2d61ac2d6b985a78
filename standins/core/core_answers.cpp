// The core stand-in's answers and its core object.
#include "standins/core/core_answers.h"

#include <cstring>
#include <string_view>

#include "core_client/scramble.h"
#include "foundation/secure_memory.h"
#include "platform/bstr_holder.h"
#include "platform/child_process.h"
#include "platform/com_server.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "xml/xml.h"

namespace yl_core_standin {

namespace {

namespace registry = wq::platform::registry;

using wq::platform::bstr_holder;

// An owned document; released with the object.
struct document_holder {
    // Public so that watched_document::current can swap the document it holds.
    WQ_xml_doc* value;
    document_holder() : value(create_xml_doc()) {}
    // A copy would release the same document twice.
    document_holder(const document_holder&) = delete;
    document_holder& operator=(const document_holder&) = delete;
    ~document_holder() { value->release(); }
};

std::u16string setting(const std::u16string& key, const char16_t* name)
{
    std::u16string value;
    // Any read failure counts as "not set", and the clear drops whatever the failed read may have
    // left in value.
    if (registry::read_string(registry::root_key::local_machine, key, name, value) != ERROR_SUCCESS)
        value.clear();
    return value;
}

// The whole file, or false when it cannot be opened (missing) or read. Key
// lists carry secrets, so every buffer that held the bytes is wiped.
bool read_file_bytes(const std::u16string& path, WQ_secure_bytes& bytes, bool& missing)
{
    using namespace wq::platform;
    missing = false;
    // Sharing write access lets another process update the file while it is open here.
    file f = file::open(path, access_read, share_read | share_write, disposition::open_existing);
    if (!f.valid()) {
        // Taken at once, before another call can replace the thread's error.
        const DWORD error = get_last_error();
        // Other failures, such as denied access, leave missing false, and the caller then keeps
        // its last good document.
        missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return false;
    }
    bytes.clear();
    uint8_t chunk[4096];
    bool read = true;
    for (;;) {
        // A 9000-byte file arrives as, say, 4096, 4096 and 808 bytes; the next read returns 0 and
        // ends the loop.
        DWORD done = 0;
        if (!f.read(chunk, sizeof chunk, &done)) {
            // bytes may hold part of the file at this point, so it is meaningful only when the
            // result is true.
            read = false;
            break;
        }
        if (done == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + done);
    }
    WQ_secure_wipe(chunk, sizeof chunk);
    return read;
}

// A document that holds only an empty document element.
void make_empty(WQ_xml_doc* document, const char16_t* element)
{
    // Gives the shape a loaded file has, with the element below the root, so answer looks both up
    // in the same way.
    document->create_new();
    document->get_root()->add_child(element);
}

// The result document scrambled into a new BSTR; null when that fails.
BSTR scrambled_document(WQ_xml_doc* document)
{
    char16_t* text = document->to_string();
    BSTR out = nullptr;
    if (FAILED(scramble(text, &out))) out = nullptr;
    // The text belongs to the document that made it and must go back to it, whether or not
    // scrambling worked.
    document->free_string(text);
    return out;
}

// Copies an element with its attributes, text and subtree under parent.
void copy_element(WQ_xml_node* source, WQ_xml_node* parent)
{
    WQ_xml_node* copy = parent->copy_node(source, parent);
    // copy_node makes the element alone; its subtree needs this second step.
    if (copy) parent->copy_children(source, copy, nullptr);
}

// The value of a parameter: the `value` attribute of its `name` child, or its text.
std::u16string parameter_value(WQ_xml_node* function, const char16_t* name)
{
    WQ_xml_node* parameter = function->find_child_by_attribute(u"name", name);
    // Absent and empty parameters both come back as empty text; has_parameter tells them apart.
    if (!parameter) return {};
    if (WQ_xml_node* value = parameter->get_child(0, u"name"))
        return value->get_attribute_value(u"value");
    const char16_t* text = parameter->get_text();
    return text ? text : u"";
}

bool has_parameter(WQ_xml_node* function, const char16_t* name)
{
    WQ_xml_node* parameter = function->find_child_by_attribute(u"name", name);
    // The search matches any element with that name attribute, so the element's own name is
    // checked too.
    return parameter && std::u16string_view(parameter->get_name()) == u"parameter";
}

}  // namespace

sources sources_from_settings()
{
    sources found;
    found.policies_file = setting(settings_key, u"PoliciesFile");
    found.keys_file = setting(settings_key, u"KeysFile");
    found.request_log = setting(settings_key, u"RequestLog");
    return found;
}

sources sources_of_user(uint32_t uid)
{
    // Each user has a subkey named by SID. request_log stays empty because log_request uses the
    // core's own sources for every caller.
    const std::u16string key = std::u16string(settings_key) + u"\\Users\\" + wq::platform::user_sid(uid);
    sources found;
    found.policies_file = setting(key, u"PoliciesFile");
    found.keys_file = setting(key, u"KeysFile");
    return found;
}

// The element name is kept as a pointer, so it must outlive this object; string literals do.
// Starting with an empty document gives current something to return before any file is read.
watched_document::watched_document(std::u16string path, const char16_t* document_element)
    : path_(std::move(path)), element_(document_element), document_(create_xml_doc())
{
    make_empty(document_, element_);
}

watched_document::~watched_document()
{
    document_->release();
}

// This object keeps ownership of the result. A reload releases the previous document, so callers
// must not hold a pointer across calls.
WQ_xml_doc* watched_document::current()
{
    if (path_.empty()) return document_;
    WQ_secure_bytes bytes;
    bool missing = false;
    if (!read_file_bytes(path_, bytes, missing)) {
        if (missing) {
            make_empty(document_, element_);
            // Forgetting the bytes makes a file that comes back with the same content load again
            // instead of passing as unchanged.
            bytes_.clear();
            read_once_ = false;
        }
        return document_;
    }
    // bytes_ starts empty, so without read_once_ an empty file would look already loaded.
    if (read_once_ && bytes == bytes_) return document_;
    document_holder fresh;
    // Parsing goes into a separate document, so a failure leaves the current one intact. bytes_ is
    // not updated then, and the next call tries again.
    if (!fresh.value->load_file(path_.c_str())) return document_;
    // The old document moves into fresh, whose destructor releases it.
    std::swap(document_, fresh.value);
    bytes_ = std::move(bytes);
    read_once_ = true;
    return document_;
}

core_answers::documents::documents(const sources& from)
    : policies(from.policies_file, u"policies"), keys(from.keys_file, u"keys")
{
}

// own_ is built from sources_, since from has been moved out by then. This relies on sources_
// being declared before own_.
core_answers::core_answers(sources from) : sources_(std::move(from)), own_(sources_) {}

core_answers::documents& core_answers::documents_of_caller()
{
    uint32_t uid = 0;
    // In-process calls, root and the core's own user share own_; any other uid gets a separate
    // set.
    if (!wq::platform::current_caller_uid(uid) || uid == 0 || uid == wq::platform::current_uid()) return own_;
    auto found = others_.find(uid);
    // Created on a user's first call and kept. Later edits to the files are noticed, but the file
    // names in the settings are read just this once.
    if (found == others_.end())
        found = others_.emplace(uid, std::make_unique<documents>(sources_of_user(uid))).first;
    return *found->second;
}

core_answers::~core_answers() = default;

// Reports on two levels: the HRESULT covers the transport, *function_result the function. The
// latter starts as request_invalid, so each early return below reports a bad request.
HRESULT core_answers::execute_function(BSTR request, BSTR* result, LONG* function_result)
{
    if (!result || !function_result) return E_POINTER;
    *result = nullptr;
    *function_result = request_invalid;
    // Counted before any check, so rejected requests are included.
    ++requests_;

    // SysStringLen gives 0 for null, so a null request becomes empty text.
    const std::u16string_view received(request ? request : u"", SysStringLen(request));
    bstr_holder plain;
    if (!is_scrambled_text(received) || FAILED(unscramble(received, plain.receive()))) return S_OK;
    const std::u16string_view text(plain.get(), SysStringLen(plain.get()));
    // The later calls take a bare pointer and would see just the part before an embedded null.
    if (text.find(u'\0') != std::u16string_view::npos) return S_OK;

    // Unscrambling needs no shared state and stays outside the lock. Logging comes before parsing,
    // so text that is not valid XML is logged too.
    std::lock_guard<std::mutex> hold(lock_);
    log_request(plain.get());
    document_holder document;
    if (!document.value->load_string(plain.get())) return S_OK;
    *function_result = answer(document.value, documents_of_caller(), result);
    return S_OK;
}

// Must run with lock_ held, since it reads the shared documents and calls the observer. *result
// stays null on each path that reports an error.
LONG core_answers::answer(WQ_xml_doc* request, documents& from, BSTR* result)
{
    WQ_xml_node* root = request->get_root();
    WQ_xml_node* function = root ? root->get_child(0, u"function") : nullptr;
    if (!function) return request_invalid;
    const std::u16string name = function->get_attribute_value(u"name");

    // The bytes go out raw: 32 bytes make a BSTR of 16 UTF-16 units that may contain zeros, so a
    // reader must go by its length.
    if (name == u"get_random_number") {
        WQ_secure_bytes random(32);
        if (!wq::platform::os_random_bytes(random.data(), random.size())) return E_FAIL;
        *result = SysAllocStringByteLen(reinterpret_cast<const char*>(random.data()),
                                        static_cast<UINT>(random.size()));
        return *result ? S_OK : E_OUTOFMEMORY;
    }
    if (name == u"reset_access_denied_cache") {
        // Runs under lock_, so an observer that calls execute_function on the same answers would
        // deadlock.
        if (on_reset_) on_reset_(parameter_value(function, u"provider_id").c_str());
        return S_OK;
    }

    document_holder answer;
    answer.value->create_new();
    WQ_xml_node* answer_root = answer.value->get_root();
    if (name == u"get_policy") {
        // A missing parameter is E_INVALIDARG; one present but empty falls through to
        // policy_not_found.
        if (!has_parameter(function, u"name")) return E_INVALIDARG;
        const std::u16string policy = parameter_value(function, u"name");
        WQ_xml_node* policies = from.policies.current()->get_root()->get_child(0, u"policies");
        // The policy name is used as an element name, and the first match wins.
        WQ_xml_node* found = policies && !policy.empty() ? policies->get_child(0, policy.c_str()) : nullptr;
        if (!found) return policy_not_found;
        const char16_t* value = found->get_text();
        // A policy element without text is still found and answers an empty value.
        answer_root->add_child(u"value")->set_text(value ? value : u"");
    } else if (name == u"get_policies") {
        WQ_xml_node* policies = from.policies.current()->get_root()->get_child(0, u"policies");
        // When a loaded file lacks this element, the caller still gets an empty one and S_OK.
        if (policies)
            copy_element(policies, answer_root);
        else
            answer_root->add_child(u"policies");
    } else if (name == u"get_keys") {
        WQ_xml_node* keys = from.keys.current()->get_root()->get_child(0, u"keys");
        if (keys)
            copy_element(keys, answer_root);
        else
            answer_root->add_child(u"keys");
    } else if (name == u"get_default_local_key") {
        WQ_xml_node* keys = from.keys.current()->get_root()->get_child(0, u"keys");
        WQ_xml_node* chosen = nullptr;
        // Stops at the first match: with contexts "A", "DLK", "DLK" the key at index 1 is chosen.
        // A null keys skips the loop.
        for (DWORD i = 0; keys && !chosen; ++i) {
            WQ_xml_node* key = keys->get_child(i, u"key");
            if (!key) break;
            WQ_xml_node* context = key->get_child(0, u"key_context");
            const char16_t* text = context ? context->get_text() : nullptr;
            if (text && std::u16string_view(text) == u"DLK") chosen = key;
        }
        if (!chosen) return S_FALSE;
        copy_element(chosen, answer_root);
    } else {
        return E_NOTIMPL;
    }
    *result = scrambled_document(answer.value);
    return *result ? S_OK : E_OUTOFMEMORY;
}

void core_answers::log_request(const char16_t* plain)
{
    if (sources_.request_log.empty()) return;
    std::u16string line(plain);
    // A leading byte order mark would otherwise end up in the middle of the log file.
    if (!line.empty() && line.front() == u'\xfeff') line.erase(0, 1);
    // Line breaks become spaces, so each request stays on one line; a CR LF pair turns into two
    // spaces.
    for (char16_t& c : line)
        if (c == u'\r' || c == u'\n') c = u' ';
    const std::string bytes = wq::platform::to_utf8(line) + "\n";
    using namespace wq::platform;
    file log = file::open(sources_.request_log, access_write | access_append, share_read,
                          disposition::open_always);
    DWORD done = 0;
    // Logging is best effort: a failed open or write does not affect the answer.
    if (log.valid()) log.write(bytes.data(), static_cast<DWORD>(bytes.size()), &done);
}

// Shared ownership lets several core objects serve from one set of answers, which lives as long as
// the last of them.
core_object::core_object(std::shared_ptr<core_answers> answers) : answers_(std::move(answers)) {}

HRESULT core_object::QueryInterface(const GUID& iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // Both interface bases carry IUnknown and IDispatch. Answering both ids through the same base
    // gives one stable identity pointer, as COM requires.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_yl_core_disp)
        *out = static_cast<YL_core_disp_i*>(this);
    else if (iid == IID_yl_core_service_disp)
        *out = static_cast<YL_core_service_disp_i*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG core_object::AddRef()
{
    return ++references_;
}

ULONG core_object::Release()
{
    // Kept in a local because members must not be read after delete this. The private destructor
    // makes Release the way to destroy the object, so it must be created with new.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT core_object::GetTypeInfoCount(UINT* count)
{
    if (count) *count = 0;
    return E_NOTIMPL;
}

HRESULT core_object::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

HRESULT core_object::GetIDsOfNames(const GUID&, char16_t**, UINT, LCID, DISPID*)
{
    return E_NOTIMPL;
}

HRESULT core_object::Invoke(DISPID, const GUID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    // Late-bound calls are not served; callers use execute_function in the vtable directly.
    return E_NOTIMPL;
}

HRESULT core_object::execute_function(BSTR request, BSTR* result, LONG* function_result)
{
    // Exceptions must not cross a COM boundary, so they become result codes here; unwinding has
    // released the answers' lock by then.
    try {
        return answers_->execute_function(request, result, function_result);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace yl_core_standin
