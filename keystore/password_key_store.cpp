// The password key store: salt, password cipher, verification, session-key
// unwrap, creation, history, password change and recovery. The prompt
// (request_password and password_thread) is in password_prompt.cpp.
#include "keystore/password_key_store.h"

#include <cstring>
#include <memory>

#include "core_client/yl_core_com.h"
#include "crypto/constants.h"
#include "crypto/crypto_lib.h"
#include "foundation/scan.h"
#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "platform/registry.h"
#include "xml/xml.h"

namespace {

constexpr size_t block = 32;

bool has_text(const char16_t* text) { return text && *text; }

// The 32 bytes that base64 text decodes to, or false.
bool decode_32(const char16_t* text, WQ_secure_bytes& out)
{
    return WQ_string(text).decode_base64(out, 0) && out.size() == block;
}

WQ_xml_node* add_text(WQ_xml_node* parent, const char16_t* name, const char16_t* text)
{
    WQ_xml_node* node = parent ? parent->add_child(name) : nullptr;
    if (node) node->set_text(text);
    return node;
}

// The number after the first character of a history entry's name ("H3" is 3).
int history_number(const WQ_xml_node* node)
{
    const char16_t* name = node->get_name();
    int32_t number = 0;
    if (!name || !*name || !WQ_scan_decimal(name + 1, number)) return 0;
    return number;
}

}  // namespace

YL_password_key_store::YL_password_key_store(const char16_t* context_text) : YL_key_store(context_text)
{
    namespace registry = wq::platform::registry;
    registry::key settings;
    if (registry::open_key(registry::root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", registry::KEY_READ,
                           settings) == ERROR_SUCCESS) {
        DWORD type = 0, value = 0, size = sizeof value;
        if (settings.query_value(u"UsePrivateDesktop", &type, &value, &size) == ERROR_SUCCESS &&
            type == registry::REG_DWORD && size == sizeof value && value == 1)
            private_desktop_ = 1;
    }
}

YL_password_key_store::~YL_password_key_store() = default;

DWORD YL_password_key_store::get_type() { return YL_store_password; }

void YL_password_key_store::hold_password(const char16_t* password)
{
    password_ = WQ_string(password ? password : u"");
}

bool YL_password_key_store::authenticate(bool keep)
{
    if (!keep) password_set_ = 0;
    return request_password() != nullptr;
}

bool YL_password_key_store::commit() { return commit_document(u"YL_password_key_store::commit", path_); }

// ---- salt and the password cipher ----------------------------------------------

bool YL_password_key_store::get_salt(uint8_t out[32])
{
    constexpr const char16_t* fn = u"YL_password_key_store::get_salt";
    std::memcpy(out, fixed_salt_constant, block);
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* node = root ? root->find_path(u"KeyStore/Protection/KeySalt") : nullptr;
    if (!node) return true;
    if (!has_text(node->get_text())) {
        trace(fn, u"No salt data!\n");
        return false;
    }
    WQ_secure_bytes salt;
    if (!decode_32(node->get_text(), salt)) {
        trace(fn, u"salt data size is wrong!\n");
        return false;
    }
    for (size_t i = 0; i < block; ++i) out[i] ^= salt[i];
    return true;
}

