// The key-store core: the opener, the keys of a store document, the session
// cipher, the recovery unwrap and the policy readers. The file's commit and
// backup steps are in key_store_file.cpp.
#include "keystore/key_store.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core_client/policy_catalogue.h"
#include "core_client/yl_core_com.h"
#include "crypto/constants.h"
#include "crypto/crypto_lib.h"
#include "foundation/scan.h"
#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "keystore/password_key_store.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "vault/encryption_impl.h"
#include "xml/xml.h"

#if __has_include("keystore/certificate_key_store.h")
#include "keystore/certificate_key_store.h"
#define YL_HAVE_CERTIFICATE_STORE 1
#else
#define YL_HAVE_CERTIFICATE_STORE 0
#endif

namespace {

constexpr const char16_t* not_in_base = u"Not implemented in base class.";

constexpr std::array<uint8_t, 32> make_session_value()
{
    std::array<uint8_t, 32> value{};
    session_value_generator generator(session_initialisation_seed);
    for (uint8_t& byte : value) byte = static_cast<uint8_t>(generator.next() & 0xff);
    return value;
}

constexpr std::array<uint8_t, 32> session_value = make_session_value();

bool has_text(const char16_t* text) { return text && *text; }

// The text when it holds something, else null.
const char16_t* text_if_any(const char16_t* text) { return has_text(text) ? text : nullptr; }

// A node's own text when it holds something; null for no node.
const char16_t* text_of(WQ_xml_node* node) { return node ? text_if_any(node->get_text()) : nullptr; }

const char16_t* child_text(WQ_xml_node* node, const char16_t* name) { return text_of(node->get_child(0, name)); }

// A fresh random GUID (RFC 4122 version 4), UuidCreate's role.
bool create_guid(GUID& out)
{
    uint8_t bytes[16];
    if (!wq::platform::os_random_bytes(bytes, sizeof bytes)) return false;
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    out.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    out.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    out.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(out.Data4, bytes + 8, 8);
    return true;
}

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Writes the record as a Key under keys, without its secret; the new Key.
WQ_xml_node* write_key(WQ_xml_node* keys, const YL_encryption_key& record, const WQ_guid& guid)
{
    WQ_xml_node* key = keys->add_child(u"Key");
    if (!key) return nullptr;
    WQ_xml_node* info = key->add_child(u"KeyInfo");
    if (!info) return key;
    info->set_attribute(u"keyid", guid.get_text());
    const char16_t* algorithm = nullptr;
    record.get_algorithm(&algorithm);
    info->set_attribute(u"algorithm", algorithm ? algorithm : u"");
    DWORD strength = 0;
    record.get_strength(&strength);
    info->set_attribute(u"strength", WQ_stringf(u"%d", static_cast<int>(strength)).get_text());
    const char16_t* name = nullptr;
    if (record.get_name(&name)) {
        if (WQ_xml_node* n = info->add_child(u"Name")) n->set_text(name);
    }
    DWORD timeout = 0;
    if (record.get_inactivity_timeout(&timeout)) {
        WQ_string text = timeout == YL_timeout_default    ? WQ_string(u"default")
                         : timeout == YL_timeout_infinite ? WQ_string(u"infinite")
                                                          : WQ_stringf(u"%d", static_cast<int>(timeout));
        if (WQ_xml_node* n = info->add_child(u"InactivityTimeout")) n->set_text(text.get_text());
    }
    const char16_t* created = nullptr;
    if (record.get_creation_time(&created)) {
        if (WQ_xml_node* n = info->add_child(u"CreationTime")) n->set_text(created);
    }
    const YL_key_id* id = nullptr;
    const char16_t* context = nullptr;
    if (record.get_key_id(&id) && id->get_key_context(&context)) {
        bool personal = WQ_equals_ascii_nocase(context, YL_personal_key_context);
        if (WQ_xml_node* n = info->add_child(u"PersonalKey")) n->set_text(personal ? u"True" : u"False");
    }
    if (WQ_xml_node* data = key->add_child(u"KeyData")) {
        data->set_attribute(u"keyid", guid.get_text());
        data->set_attribute(u"public", u"false");
        data->set_attribute(u"dataformat", u"base64");
    }
    return key;
}

}  // namespace

const uint8_t* YL_session_initialisation_value() { return session_value.data(); }

