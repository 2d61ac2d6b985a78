// The certificate key store (keystore/certificate_key_store.h).
#include "keystore/certificate_key_store.h"

#include <algorithm>

#include "core_client/yl_core_com.h"
#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "platform/com.h"
#include "xml/xml.h"

namespace {

// The session key's length in bytes. Buffers for the plain key are made with it, and an unwrapped
// key of another size is refused.
constexpr size_t block = YL_session_key_length;

// The certificate context the caller's block carries, or null.
PCCERT_CONTEXT context_of(const VARIANT& certificate) { return static_cast<PCCERT_CONTEXT>(certificate.byref); }

// A null parent or a failed insertion answers null, so calls can be chained with && and a missing
// parent shows up as a failed step.
WQ_xml_node* add_text(WQ_xml_node* parent, const char16_t* name, const char16_t* text)
{
    WQ_xml_node* node = parent ? parent->add_child(name) : nullptr;
    if (node) node->set_text(text);
    return node;
}

// A blob without data becomes an empty text: the constructor then gets the address of a dummy byte
// with length 0 instead of a null pointer.
WQ_string base64_of(const CRYPT_INTEGER_BLOB& blob)
{
    static const BYTE none = 0;
    return WQ_string(blob.pbData ? blob.pbData : &none, blob.pbData ? blob.cbData : 0, 0);
}

// A policy straight from the core service; false when the call fails.
bool core_policy(YL_core_com& core, const char16_t* name, WQ_string& out)
{
    char16_t* value = nullptr;
    // A call that succeeds but yields no text counts as a missing policy.
    bool found = SUCCEEDED(core.get_policy_value(name, &value)) && value;
    if (found) out = WQ_string(value);
    // Runs on success and failure alike, so the text has to be copied into out before it.
    WQ_free_text(value);
    return found;
}

}  // namespace

YL_certificate_key_store::YL_certificate_key_store(const char16_t* context_text)
    : YL_key_store(context_text), certificate_services_(std::make_unique<WQ_csp>())
{
}

YL_certificate_key_store::~YL_certificate_key_store() = default;

DWORD YL_certificate_key_store::get_type() { return YL_store_certificate; }

// The argument is ignored. Success means that the whole path through get_session_key worked, from
// finding the element to the size check.
bool YL_certificate_key_store::authenticate(bool)
{
    WQ_secure_bytes session_key(block);
    return get_session_key(session_key.data());
}

// Writes to the path remembered by init_certificate_key_store or create_certificate_key_store, so
// one of them has to come first.
bool YL_certificate_key_store::commit() { return commit_document(u"YL_certificate_key_store::commit", path_); }

// path_ is set before loading and keeps the new value even when the load fails.
bool YL_certificate_key_store::init_certificate_key_store(const WQ_path& path)
{
    path_ = path;
    return load_document(u"YL_certificate_key_store::init_certificate_key_store", path);
}

// Asks twice: the first call, without a buffer, answers the size needed, the second fills a buffer
// of that size. message is empty after a failure, so a caller finds either a whole envelope or
// nothing.
bool YL_certificate_key_store::certificate_encrypt(PCCERT_CONTEXT certificate,
                                                   const uint8_t session_key[YL_session_key_length],
                                                   WQ_secure_bytes& message)
{
    constexpr const char16_t* fn = u"YL_certificate_key_store::certificate_encrypt";
    message.clear();
    DWORD size = 0;
    // Every non-zero answer is a failure: a failed call answers its (often
    // positive) system error, and taking that for success would write a
    // store without a usable session key.
    HRESULT result = certificate_services_->encrypt_message(certificate, session_key, block, nullptr, &size);
    if (result != S_OK) {
        trace_error(fn, static_cast<DWORD>(result));
        return false;
    }
    message.resize(size);
    result = certificate_services_->encrypt_message(certificate, session_key, block, message.data(), &size);
    // An answer larger than the buffer is refused, since the resize below would otherwise pad the
    // message with bytes the call never wrote. result is S_OK in that case, so E_UNEXPECTED is
    // traced in its place.
    if (result != S_OK || size > message.size()) {
        trace_error(fn, static_cast<DWORD>(result != S_OK ? result : E_UNEXPECTED));
        message.clear();
        return false;
    }
    // The first size may be an upper bound: if it said 600 and the second call wrote 580, the
    // message is cut to 580.
    message.resize(size);
    return true;
}

