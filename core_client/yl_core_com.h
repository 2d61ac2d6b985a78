// The channel to the product's core service: a function document is built,
// scrambled and handed to a core object's execute_function; the scrambled
// result document is read back. YL_core_com is a short-lived value that
// callers make on the stack around a few operations; each operation creates
// and releases its own core interface, creation lock and documents.
#pragma once

#include "foundation/wq_string.h"
#include "platform/core_interfaces.h"
#include "platform/types.h"

class WQ_mutex;
class WQ_xml_doc;
class YL_key_id;
class YL_encryption_keys;

// The per-user core mutexes (followed by the user's SID text and, for the
// name with elevation, the elevation flag) and the creation lock that
// serialises user-mode core calls of a logon session. Both local names.
constexpr const char16_t* core_user_mutex_prefix = u"{580692B7-AE27-4731-B54B-678785CB0C90}";
constexpr const char16_t* core_creation_lock_name = u"{0743B69D-BC36-4816-8256-59E6AEE425D5}";

// The reading failure of every operation (ERROR_INVALID_DATA as an HRESULT).
constexpr HRESULT core_result_invalid = static_cast<HRESULT>(0x8007000D);

// Bytes that "get_random_number" delivers.
constexpr size_t core_random_bytes = 32;

// A function document (request) or a result document (answer).
class YL_core_com_xml {
 public:
    // Throws std::bad_alloc when the document cannot be created.
    YL_core_com_xml();
    virtual ~YL_core_com_xml();
    YL_core_com_xml(const YL_core_com_xml&) = delete;
    YL_core_com_xml& operator=(const YL_core_com_xml&) = delete;

    // A fresh document holding `function` with its `name`.
    void set_function(const char16_t* name);
    // A `parameter` whose text is the value; nothing without a `function`.
    void add_parameter(const char16_t* name, const char16_t* value);
    // A `parameter` holding a child `name` whose attribute `value` is the
    // value; nothing without a `function`.
    void add_parameter_value(const char16_t* name, const char16_t* value);

    // The serialised document, or its scrambled form; the text belongs to
    // this object and is replaced by the next call. Null when the text could
    // not be produced.
    const char16_t* document_text();
    const char16_t* scrambled_text();

    // Loads a scrambled result; false for null, for a text that is not in
    // the scrambled form, and for a plain text that does not parse.
    bool read_result(BSTR scrambled);

    // The readers of a loaded result. The string is a new copy the caller
    // frees with delete[]; the key id and the list are new objects the
    // caller deletes. Outputs are written only on success.
    bool get_result_bool(BOOL* value);
    bool get_result_dword(DWORD* value);
    bool get_result_string(char16_t** value);
    bool get_result_key_id(YL_key_id** id);
    bool get_result_keys(YL_encryption_keys** keys);

    WQ_xml_doc* document() const { return document_; }

 private:
    bool result_text(const char16_t** text);

    WQ_xml_doc* document_;
    WQ_string text_;
};

class YL_core_com {
 public:
    enum : DWORD { user_mode = 0, service = 1 };

    // Initialises the component runtime for the calling thread.
    explicit YL_core_com(DWORD mode);
    virtual ~YL_core_com();
    YL_core_com(const YL_core_com&) = delete;
    YL_core_com& operator=(const YL_core_com&) = delete;

    DWORD mode() const { return mode_; }

    // Finds or creates the core object of this flavour. In user mode the
    // creation lock comes back held through *lock; the caller unlocks and
    // deletes it when its call is over. Interfaces passed in are released.
    HRESULT create(YL_core_disp_i** user, YL_core_service_disp_i** service, WQ_mutex** lock);

    // The per-user core mutex names with and without the elevation flag.
    bool get_mutex_name_strings(WQ_string* with_elevation, WQ_string* without_elevation);

    // One execute_function over the interface; *result belongs to the caller
    // (SysFreeString).
    HRESULT call_core(YL_core_disp_i* core, const char16_t* request, BSTR* result,
                      LONG* function_result);
    HRESULT call_core_srv(YL_core_service_disp_i* core, const char16_t* request, BSTR* result,
                          LONG* function_result);

    // "get_policy" read as a Boolean, a number or a string (new, delete[]).
    HRESULT get_policy_value(const char16_t* name, BOOL* value);
    HRESULT get_policy_value(const char16_t* name, DWORD* value);
    HRESULT get_policy_value(const char16_t* name, char16_t** value);
    // The whole `policies` result, serialised (new, delete[]).
    HRESULT get_policies(char16_t** policies);
    HRESULT get_keys(YL_encryption_keys** keys);
    HRESULT get_default_local_key(YL_key_id** id);
    // 32 bytes (core_random_bytes) into random.
    HRESULT get_random_number(BYTE* random);
    // provider_id may be null (sent as the empty text).
    HRESULT reset_access_denied_cache(const char16_t* provider_id);

 private:
    struct exchange;
    HRESULT run(YL_core_com_xml& request, exchange& answer);
    // The "get_policy" call shared by the three typed reads: the result
    // document read into result, or the failing code.
    HRESULT fetch_policy(const char16_t* name, bool have_output, YL_core_com_xml& result);

    DWORD mode_;
    bool initialised_ = false;
};