void YL_show_generation_failure()
{
    constexpr UINT text_id = 350, caption_id = 351;
    // MB_ICONHAND | MB_SETFOREGROUND | MB_TOPMOST
    constexpr UINT flags = 0x50010;
    std::unique_ptr<char16_t[]> text(WQ_load_string_resource(text_id));
    std::unique_ptr<char16_t[]> caption(WQ_load_string_resource(caption_id));
    wq::platform::MessageBoxW(nullptr, text ? text.get() : u"", caption ? caption.get() : u"", flags);
}

// ---- reading a Key -----------------------------------------------------------

namespace {

// The local provider's id, made once: every record read from a store carries
// it, and they all share this one text.
const std::shared_ptr<const WQ_string>& local_provider_text()
{
    static const std::shared_ptr<const WQ_string> text = std::make_shared<const WQ_string>(YL_local_provider_id);
    return text;
}

// The first child of each name, in one pass over the children: what
// looking each up by name would find (null where there is none).
template <size_t N>
void first_children(WQ_xml_node* parent, const std::u16string_view (&names)[N], WQ_xml_node* (&found)[N])
{
    for (WQ_xml_node*& f : found) f = nullptr;
    size_t left = N;
    for (WQ_xml_node* c = WQ_xml_first_child(parent); c && left; c = WQ_xml_next_sibling(c))
        for (size_t i = 0; i < N; ++i)
            if (!found[i] && WQ_xml_name_is(c, names[i].data(), names[i].size())) {
                found[i] = c;
                --left;
                break;
            }
}

// The values of the attributes of those names, in one pass (empty where one
// is missing, as a missing required attribute reads; names are unique
// within an element).
template <size_t N>
void attribute_values(WQ_xml_node* node, const std::u16string_view (&names)[N], std::u16string_view (&values)[N])
{
    bool found[N] = {};
    for (std::u16string_view& v : values) v = {};
    size_t left = N;
    for (WQ_xml_attrib* a = WQ_xml_first_attribute(node); a && left; a = WQ_xml_next_attribute(a))
        for (size_t i = 0; i < N; ++i)
            if (!found[i] && WQ_xml_name_is(a, names[i].data(), names[i].size())) {
                values[i] = WQ_xml_value(a);
                found[i] = true;
                --left;
                break;
            }
}

// The KeyInfo and KeyData of a Key.
struct key_parts {
    WQ_xml_node* info = nullptr;
    WQ_xml_node* data = nullptr;
};

key_parts parts_of(WQ_xml_node* key)
{
    static constexpr std::u16string_view names[] = {u"KeyInfo", u"KeyData"};
    WQ_xml_node* found[2];
    first_children(key, names, found);
    return {found[0], found[1]};
}

// KeyInfo into the record, which is first made new unless it is fresh
// already; the keyid text read, for the KeyData check. Every text the
// document hands out ends with a terminator, so a view's data is also the
// text the record's setters take.
// A KeyInfo's keyid, algorithm and strength, which it must all have, and
// the keyid read as a GUID; false when one is missing or the keyid is none.
bool key_info_attributes(WQ_xml_node* info, std::u16string_view (&values)[3], GUID& guid)
{
    static constexpr std::u16string_view attributes[] = {u"keyid", u"algorithm", u"strength"};
    attribute_values(info, attributes, values);
    return !values[0].empty() && WQ_parse_guid(values[0].data(), values[0].size(), guid) && !values[1].empty() &&
           !values[2].empty();
}

bool read_key_info(WQ_xml_node* info, YL_encryption_key& out, std::u16string_view& keyid, bool fresh)
{
    if (!info) return false;
    std::u16string_view values[3];
    GUID guid{};
    if (!key_info_attributes(info, values, guid)) return false;
    keyid = values[0];
    const std::u16string_view algorithm = values[1], strength_text = values[2];
    YL_key_id id;
    id.set_guid(guid);
    // A reserved GUID names no key of its own.
    if (!id.get_guid()) return false;
    if (!fresh) out = YL_encryption_key();
    static constexpr std::u16string_view children[] = {u"PersonalKey", u"Name", u"InactivityTimeout",
                                                        u"CreationTime"};
    WQ_xml_node* found[4];
    first_children(info, children, found);
    id.share_provider_id(local_provider_text());
    if (WQ_equals_ascii_nocase(WQ_xml_text(found[0]), u"true")) id.set_key_context(YL_personal_key_context);
    int32_t strength = 0;
    if (!WQ_scan_decimal(strength_text.data(), strength)) strength = 0;
    out.set_key_id(std::move(id));
    out.set_algorithm(algorithm.data(), static_cast<DWORD>(strength));
    if (const std::u16string_view name = WQ_xml_text(found[1]); !name.empty()) out.set_name(name.data());
    if (const std::u16string_view timeout = WQ_xml_text(found[2]); !timeout.empty()) {
        int32_t value = 0;
        if (WQ_equals_ascii_nocase(timeout, u"infinite"))
            out.set_inactivity_timeout(YL_timeout_infinite);
        else if (WQ_equals_ascii_nocase(timeout, u"default"))
            out.set_inactivity_timeout(YL_timeout_default);
        else if (WQ_scan_decimal(timeout.data(), value))
            out.set_inactivity_timeout(static_cast<DWORD>(value));
    }
    if (const std::u16string_view created = WQ_xml_text(found[3]); !created.empty())
        out.set_creation_time(created.data());
    return true;
}

// KeyData into the record's secret (still encrypted). info_keyid, when
// given, is the KeyInfo's keyid text: the same text names the same GUID, so
// only a differing one is parsed.
bool read_key_data(WQ_xml_node* data, YL_encryption_key& record, std::u16string_view info_keyid)
{
    const GUID* wanted = record.guid();
    if (!data || !wanted) return false;
    static constexpr std::u16string_view attributes[] = {u"keyid", u"public", u"dataformat"};
    std::u16string_view values[3];
    attribute_values(data, attributes, values);
    const std::u16string_view keyid = values[0], is_public = values[1];
    if (keyid.empty()) return false;
    if (info_keyid.size() != keyid.size() ||
        std::memcmp(keyid.data(), info_keyid.data(), keyid.size() * sizeof(char16_t)) != 0) {
        GUID guid{};
        if (!WQ_parse_guid(keyid.data(), keyid.size(), guid) || !same_guid(guid, *wanted)) return false;
    }
    if (is_public.empty() || WQ_equals_ascii_nocase(is_public, u"true")) return false;
    if (!WQ_equals_ascii_nocase(values[2], u"base64")) return false;
    static constexpr std::u16string_view secret_name[] = {u"Secret"};
    WQ_xml_node* secret_node[1];
    first_children(data, secret_name, secret_node);
    const std::u16string_view secret = WQ_xml_text(secret_node[0]);
    if (secret.empty()) return false;
    // The decoder passes over characters outside the alphabet; a text that
    // yields no byte is no secret. Key secrets fit the stack; a longer text
    // is counted first and decoded onto the heap.
    uint8_t small[192];
    if (secret.size() / 4 * 3 + 3 <= sizeof small) {
        const size_t n = WQ_decode_base64_text(secret, small);
        const bool any = n != 0;
        if (any) record.set_secret(small, static_cast<DWORD>(n));
        WQ_secure_wipe(small, n);
        return any;
    }
    WQ_secure_bytes bytes(WQ_decode_base64_text(secret, nullptr));
    if (bytes.empty()) return false;
    WQ_decode_base64_text(secret, bytes.data());
    record.set_secret(bytes.data(), static_cast<DWORD>(bytes.size()));
    return true;
}

// Every Key under keys in order, in one pass: the first Key from a child on.
WQ_xml_node* key_from(WQ_xml_node* c)
{
    constexpr std::u16string_view key_name = u"Key";
    while (c && !WQ_xml_name_is(c, key_name.data(), key_name.size())) c = WQ_xml_next_sibling(c);
    return c;
}

WQ_xml_node* first_key(WQ_xml_node* keys) { return key_from(WQ_xml_first_child(keys)); }

WQ_xml_node* next_key(WQ_xml_node* key) { return key_from(WQ_xml_next_sibling(key)); }

// The guid of a Key's KeyInfo, when it reads.
bool key_info_guid(WQ_xml_node* key, GUID& out)
{
    std::u16string_view values[3];
    return key_info_attributes(parts_of(key).info, values, out);
}

// The first Key under keys whose KeyInfo reads with that GUID, or null.
WQ_xml_node* key_with_guid(WQ_xml_node* keys, const GUID& wanted)
{
    for (WQ_xml_node* key = first_key(keys); key; key = next_key(key)) {
        GUID guid{};
        if (key_info_guid(key, guid) && same_guid(guid, wanted)) return key;
    }
    return nullptr;
}

}  // namespace

