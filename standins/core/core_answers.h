// The answers of the core stand-in, shared by the yl-core daemon and the
// in-process module: each function of the core call channel answered from a
// `policies` document and a `keys` document kept in files, random bytes from
// the operating system, and the core object that serves both core classes.
//
// Where the documents are (logical paths, read through platform/files.h):
//   the command line of yl-core (--policies, --keys), else the machine hive:
//   HKEY_LOCAL_MACHINE\SOFTWARE\Harlune\Velloria\CoreStandin
//     "PoliciesFile"  the policies document: <policies><name>text</name>...</policies>
//     "KeysFile"      the key list: <keys><key id=... algorithm=... strength=...>...</key></keys>
//     "RequestLog"    optional: every request, unscrambled, appended as one line
// A missing file counts as an empty document. The files are read again
// whenever their bytes change; a file that stops parsing keeps the last good
// copy in use.
//
// Whom it answers: a call served from another user's process (a core run by
// root serves its service class to every local user) is answered from that
// user's own documents, named in the machine hive by the administrator:
//   ...\CoreStandin\Users\<SID of the user>  "PoliciesFile", "KeysFile"
// (no documents when they are not named). Random numbers are for anyone. The
// core's own user, root, and calls made in process are answered from the
// documents above.
//
// Functions and their answers (function result, result text):
//   get_policy             S_OK, <value>text</value>; the policy named by the
//                          parameter "name" (value or text form) from the
//                          policies document; 0x80070490 when it holds none
//   get_policies           S_OK, the policies document
//   get_keys               S_OK, the key list
//   get_default_local_key  S_OK, <key> of the first key whose key_context is
//                          "DLK"; S_FALSE and no result when there is none
//   get_random_number      S_OK, 32 raw random bytes (not scrambled)
//   reset_access_denied_cache  S_OK, no result
// Any other function answers E_NOTIMPL; a request that is not a scrambled
// function document answers 0x8007000D. The transport result is S_OK in
// every case but a null output pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/secure_memory.h"
#include "platform/core_interfaces.h"

class WQ_xml_doc;

namespace yl_core_standin {

// The settings key of the stand-in, below HKEY_LOCAL_MACHINE.
constexpr const char16_t* settings_key = u"SOFTWARE\\Harlune\\Velloria\\CoreStandin";

// The function result for a policy the document does not hold (ERROR_NOT_FOUND).
constexpr LONG policy_not_found = static_cast<LONG>(0x80070490);
// The function result for a request that does not unscramble or parse.
constexpr LONG request_invalid = static_cast<LONG>(0x8007000D);

struct sources {
    std::u16string policies_file;  // logical paths; empty: none
    std::u16string keys_file;
    std::u16string request_log;
};

// The sources named in the settings store (empty where a value is missing).
sources sources_from_settings();
// The documents named for another user (no request log).
sources sources_of_user(uint32_t uid);

// A document read from a file, read again when the file's bytes change.
class watched_document {
 public:
    watched_document(std::u16string path, const char16_t* document_element);
    ~watched_document();
    watched_document(const watched_document&) = delete;
    watched_document& operator=(const watched_document&) = delete;

    // The current document (never null: an empty document element when the
    // file is missing); valid until the next call.
    WQ_xml_doc* current();

 private:
    std::u16string path_;
    const char16_t* element_;
    WQ_secure_bytes bytes_;
    bool read_once_ = false;
    WQ_xml_doc* document_ = nullptr;
};

class core_answers {
 public:
    explicit core_answers(sources from);
    ~core_answers();
    core_answers(const core_answers&) = delete;
    core_answers& operator=(const core_answers&) = delete;

    // Answers one scrambled request; *result is a new BSTR or null.
    HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result);

    // Requests answered so far.
    unsigned long requests() const { return requests_.load(); }

    // Called (under the answers' lock, so it must be brief) with the provider id of
    // each reset_access_denied_cache: a provider host learns from it that
    // the provider's keys changed. Set before the first call is served.
    void set_reset_observer(std::function<void(const char16_t* provider_id)> observer)
    {
        std::lock_guard<std::mutex> hold(lock_);
        on_reset_ = std::move(observer);
    }

 private:
    // The documents one user is answered from.
    struct documents {
        explicit documents(const sources& from);
        watched_document policies;
        watched_document keys;
    };

    LONG answer(WQ_xml_doc* request, documents& from, BSTR* result);
    void log_request(const char16_t* plain);
    // The documents of the user whose call this is (guarded by lock_).
    documents& documents_of_caller();

    sources sources_;
    std::mutex lock_;  // guards the documents and the log
    documents own_;
    std::map<uint32_t, std::unique_ptr<documents>> others_;
    std::atomic<unsigned long> requests_{0};
    std::function<void(const char16_t*)> on_reset_;
};

// The core object: one object behind both core classes, answering
// execute_function on either dispatch interface. IDispatch's own operations
// answer E_NOTIMPL. Starts with one reference.
class core_object final : public YL_core_disp_i, public YL_core_service_disp_i {
 public:
    explicit core_object(std::shared_ptr<core_answers> answers);

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(const GUID& iid, char16_t** names, UINT count, LCID locale,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID member, const GUID& iid, LCID locale, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argument_error) override;
    HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result) override;

 private:
    ~core_object() = default;
    std::shared_ptr<core_answers> answers_;
    std::atomic<ULONG> references_{1};
};

}  // namespace yl_core_standin