// The reverse of certificate_encrypt, with the same two calls and an empty out after a failure.
// The plain size is whatever the message holds; get_session_key checks it against the expected
// length.
bool YL_certificate_key_store::certificate_decrypt(const uint8_t* message, size_t length, WQ_secure_bytes& out)
{
    constexpr const char16_t* fn = u"YL_certificate_key_store::certificate_decrypt";
    out.clear();
    // The service takes a 32-bit length, and the cap keeps the casts below from wrapping: without
    // it a length of 0x100000010 would be passed as 16.
    if (length > 0xffffffffu) length = 0xffffffffu;
    DWORD size = 0;
    HRESULT result = certificate_services_->decrypt_message(message, static_cast<DWORD>(length), nullptr, &size);
    if (result != S_OK) {
        trace(fn, u"Unable to determine the size of the decryption data!\n");
        trace_error(fn, static_cast<DWORD>(result));
        return false;
    }
    out.resize(size);
    result = certificate_services_->decrypt_message(message, static_cast<DWORD>(length), out.data(), &size);
    if (result != S_OK || size > out.size()) {
        trace(fn, u"Unable to decrypt data!\n");
        trace_error(fn, static_cast<DWORD>(result != S_OK ? result : E_UNEXPECTED));
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

// Finds the wrapped key in the loaded document, decodes its base64, unwraps it and checks the
// size. out is written only after all of that succeeded, so a failure leaves the caller's buffer
// as it was.
bool YL_certificate_key_store::get_session_key(uint8_t out[YL_session_key_length])
{
    constexpr const char16_t* fn = u"YL_certificate_key_store::get_session_key";
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* node = root ? root->find_path(u"KeyStore/Protection/Certificate/SessionKey") : nullptr;
    if (!node) {
        trace(fn, u"Failed to find the session key node!\n");
        return false;
    }
    WQ_secure_bytes message;
    const char16_t* text = node->get_text();
    if (!text || !*text || !WQ_string(text).decode_base64(message, 0)) {
        trace(fn, u"Session key node data missing!\n");
        return false;
    }
    WQ_secure_bytes session_key;
    if (!certificate_decrypt(message.data(), message.size(), session_key)) {
        trace(fn, u"Failed to decrypt session key with certificate!\n");
        return false;
    }
    // out has room for exactly block bytes: a longer key would be copied past its end and a
    // shorter one would leave its tail unset.
    if (session_key.size() != block) {
        trace(fn, u"Decrypted key is of wrong size!\n");
        return false;
    }
    std::copy(session_key.begin(), session_key.end(), out);
    return true;
}

// Makes a random session key, wraps it for the recovery key and then for the certificate, and only
// then builds and saves the document. The order matters: a missing policy or an unusable
// certificate ends the work before a document or file is made.
bool YL_certificate_key_store::create_certificate_key_store(const WQ_path& path, const VARIANT& certificate)
{
    constexpr const char16_t* fn = u"YL_certificate_key_store::create_certificate_key_store";
    if (path.exists()) {
        trace(fn, u"A key store already exists on given path '%s'!\n", path.get_text());
        return false;
    }
    PCCERT_CONTEXT context = context_of(certificate);
    WQ_secure_bytes session_key(block);
    {
        YL_core_com core(YL_core_com::service);
        if (FAILED(core.get_random_number(session_key.data()))) {
            trace(fn, u"Failed to generate a session key!\n");
            YL_show_generation_failure();
            return false;
        }
    }
    // The recovery policies come from the core service, never from the context document.
    WQ_string recovery_key, provider, key_context;
    {
        YL_core_com core(YL_core_com::user_mode);
        if (!core_policy(core, u"local_keys_recovery_key", recovery_key)) {
            trace(fn, u"local_keys_recovery_key policy is missing!\n");
            return false;
        }
        // Provider and context are optional. A failed read leaves an empty text, and then neither
        // the recovery id nor the document mentions them.
        if (!core_policy(core, u"local_keys_provider_id", provider)) provider = WQ_string();
        if (!core_policy(core, u"local_keys_key_context", key_context)) key_context = WQ_string();
    }
    YL_key_id recovery_id;
    recovery_id.set_guid(*WQ_guid(recovery_key).get_guid());
    if (!provider.is_empty()) recovery_id.set_provider_id(provider.get_text());
    if (!key_context.is_empty()) recovery_id.set_key_context(key_context.get_text());
    // encrypt_buffer_with_key works in place, hence the copy: the plain session key is still
    // needed for the certificate's envelope.
    WQ_secure_bytes for_recovery = session_key;
    if (!encrypt_buffer_with_key(&recovery_id, for_recovery.data(), block)) {
        trace(fn, u"Failed to encrypt session key with recovery key!\n");
        return false;
    }
    WQ_secure_bytes message;
    // pCertInfo is tested here because Issuer and SerialNumber are read from it further down.
    if (!context || !context->pCertInfo || !certificate_encrypt(context, session_key.data(), message)) {
        trace(fn, u"Failed to encrypt session key with certificate!\n");
        return false;
    }

    if (!new_document(fn)) return false;
    WQ_xml_node* store = document_->get_root()->add_child(u"KeyStore");
    WQ_xml_node* protection = store ? store->add_child(u"Protection") : nullptr;
    WQ_xml_node* certificate_node = protection ? protection->add_child(u"Certificate") : nullptr;
    WQ_xml_node* recovery = protection ? protection->add_child(u"Recovery") : nullptr;
    // The chain stops at the first insertion that fails. An empty provider or key context counts
    // as done without adding an element, and Keys starts out empty.
    bool built = certificate_node && recovery &&
                 add_text(certificate_node, u"Issuer", base64_of(context->pCertInfo->Issuer).get_text()) &&
                 add_text(certificate_node, u"SerialNumber", base64_of(context->pCertInfo->SerialNumber).get_text()) &&
                 add_text(certificate_node, u"SessionKey", WQ_string(message.data(), message.size(), 0).get_text()) &&
                 add_text(recovery, u"SessionKey", WQ_string(for_recovery.data(), block, 0).get_text()) &&
                 add_text(recovery, u"RecoveryKey", recovery_key.get_text()) &&
                 (provider.is_empty() || add_text(recovery, u"RecoveryProvider", provider.get_text())) &&
                 (key_context.is_empty() || add_text(recovery, u"RecoveryContext", key_context.get_text())) &&
                 store->add_child(u"Keys");
    if (!built) {
        trace(fn, u"Out of memory error!\n");
        return false;
    }
    path_ = path;
    return save_new_document(fn, path);
}

// The session key stays the same and is only wrapped anew, so the Keys and Recovery elements need
// no change.
bool YL_certificate_key_store::recover(const VARIANT& certificate)
{
    constexpr const char16_t* fn = u"YL_certificate_key_store::recover";
    WQ_secure_bytes session_key(block);
    if (!get_recovery_session_key(session_key.data())) {
        trace(fn, u"Unable to retrieve the session key via the recovery key!\n");
        return false;
    }
    PCCERT_CONTEXT context = context_of(certificate);
    WQ_secure_bytes message;
    if (!context || !context->pCertInfo || !certificate_encrypt(context, session_key.data(), message)) {
        trace(fn, u"Failed to encrypt session key with certificate!\n");
        return false;
    }
    // A tampered file without one of the three children is not recovered.
    WQ_xml_node* root = document_->get_root();
    const char16_t* paths[] = {u"KeyStore/Protection/Certificate/Issuer", u"KeyStore/Protection/Certificate/SerialNumber",
                               u"KeyStore/Protection/Certificate/SessionKey"};
    WQ_xml_node* nodes[3] = {};
    // All three nodes are looked up before the first is changed, so a missing one leaves the
    // document as it was and not half converted to the new certificate.
    for (int i = 0; i < 3; ++i) {
        nodes[i] = root ? root->find_path(paths[i]) : nullptr;
        if (!nodes[i]) {
            trace(fn, u"Unable to find the certificate node '%s'!\n", paths[i]);
            return false;
        }
    }
    // These three texts describe one certificate and have to change together; an old issuer beside
    // a new envelope would name a certificate that cannot open it.
    nodes[0]->set_text(base64_of(context->pCertInfo->Issuer).get_text());
    nodes[1]->set_text(base64_of(context->pCertInfo->SerialNumber).get_text());
    nodes[2]->set_text(WQ_string(message.data(), message.size(), 0).get_text());
    return true;
}