bool YL_read_key_info(WQ_xml_node* key, YL_encryption_key& out)
{
    std::u16string_view keyid;
    return read_key_info(key ? key->get_child(0, u"KeyInfo") : nullptr, out, keyid, false);
}

bool YL_read_key_data(WQ_xml_node* key, YL_encryption_key& record)
{
    return read_key_data(key ? key->get_child(0, u"KeyData") : nullptr, record, {});
}

// ---- construction and the base's answers -------------------------------------

YL_key_store::YL_key_store(const char16_t* context_text)
    : document_(create_xml_doc()), context_(context_text ? context_text : u"")
{
}

YL_key_store::~YL_key_store()
{
    if (document_) document_->release();
}

DWORD YL_key_store::get_type() { return YL_store_none; }

bool YL_key_store::authenticate(bool)
{
    trace(u"YL_key_store::authenticate", not_in_base);
    return false;
}

bool YL_key_store::verify_password_history(const char16_t*) { return true; }

bool YL_key_store::get_session_key(uint8_t*)
{
    trace(u"YL_key_store::get_session_key", not_in_base);
    return false;
}

bool YL_key_store::recover(const VARIANT&)
{
    trace(u"YL_key_store::recover", not_in_base);
    return false;
}

bool YL_key_store::recover(const char16_t*)
{
    trace(u"YL_key_store::recover", not_in_base);
    return false;
}