bool YL_password_key_store::crypt(const char16_t* fn, const char16_t* password, uint8_t* buffer, DWORD length,
                                  bool encrypt)
{
    WQ_secure_bytes salt(block);
    if (!get_salt(salt.data())) return false;
    // The key depends on the password alone (fixed salt), so a key derived
    // lately serves again for the same password.
    const char16_t* text = password ? password : u"";
    derived_key* entry = nullptr;
    for (derived_key& d : derived_)
        if (d.key.size() == block && d.password.equals(text)) entry = &d;
    if (!entry) {
        WQ_secure_bytes fresh(block);
        if (!Crypto_lib::generate_password_key(text, salt.data(), block, fresh.data(), true)) {
            trace(fn, u"Failed to generate a key from the given password!\n");
            return false;
        }
        derived_[1] = std::move(derived_[0]);
        derived_[0] = {WQ_string(text), std::move(fresh)};
        entry = &derived_[0];
    }
    const uint8_t* key = entry->key.data();
    const bool done = encrypt ? Crypto_lib::lib_encrypt_buffer(key, password_initialisation_value, buffer, length)
                              : Crypto_lib::lib_decrypt_buffer(key, password_initialisation_value, buffer, length);
    if (!done) {
        trace(fn, encrypt ? u"Failed to encrypt buffer with password generated key!\n"
                          : u"Failed to decrypt buffer with password generated key!\n");
        return false;
    }
    return true;
}

void YL_password_key_store::forget_derived_key(const char16_t* password)
{
    for (derived_key& d : derived_)
        if (d.password.equals(password ? password : u"")) d = derived_key{};
}

bool YL_password_key_store::password_encrypt(const char16_t* password, uint8_t* buffer, DWORD length)
{
    return crypt(u"YL_password_key_store::password_encrypt", password, buffer, length, true);
}

bool YL_password_key_store::password_decrypt(const char16_t* password, uint8_t* buffer, DWORD length)
{
    return crypt(u"YL_password_key_store::password_decrypt", password, buffer, length, false);
}

bool YL_password_key_store::zeros_under(const char16_t* password, WQ_string& out)
{
    uint8_t zeros[block] = {};
    if (!password_encrypt(password, zeros, block)) return false;
    out = WQ_string(zeros, block, 0);
    return true;
}

// ---- unlocking ----------------------------------------------------------------------

bool YL_password_key_store::get_session_key(const char16_t* password, uint8_t out[YL_session_key_length])
{
    constexpr const char16_t* fn = u"YL_password_key_store::get_session_key";
    WQ_secure_bytes key(YL_session_key_length);
    if (!read_session_key_node(fn, u"KeyStore/Protection/Password/SessionKey",
                               u"Failed to find the session key node!\n", key.data()))
        return false;
    // A password that does not verify would unwrap a wrong session key:
    // secrets would decrypt to wrong bytes, and a change would wrap that
    // wrong key under the new password, losing every key of the store.
    if (!verify_password(password) || !password_decrypt(password, key.data(), YL_session_key_length)) {
        trace(fn, u"Failed to decrypt session key with password!\n");
        return false;
    }
    std::memcpy(out, key.data(), YL_session_key_length);
    return true;
}

bool YL_password_key_store::get_session_key(uint8_t out[YL_session_key_length])
{
    const char16_t* password = request_password();
    if (!password) {
        trace(u"YL_password_key_store::get_session_key", u"Failed to get correct password from user!\n");
        return false;
    }
    return get_session_key(password, out);
}

bool YL_password_key_store::verify_password(const char16_t* password)
{
    constexpr const char16_t* fn = u"YL_password_key_store::verify_password";
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* node = root ? root->find_path(u"KeyStore/Protection/Password/Verification") : nullptr;
    if (!node) {
        trace(fn, u"Failed to find the verification node!\n");
        return false;
    }
    if (!has_text(node->get_text())) {
        trace(fn, u"Verification node is missing its content!\n");
        return false;
    }
    WQ_secure_bytes data;
    if (!decode_32(node->get_text(), data)) {
        trace(fn, u"Verification data is of wrong size!\n");
        return false;
    }
    if (!password_decrypt(password, data.data(), block)) {
        trace(fn, u"Failed to decrypt verification data with password!\n");
        return false;
    }
    for (uint8_t byte : data)
        if (byte != 0) {
            trace(fn, u"Decrypted data failed verification!\n");
            // A refused password (a typing slip, another account's password)
            // is not kept with its key for the rest of the store's life.
            forget_derived_key(password);
            return false;
        }
    return true;
}

