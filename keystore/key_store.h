// The key-store core: one ".wks" file's document, its keys (KeyInfo/KeyData
// under KeyStore/Keys), the session-key cipher, the recovery unwrap, the
// local-key policy readers and the commit that replaces the file. A plain
// YL_key_store made with the context text is the opener that opens and
// creates stores of both protection kinds. How the session key is protected
// belongs to the password and certificate stores.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/secure_memory.h"
#include "foundation/wq_path.h"
#include "foundation/wq_string.h"
#include "keystore/key_records.h"
#include "platform/types.h"

class WQ_xml_doc;
class WQ_xml_node;
class YL_password_key_store;
class YL_certificate_key_store;
struct VARIANT;

// Store types answered by get_type.
enum YL_key_store_type : DWORD { YL_store_none = 0, YL_store_password = 1, YL_store_certificate = 2 };

constexpr size_t YL_session_key_length = 32;
// The provider id of every key read from a store file.
constexpr const char16_t* YL_local_provider_id = u"WqYlLocalProvider";
// The key context of the user's default local key.
constexpr const char16_t* YL_personal_key_context = u"DLK";
// Store files come from removable media: a larger file is refused unread.
// Ten thousand keys take about 8 MiB.
constexpr uint64_t YL_key_store_size_limit = 64ull * 1024 * 1024;

// The message box that tells the user no key material could be generated
// (resource strings 350 and 351).
void YL_show_generation_failure();

// The session initialisation value: the same 32 bytes for every store.
const uint8_t* YL_session_initialisation_value();

class YL_key_store {
 public:
    // context_text: the caller's context document (policies), or null.
    explicit YL_key_store(const char16_t* context_text);
    YL_key_store(const YL_key_store&) = delete;
    YL_key_store& operator=(const YL_key_store&) = delete;

    virtual ~YL_key_store();
    // 0 here; 1 password store, 2 certificate store.
    virtual DWORD get_type();
    // Not implemented here (traced, false).
    virtual bool authenticate(bool keep);
    // True here: no history to enforce.
    virtual bool verify_password_history(const char16_t* password);
    // Not implemented here (traced, false).
    virtual bool get_session_key(uint8_t out[YL_session_key_length]);
    // In place under the given session key, or the store's own when null
    // (fetched with get_session_key, which may prompt).
    virtual bool session_encrypt(uint8_t* buffer, DWORD length, const uint8_t* session_key);
    virtual bool session_decrypt(uint8_t* buffer, DWORD length, const uint8_t* session_key);
    // Not implemented here (traced, false).
    virtual bool recover(const VARIANT& certificate);
    virtual bool recover(const char16_t* new_password);
    virtual bool commit();

    // ---- the opener: new stores that the caller deletes, or null ----------
    // Recognises the kind by the first child of KeyStore/Protection named
    // exactly "Password" or "Certificate".
    YL_key_store* open_store(const WQ_path& path);
    YL_password_key_store* open_password_store(const WQ_path& path, const char16_t* password);
    // Certificate stores come from keystore/certificate_key_store.h, whose
    // YL_certificate_key_store (context text) answers
    // init_certificate_key_store (path) and create_certificate_key_store
    // (path, certificate); a build without it opens and creates none.
    YL_certificate_key_store* open_certificate_store(const WQ_path& path);
    // A new file "{GUID}.wks" in the folder, or at the caller's path.
    YL_password_key_store* create_password_store(const WQ_path& folder, const char16_t* password);
    YL_password_key_store* create_password_store_file(const WQ_path& path, const char16_t* password);
    YL_certificate_key_store* create_certificate_store(const WQ_path& folder, const VARIANT& certificate);