bool YL_key_store::commit()
{
    trace(u"YL_key_store::commit", not_in_base);
    return false;
}

namespace {

// The session cipher in place, under the given key or the store's own.
template <typename GetKey>
bool session_crypt(const char16_t* fn, bool encrypt, uint8_t* buffer, DWORD length, const uint8_t* session_key,
                   GetKey get_key)
{
    WQ_secure_bytes own;
    if (!session_key) {
        own.resize(YL_session_key_length);
        if (!get_key(own.data())) {
            trace(fn, u"Unable to get session key from key store!\n");
            return false;
        }
        session_key = own.data();
    }
    return encrypt ? Crypto_lib::lib_encrypt_buffer(session_key, YL_session_initialisation_value(), buffer, length)
                   : Crypto_lib::lib_decrypt_buffer(session_key, YL_session_initialisation_value(), buffer, length);
}

}  // namespace

bool YL_key_store::session_encrypt(uint8_t* buffer, DWORD length, const uint8_t* session_key)
{
    return session_crypt(u"YL_key_store::session_encrypt", true, buffer, length, session_key,
                         [this](uint8_t* out) { return get_session_key(out); });
}

bool YL_key_store::session_decrypt(uint8_t* buffer, DWORD length, const uint8_t* session_key)
{
    return session_crypt(u"YL_key_store::session_decrypt", false, buffer, length, session_key,
                         [this](uint8_t* out) { return get_session_key(out); });
}

// ---- the opener ------------------------------------------------------------------

YL_key_store* YL_key_store::open_store(const WQ_path& path)
{
    constexpr const char16_t* fn = u"YL_key_store::open_store";
    if (!load_document(fn, path)) return nullptr;
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* store = root ? root->get_child(0, u"KeyStore") : nullptr;
    WQ_xml_node* protection = store ? store->get_child(0, u"Protection") : nullptr;
    if (!protection) {
        trace(fn, u"KeyStore node contained no 'Protection' node!\n");
        return nullptr;
    }
    // The kind is told by the exact element names.
    for (int i = 0;; ++i) {
        WQ_xml_node* child = protection->get_child(i, nullptr);
        if (!child) break;
        const std::u16string_view name = child->get_name();
        if (name == u"Password") {
            // The document just read and recognised is the store's: reading
            // the file again would cost as much again, and could meet a file
            // changed in between.
            std::unique_ptr<YL_password_key_store> opened(new (std::nothrow) YL_password_key_store(context_.get_text()));
            if (!opened) {
                trace(fn, u"Insufficient memory to create password key store!\n");
                return nullptr;
            }
            std::swap(static_cast<YL_key_store*>(opened.get())->document_, document_);
            if (!opened->init_loaded_password_key_store(path, nullptr)) return nullptr;
            return opened.release();
        }
        if (name == u"Certificate") {
#if YL_HAVE_CERTIFICATE_STORE
            return open_certificate_store(path);
#else
            open_certificate_store(path);  // traced: this build has no certificate stores
            return nullptr;
#endif
        }
    }
    trace(fn, u"No matching key store type was found!\n");
    return nullptr;
}