bool YL_password_key_store::init_password_key_store(const WQ_path& path, const char16_t* password)
{
    path_ = path;
    if (!load_document(u"YL_password_key_store::init_password_key_store", path)) return false;
    return init_loaded_password_key_store(path, password);
}

bool YL_password_key_store::init_loaded_password_key_store(const WQ_path& path, const char16_t* password)
{
    constexpr const char16_t* fn = u"YL_password_key_store::init_password_key_store";
    path_ = path;
    if (!password) {
        password_set_ = 0;
        return true;
    }
    // A password handed in is checked like a typed one: a wrong one would
    // unwrap a wrong session key and hand out wrong key bytes as the user's.
    password_set_ = 1;
    if (verify_password(password)) {
        hold_password(password);
    } else {
        trace(fn, u"The given password failed verification, the key store is refused!\n");
        hold_password(nullptr);
    }
    return true;
}

// ---- creation -------------------------------------------------------------------------

bool YL_password_key_store::create_password_key_store(const WQ_path& path, const char16_t* password)
{
    constexpr const char16_t* fn = u"YL_password_key_store::create_password_key_store";
    if (path.exists()) {
        trace(fn, u"A key store already exists on given path '%s'!\n", path.get_text());
        return false;
    }
    WQ_secure_bytes session_key(block), salt(block);
    {
        YL_core_com core(YL_core_com::service);
        if (FAILED(core.get_random_number(session_key.data()))) {
            trace(fn, u"Failed to generate a session key!\n");
            YL_show_generation_failure();
            return false;
        }
        if (!password) {
            password_set_ = 0;
            return false;
        }
        hold_password(password);
        password_set_ = 1;
        if (FAILED(core.get_random_number(salt.data()))) {
            trace(fn, u"Failed to generate a random salt!\n");
            YL_show_generation_failure();
            return false;
        }
    }
    // KeySalt goes in first, so the password cipher below reads the salt
    // back as every later use of the store will.
    if (!new_document(fn)) return false;
    WQ_xml_node* store = document_->get_root()->add_child(u"KeyStore");
    WQ_xml_node* protection = store ? store->add_child(u"Protection") : nullptr;
    if (!add_text(protection, u"KeySalt", WQ_string(salt.data(), block, 0).get_text())) return false;

    WQ_secure_bytes wrapped = session_key;
    if (!password_encrypt(password, wrapped.data(), block)) {
        trace(fn, u"Failed to encrypt session key with password!\n");
        return false;
    }
    WQ_string verification;
    if (!zeros_under(password, verification)) {
        trace(fn, u"Failed to encrypt verification data with password!\n");
        return false;
    }
    WQ_string recovery_key = get_policy_string(u"local_keys_recovery_key");
    if (recovery_key.is_empty()) {
        trace(fn, u"local_keys_recovery_key policy is missing!\n");
        return false;
    }
    WQ_string provider = get_policy_string(u"local_keys_provider_id");
    WQ_string context = get_policy_string(u"local_keys_key_context");
    YL_key_id recovery_id;
    recovery_id.set_guid(*WQ_guid(recovery_key).get_guid());
    if (!provider.is_empty()) recovery_id.set_provider_id(provider.get_text());
    if (!context.is_empty()) recovery_id.set_key_context(context.get_text());
    WQ_secure_bytes for_recovery = session_key;
    if (!encrypt_buffer_with_key(&recovery_id, for_recovery.data(), block)) {
        trace(fn, u"Failed to encrypt session key with recovery key!\n");
        return false;
    }

    WQ_xml_node* password_node = protection->add_child(u"Password");
    add_text(password_node, u"Verification", verification.get_text());
    add_text(password_node, u"SessionKey", WQ_string(wrapped.data(), block, 0).get_text());
    WQ_xml_node* recovery = protection->add_child(u"Recovery");
    add_text(recovery, u"SessionKey", WQ_string(for_recovery.data(), block, 0).get_text());
    add_text(recovery, u"RecoveryKey", recovery_key.get_text());
    if (!provider.is_empty()) add_text(recovery, u"RecoveryProvider", provider.get_text());
    if (!context.is_empty()) add_text(recovery, u"RecoveryContext", context.get_text());
    if (!store->add_child(u"Keys")) return false;

    if (!add_to_history(password)) {
        trace(fn, u"Failed to add password to history!\n");
        return false;
    }
    if (!update_last_changed()) {
        trace(fn, u"Failed to update the last changed value!\n");
        return false;
    }
    if (!update_signature(session_key.data())) {
        trace(fn, u"Failed to update signature!\n");
        return false;
    }
    path_ = path;
    return save_new_document(fn, path);
}