    // ---- keys of this store's document ---------------------------------------
    // A new record (the caller deletes it): fresh GUID, "WQ12", 256 bits,
    // the local time, 32 random bytes from the core service; no name.
    bool generate_key(YL_encryption_key** out, bool personal);
    // Replaces the first Key of the record's GUID by a new one at the end;
    // the secret is encrypted under session_key (or the store's own).
    bool insert_key(const YL_encryption_key& record, const uint8_t* session_key);
    // Removes the first Key of that GUID; always true.
    bool delete_key(const YL_key_id& id);
    // Sets the Name of the first Key of that GUID.
    bool rename_key(const YL_key_id& id, const char16_t* name);
    // Every viable key with its secret decrypted (may prompt), appended.
    bool get_keys(YL_encryption_keys& out);
    // Every key whose KeyInfo reads, without secrets; never prompts.
    bool get_public_keys(YL_encryption_keys& out);
    // The session key unwrapped by the encryption service's recovery key.
    bool get_recovery_session_key(uint8_t out[YL_session_key_length]);
    // Renews KeyStore/Protection/Signature from the password and history texts.
    bool update_signature(const uint8_t session_key[YL_session_key_length]);

    // The commit's backup step: the file's bytes, existed = whether there was
    // anything to back up (a 0-byte file counts as none).
    bool read_contents(const WQ_path& path, WQ_secure_bytes& contents, bool& existed);
    // Recreates the file with the bytes.
    bool restore_contents(const WQ_path& path, const uint8_t* contents, size_t size);

    // A local-key policy from the context document, else the core service,
    // else the catalogue default; 0 or "" when none gives a value. The
    // number is also stored in *out when given.
    DWORD get_policy_dword(const char16_t* name, DWORD* out = nullptr);
    WQ_string get_policy_string(const char16_t* name, WQ_string* out = nullptr);

    // In place under the recovery key named by id, through the encryption service.
    bool encrypt_buffer_with_key(YL_key_id* id, BYTE* buffer, DWORD length);
    bool decrypt_buffer_with_key(YL_key_id* id, BYTE* buffer, DWORD length);

    WQ_xml_doc* document() const { return document_; }
    const WQ_string& context_text() const { return context_; }

 protected:
    // Loads the file into the document for init_*_key_store: it must exist,
    // stay below the size limit, parse, and hold a KeyStore element.
    bool load_document(const char16_t* function, const WQ_path& path);
    // Writes the document over the file at path so that a failure at any
    // moment leaves the previous file whole (the commit of both kinds).
    bool commit_document(const char16_t* function, const WQ_path& path);
    // Writes the document as a new file at path, which must not exist: it
    // appears whole or not at all (where the file system cannot rename
    // without replacing, it is written in place and removed on failure).
    bool save_new_document(const char16_t* function, const WQ_path& path);
    // Replaces the document by a new one with a declaration root; false (traced).
    bool new_document(const char16_t* function);
    // Session key length check and base64 reading shared by the unwrap steps:
    // the text of the node at path decoded to exactly 32 bytes.
    bool read_session_key_node(const char16_t* function, const char16_t* path, const char16_t* missing_node,
                               uint8_t out[YL_session_key_length]);

    WQ_xml_doc* document_;
    WQ_string context_;

 private:
    // Counts the document's keys while it is fresh from the file, so that
    // a later listing makes room for its records without walking every key
    // first (a walk that costs more than the reading once the document has
    // left the processor's caches). Only ever a hint for that room.
    void note_key_count();
    // Room to make for a listing of the keys under keys.
    size_t expected_keys(WQ_xml_node* keys) const;

    size_t key_count_hint_ = 0;

    YL_password_key_store* create_password_at(const char16_t* function, const WQ_path& path,
                                              const char16_t* password);
    // The policy's text from the context document, or (without one) from
    // the core service; false when neither holds it.
    bool fetch_policy(const char16_t* name, WQ_string& text);
};

// The file form of one Key (KeyInfo, KeyData), shared by the stores and the
// management code that copies keys between files.
// Reads a Key's KeyInfo into a fresh record (key id with the local provider
// id); false, with out left as it was, when a required attribute is missing
// or keyid is no GUID of a key.
bool YL_read_key_info(WQ_xml_node* key, YL_encryption_key& out);
// Reads the Key's KeyData into the record's secret (still encrypted); false
// when it is not usable.
bool YL_read_key_data(WQ_xml_node* key, YL_encryption_key& record);