YL_password_key_store* YL_key_store::open_password_store(const WQ_path& path, const char16_t* password)
{
    std::unique_ptr<YL_password_key_store> store(new (std::nothrow) YL_password_key_store(context_.get_text()));
    if (!store) {
        trace(u"YL_key_store::open_password_store", u"Insufficient memory to create password key store!\n");
        return nullptr;
    }
    if (!store->init_password_key_store(path, password)) return nullptr;
    return store.release();
}

YL_certificate_key_store* YL_key_store::open_certificate_store(const WQ_path& path)
{
#if YL_HAVE_CERTIFICATE_STORE
    std::unique_ptr<YL_certificate_key_store> store(new (std::nothrow) YL_certificate_key_store(context_.get_text()));
    if (!store) {
        trace(u"YL_key_store::open_certificate_store", u"Insufficient memory to create certificate key store!\n");
        return nullptr;
    }
    if (!store->init_certificate_key_store(path)) return nullptr;
    return store.release();
#else
    (void)path;
    trace(u"YL_key_store::open_certificate_store", u"Certificate key stores are not available!\n");
    return nullptr;
#endif
}

namespace {

// folder\{GUID}.wks for a fresh GUID; "" when no GUID can be made.
WQ_path new_store_path(const WQ_path& folder)
{
    GUID guid{};
    if (!create_guid(guid)) return WQ_path();
    WQ_string name(WQ_guid(guid).get_text());
    name.append(u".wks");
    return folder.join(WQ_path(name));
}

}  // namespace

YL_password_key_store* YL_key_store::create_password_at(const char16_t* fn, const WQ_path& path,
                                                        const char16_t* password)
{
    std::unique_ptr<YL_password_key_store> store(new (std::nothrow) YL_password_key_store(context_.get_text()));
    if (!store || !path.has_text()) {
        trace(fn, u"Insufficient memory to create password key store!\n");
        return nullptr;
    }
    // A failed creation leaves no file of its own at the path: the file is
    // written under a temporary name and takes the path only by a rename
    // that refuses an existing file, and a file that took it but could not
    // be made lasting is removed by the save itself. Whatever is there
    // after a failure is another store (one that was there, or one that
    // another process created meanwhile), so nothing is deleted here.
    if (!store->create_password_key_store(path, password)) return nullptr;
    return store.release();
}

YL_password_key_store* YL_key_store::create_password_store(const WQ_path& folder, const char16_t* password)
{
    return create_password_at(u"YL_key_store::create_password_store", new_store_path(folder), password);
}

YL_password_key_store* YL_key_store::create_password_store_file(const WQ_path& path, const char16_t* password)
{
    return create_password_at(u"YL_key_store::create_password_store_file", path, password);
}

YL_certificate_key_store* YL_key_store::create_certificate_store(const WQ_path& folder, const VARIANT& certificate)
{
#if YL_HAVE_CERTIFICATE_STORE
    WQ_path path = new_store_path(folder);
    std::unique_ptr<YL_certificate_key_store> store(new (std::nothrow) YL_certificate_key_store(context_.get_text()));
    if (!store || !path.has_text()) {
        trace(u"YL_key_store::create_certificate_store", u"Insufficient memory to create certificate key store!\n");
        return nullptr;
    }
    // As for password stores, a failed creation leaves no file of its own.
    if (!store->create_certificate_key_store(path, certificate)) return nullptr;
    return store.release();
#else
    (void)folder;
    (void)certificate;
    trace(u"YL_key_store::create_certificate_store", u"Certificate key stores are not available!\n");
    return nullptr;
#endif
}

// ---- keys ----------------------------------------------------------------------------

bool YL_key_store::generate_key(YL_encryption_key** out, bool personal)
{
    constexpr const char16_t* fn = u"YL_key_store::generate_key";
    if (out) *out = nullptr;
    WQ_secure_bytes secret(YL_session_key_length);
    {
        YL_core_com core(YL_core_com::service);
        if (FAILED(core.get_random_number(secret.data()))) {
            trace(fn, u"Failed to generate secret!\n");
            YL_show_generation_failure();
            return false;
        }
    }
    std::unique_ptr<YL_encryption_key> record(new (std::nothrow) YL_encryption_key());
    GUID guid{};
    if (!record || !out || !create_guid(guid)) {
        trace(fn, u"Failed to allocate key object!\n");
        return false;
    }
    YL_key_id id;
    id.set_guid(guid);
    id.set_provider_id(YL_local_provider_id);
    if (personal) id.set_key_context(YL_personal_key_context);
    record->set_algorithm(u"WQ12", 256);
    record->set_creation_time(WQ_local_time_text().get_text());
    record->set_key_id(id);
    record->set_secret(secret.data(), static_cast<DWORD>(secret.size()));
    *out = record.release();
    return true;
}