// ---- history ----------------------------------------------------------------------------

bool YL_password_key_store::add_to_history(const char16_t* password)
{
    constexpr const char16_t* fn = u"YL_password_key_store::add_to_history";
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* history = root ? root->find_path(u"KeyStore/Protection/History") : nullptr;
    if (!history) {
        WQ_xml_node* protection = root ? root->find_path(u"KeyStore/Protection") : nullptr;
        if (!protection) {
            trace(fn, u"Unable to find the protection node!\n");
            return false;
        }
        history = protection->add_child(u"History");
        if (!history) {
            trace(fn, u"Unable to create a history node!\n");
            return false;
        }
    }
    WQ_string newest;
    if (!zeros_under(password, newest)) return false;
    std::vector<WQ_string> earlier;
    while (WQ_xml_node* child = history->get_child(0, nullptr)) {
        if (has_text(child->get_text()) && earlier.size() < YL_history_length - 1)
            earlier.emplace_back(child->get_text());
        child->destroy();
    }
    add_text(history, u"H1", newest.get_text());
    for (size_t i = 0; i < earlier.size(); ++i)
        add_text(history, WQ_stringf(u"H%d", static_cast<int>(i + 2)).get_text(), earlier[i].get_text());
    return true;
}

bool YL_password_key_store::verify_last_password(const char16_t* new_password)
{
    constexpr const char16_t* fn = u"YL_password_key_store::verify_last_password";
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* history = root ? root->find_path(u"KeyStore/Protection/History") : nullptr;
    if (!history) {
        trace(fn, u"No history to check against -> No last password.\n");
        return true;
    }
    WQ_xml_node* first = history->get_child(0, nullptr);
    if (!first) {
        trace(fn, u"There is no 1st history node.\n");
        return true;
    }
    trace(fn, u"Found the 1st history node with number: %d\n", history_number(first));
    if (!has_text(first->get_text())) {
        trace(fn, u"Unable to get old password.\n");
        return true;
    }
    WQ_string candidate;
    if (!zeros_under(new_password, candidate)) return true;
    if (candidate.equals(first->get_text())) {
        trace(fn, u"New password matches last password.\n");
        return false;
    }
    return true;
}

bool YL_password_key_store::verify_password_history(const char16_t* password)
{
    constexpr const char16_t* fn = u"YL_password_key_store::verify_password_history";
    const DWORD threshold = get_policy_dword(u"password_reuse_threshold");
    if (threshold == 0) return true;
    uint8_t salt[block];
    if (!get_salt(salt)) return false;
    WQ_secure_wipe(salt, sizeof salt);
    WQ_string candidate;
    if (!zeros_under(password, candidate)) {
        const uint8_t zeros[block] = {};
        candidate = WQ_string(zeros, block, 0);
    }
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* history = root ? root->find_path(u"KeyStore/Protection/History") : nullptr;
    if (!history) {
        trace(fn, u"No history to check against -> Verification succeeded.\n");
        return true;
    }
    for (int i = 0;; ++i) {
        WQ_xml_node* entry = history->get_child(i, nullptr);
        if (!entry) break;
        const int number = history_number(entry);
        trace(fn, u"Found a history node with number: %d\n", number);
        if (static_cast<DWORD>(number) > threshold) {
            trace(fn, u"Node not in history range.\n");
            continue;
        }
        if (!has_text(entry->get_text())) {
            trace(fn, u"Unable to get history value.\n");
            continue;
        }
        if (candidate.equals(entry->get_text())) return false;
    }
    return true;
}