bool YL_key_store::insert_key(const YL_encryption_key& record, const uint8_t* session_key)
{
    constexpr const char16_t* fn = u"YL_key_store::insert_key";
    const GUID* wanted = record.guid();
    const YL_key_id* record_id = nullptr;
    if (!wanted || !record.get_key_id(&record_id) || !record_id->get_guid()) {
        trace(fn, u"Key has no id to store it under!\n");
        return false;
    }
    WQ_xml_node* root = document_->get_root();
    if (!root) {
        if (!document_->create_new() || !(root = document_->get_root())) return false;
    }
    WQ_xml_node* keys = root->find_path(u"KeyStore/Keys");
    if (!keys) {
        WQ_xml_node* store = root->get_child(0, u"KeyStore");
        if (!store) store = root->add_child(u"KeyStore");
        if (!store) {
            trace(fn, u"Unable to insert KeyStore node!\n");
            return false;
        }
        keys = store->add_child(u"Keys");
        if (!keys) {
            trace(fn, u"Unable to insert Keys node!\n");
            return false;
        }
    }
    if (WQ_xml_node* old = key_with_guid(keys, *wanted)) old->destroy();
    const WQ_guid guid(*wanted);
    WQ_xml_node* key = write_key(keys, record, guid);
    if (!key) return false;
    const uint8_t* secret = nullptr;
    DWORD length = 0;
    if (record.get_secret(&secret, &length)) {
        WQ_secure_bytes copy(secret, secret + length);
        if (!session_encrypt(copy.data(), length, session_key)) {
            key->destroy();
            return false;
        }
        WQ_xml_node* data = key->get_child(0, u"KeyData");
        WQ_xml_node* text = data ? data->add_child(u"Secret") : nullptr;
        if (!text) {
            key->destroy();
            return false;
        }
        text->set_text(WQ_string(copy.data(), copy.size(), 0).get_text());
    }
    return true;
}

namespace {

// The first Key under KeyStore/Keys whose KeyInfo reads with that GUID;
// traced as the delete and rename searches do.
WQ_xml_node* find_key(WQ_xml_doc* document, const char16_t* fn, const YL_key_id& id, bool& have_keys)
{
    WQ_xml_node* root = document->get_root();
    WQ_xml_node* keys = root ? root->find_path(u"KeyStore/Keys") : nullptr;
    have_keys = keys != nullptr;
    if (!keys) {
        trace(fn, u"Unable to find keys at all, we are done.\n");
        return nullptr;
    }
    GUID wanted{};
    if (!id.get_guid(&wanted)) return nullptr;
    return key_with_guid(keys, wanted);
}

}  // namespace

bool YL_key_store::delete_key(const YL_key_id& id)
{
    constexpr const char16_t* fn = u"YL_key_store::delete_key";
    bool have_keys = false;
    if (WQ_xml_node* key = find_key(document_, fn, id, have_keys)) {
        trace(fn, u"Found key with matching ID, removing node.\n");
        key->destroy();
    }
    return true;
}

bool YL_key_store::rename_key(const YL_key_id& id, const char16_t* name)
{
    constexpr const char16_t* fn = u"YL_key_store::rename_key";
    bool have_keys = false;
    WQ_xml_node* key = find_key(document_, fn, id, have_keys);
    if (!key) return false;
    trace(fn, u"Found key with matching ID, renaming node.\n");
    WQ_xml_node* info = key->get_child(0, u"KeyInfo");
    WQ_xml_node* node = info ? info->get_child(0, u"Name") : nullptr;
    if (!node) return false;
    node->set_text(name ? name : u"");
    return true;
}

namespace {

// KeyStore/Keys of the document, traced as the listings report its absence.
WQ_xml_node* listed_keys(const char16_t* fn, WQ_xml_doc* document)
{
    WQ_xml_node* root = document->get_root();
    if (!root) {
        trace(fn, u"Unable to retreive root node!\n");
        return nullptr;
    }
    WQ_xml_node* keys = root->find_path(u"KeyStore/Keys");
    if (!keys) trace(fn, u"Unable to find keys!\n");
    return keys;
}

}  // namespace

namespace {

// The Key elements under keys, so that a list can make room for them at once.
size_t count_keys(WQ_xml_node* keys)
{
    size_t count = 0;
    for (WQ_xml_node* key = first_key(keys); key; key = next_key(key)) ++count;
    return count;
}

}  // namespace

void YL_key_store::note_key_count()
{
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* keys = root ? root->find_path(u"KeyStore/Keys") : nullptr;
    key_count_hint_ = keys ? count_keys(keys) : 0;
}

size_t YL_key_store::expected_keys(WQ_xml_node* keys) const
{
    return key_count_hint_ ? key_count_hint_ : count_keys(keys);
}

bool YL_key_store::get_keys(YL_encryption_keys& out)
{
    constexpr const char16_t* fn = u"YL_key_store::get_keys";
    WQ_xml_node* keys = listed_keys(fn, document_);
    if (!keys) return false;
    // Records are read and decrypted where they will stay, at the end of
    // out; on a failure out is cut back to what it held.
    const size_t held = out.size();
    out.reserve(held + expected_keys(keys));
    const bool traced = trace_wanted();
    size_t seen = 0;
    for (WQ_xml_node* key = first_key(keys); key; key = next_key(key), ++seen) {
        YL_encryption_key& record = out.add_empty();
        const key_parts parts = parts_of(key);
        std::u16string_view keyid;
        if (!read_key_info(parts.info, record, keyid, true) || !read_key_data(parts.data, record, keyid)) {
            out.truncate(out.size() - 1);
            continue;
        }
        if (traced) trace(fn, u"Extracted key with id: '%s'\n", WQ_guid(*record.guid()).get_text());
    }
    key_count_hint_ = seen;
    if (out.size() == held) {
        trace(fn, u"Found no viable keys!\n");
        return false;
    }
    WQ_secure_bytes session_key(YL_session_key_length);
    if (!get_session_key(session_key.data())) {
        out.truncate(held);
        trace(fn, u"Unable to get session key!\n");
        return false;
    }
    // One library key context for every secret: the session cipher under
    // the session key, as session_decrypt runs it, without setting the key
    // up again for each.
    Crypto_lib_key cipher(session_key.data());
    for (size_t i = held; i < out.size(); ++i) {
        YL_encryption_key& record = out[i];
        if (!record.crypt_secret([&](uint8_t* bytes, DWORD length) {
                return cipher.decrypt(YL_session_initialisation_value(), bytes, length);
            })) {
            trace(fn, u"Unable to decrypt the secret for key with id: '%s'\n", WQ_guid(*record.guid()).get_text());
            out.truncate(held);
            return false;
        }
    }
    return true;
}

bool YL_key_store::get_public_keys(YL_encryption_keys& out)
{
    constexpr const char16_t* fn = u"YL_key_store::get_public_keys";
    WQ_xml_node* keys = listed_keys(fn, document_);
    if (!keys) return false;
    // Each record is read where it stays; one that does not read is dropped.
    const size_t held = out.size();
    out.reserve(held + expected_keys(keys));
    size_t seen = 0;
    for (WQ_xml_node* key = first_key(keys); key; key = next_key(key), ++seen) {
        std::u16string_view keyid;
        if (!read_key_info(parts_of(key).info, out.add_empty(), keyid, true)) out.truncate(out.size() - 1);
    }
    key_count_hint_ = seen;
    return out.size() > held;
}

bool YL_key_store::read_session_key_node(const char16_t* fn, const char16_t* path, const char16_t* missing_node,
                                         uint8_t out[YL_session_key_length])
{
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* node = root ? root->find_path(path) : nullptr;
    if (!node) {
        trace(fn, missing_node);
        return false;
    }
    const char16_t* text = node->get_text();
    if (!has_text(text)) {
        trace(fn, u"Session key node data missing!\n");
        return false;
    }
    WQ_secure_bytes bytes;
    if (!WQ_string(text).decode_base64(bytes, 0) || bytes.size() != YL_session_key_length) {
        trace(fn, u"Session key is of wrong size!\n");
        return false;
    }
    std::memcpy(out, bytes.data(), YL_session_key_length);
    return true;
}