bool YL_password_key_store::update_last_changed()
{
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* password = root ? root->find_path(u"KeyStore/Protection/Password") : nullptr;
    WQ_xml_node* node = password ? password->get_child(0, u"LastChanged") : nullptr;
    if (!node && password) node = password->add_child(u"LastChanged");
    if (!node) {
        trace(u"YL_password_key_store::update_last_changed", u"Unable to create a last changed node!\n");
        return false;
    }
    node->set_text(WQ_local_time_text().get_text());
    return true;
}

// ---- change and recovery -------------------------------------------------------------------

bool YL_password_key_store::change_password(const char16_t* old_password, const char16_t* new_password)
{
    constexpr const char16_t* fn = u"YL_password_key_store::change_password";
    WQ_secure_bytes session_key(YL_session_key_length);
    const bool unwrapped =
        old_password ? get_session_key(old_password, session_key.data()) : get_session_key(session_key.data());
    if (!unwrapped) {
        trace(fn, u"Unable to retrieve session key using old key!\n");
        return false;
    }
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* key_node = root ? root->find_path(u"KeyStore/Protection/Password/SessionKey") : nullptr;
    WQ_xml_node* verification_node = root ? root->find_path(u"KeyStore/Protection/Password/Verification") : nullptr;
    WQ_secure_bytes wrapped = session_key;
    if (!key_node || !password_encrypt(new_password, wrapped.data(), block)) {
        trace(fn, u"Unable to encrypt session key using new key!\n");
        return false;
    }
    WQ_string verification;
    if (!verification_node || !zeros_under(new_password, verification)) {
        trace(fn, u"Unable to encrypt verification string using new key!\n");
        return false;
    }
    key_node->set_text(WQ_string(wrapped.data(), block, 0).get_text());
    verification_node->set_text(verification.get_text());
    if (!add_to_history(new_password)) {
        trace(fn, u"Unable to update the history with new password!\n");
        return false;
    }
    if (!update_last_changed()) {
        trace(fn, u"Unable to update the last changed value!\n");
        return false;
    }
    update_signature(session_key.data());
    return true;
}

bool YL_password_key_store::recover(const char16_t* new_password)
{
    constexpr const char16_t* fn = u"YL_password_key_store::recover";
    WQ_secure_bytes session_key(YL_session_key_length);
    if (!get_recovery_session_key(session_key.data())) {
        trace(fn, u"Unable to retrieve the session key via the recovery key!\n");
        return false;
    }
    WQ_secure_bytes wrapped = session_key;
    if (!password_encrypt(new_password, wrapped.data(), block)) {
        trace(fn, u"Failed to encrypt session key with password!\n");
        return false;
    }
    WQ_string verification;
    if (!zeros_under(new_password, verification)) {
        trace(fn, u"Failed to encrypt verification data with password!\n");
        return false;
    }
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* key_node = root ? root->find_path(u"KeyStore/Protection/Password/SessionKey") : nullptr;
    if (!key_node) {
        trace(fn, u"Unable to find the session key node!\n");
        return false;
    }
    WQ_xml_node* verification_node = root->find_path(u"KeyStore/Protection/Password/Verification");
    if (!verification_node) {
        trace(fn, u"Unable to find the verification node!\n");
        return false;
    }
    key_node->set_text(WQ_string(wrapped.data(), block, 0).get_text());
    verification_node->set_text(verification.get_text());
    if (!update_last_changed()) {
        trace(fn, u"Unable to update the last changed value!\n");
        return false;
    }
    if (!update_signature(session_key.data())) {
        trace(fn, u"Unable to update the signature!\n");
        return false;
    }
    return true;
}