bool YL_key_store::get_recovery_session_key(uint8_t out[YL_session_key_length])
{
    constexpr const char16_t* fn = u"YL_key_store::get_recovery_session_key";
    WQ_secure_bytes key(YL_session_key_length);
    if (!read_session_key_node(fn, u"KeyStore/Protection/Recovery/SessionKey",
                               u"Failed to find the recovery session key node!\n", key.data()))
        return false;
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* recovery = root ? root->find_path(u"KeyStore/Protection/Recovery") : nullptr;
    if (!recovery) {
        trace(fn, u"Failed to find the recovery node!\n");
        return false;
    }
    WQ_xml_node* recovery_key = recovery->get_child(0, u"RecoveryKey");
    if (!recovery_key) {
        trace(fn, u"Failed to find the recovery key node!\n");
        return false;
    }
    const char16_t* id_text = recovery_key->get_text();
    if (!has_text(id_text)) {
        trace(fn, u"Failed to get the recovery key ID!\n");
        return false;
    }
    YL_key_id id;
    id.set_guid(*WQ_guid(id_text).get_guid());
    if (const char16_t* provider = child_text(recovery, u"RecoveryProvider")) id.set_provider_id(provider);
    if (const char16_t* context = child_text(recovery, u"RecoveryContext")) id.set_key_context(context);
    if (!decrypt_buffer_with_key(&id, key.data(), static_cast<DWORD>(key.size()))) {
        trace(fn, u"Failed to decrypt session key with recovery key!\n");
        return false;
    }
    std::memcpy(out, key.data(), YL_session_key_length);
    return true;
}

bool YL_key_store::encrypt_buffer_with_key(YL_key_id* id, BYTE* buffer, DWORD length)
{
    YL_encryption_impl service;
    return service.encrypt_buffer(id, buffer, length);
}

bool YL_key_store::decrypt_buffer_with_key(YL_key_id* id, BYTE* buffer, DWORD length)
{
    YL_encryption_impl service;
    return service.decrypt_buffer(id, buffer, length);
}

// ---- policies ------------------------------------------------------------------------

bool YL_key_store::fetch_policy(const char16_t* name, WQ_string& text)
{
    if (!name) return false;
    if (context_.is_empty()) {
        YL_core_com core(YL_core_com::user_mode);
        char16_t* value = nullptr;
        if (SUCCEEDED(core.get_policy_value(name, &value)) && value) {
            text = WQ_string(value);
            WQ_free_text(value);
            return true;
        }
        WQ_free_text(value);
        return false;
    }
    WQ_xml_doc* context = create_xml_doc();
    struct releaser {
        WQ_xml_doc* doc;
        ~releaser() { doc->release(); }
    } hold{context};
    if (!context->load_string(context_.get_text())) return false;
    WQ_xml_node* root = context->get_root();
    WQ_string path(u"context/policies/");
    path.append(name);
    WQ_xml_node* node = root ? root->find_path(path.get_text()) : nullptr;
    if (!node || !has_text(node->get_text())) return false;
    text = WQ_string(node->get_text());
    return true;
}

DWORD YL_key_store::get_policy_dword(const char16_t* name, DWORD* out)
{
    int32_t value = 0;
    bool found = false;
    if (name && context_.is_empty()) {
        YL_core_com core(YL_core_com::user_mode);
        DWORD number = 0;
        found = SUCCEEDED(core.get_policy_value(name, &number));
        if (found) value = static_cast<int32_t>(number);
    } else {
        WQ_string text;
        found = fetch_policy(name, text) && WQ_scan_decimal(text.get_text(), value);
    }
    if (!found) {
        char16_t* fallback = nullptr;
        if (get_policy_default(name, &fallback)) {
            if (!WQ_scan_decimal(fallback, value)) value = 0;
        }
        delete[] fallback;
    }
    if (out) *out = static_cast<DWORD>(value);
    return static_cast<DWORD>(value);
}

WQ_string YL_key_store::get_policy_string(const char16_t* name, WQ_string* out)
{
    WQ_string text;
    if (!fetch_policy(name, text)) {
        char16_t* fallback = nullptr;
        text = get_policy_default(name, &fallback) && fallback ? WQ_string(fallback) : WQ_string(u"");
        delete[] fallback;
    }
    if (out) *out = text;
    return text;
}
