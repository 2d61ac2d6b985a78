// The password key store: a store whose session key is wrapped under a key
// derived from the user's password, with the verification data, the
// password history (H1 newest, at most H256), the prompt on a thread of its
// own, password changes and recovery through the recovery key. The file is
// written only by commit and by create_password_key_store.
#pragma once

#include <cstdint>

#include "foundation/secure_memory.h"
#include "foundation/wq_path.h"
#include "foundation/wq_string.h"
#include "keystore/key_store.h"

// A base that adds neither data nor operations.
class YL_exempter {
};

constexpr int YL_prompt_attempts = 3;
constexpr int YL_history_length = 256;

class YL_password_key_store : public YL_key_store, public YL_exempter {
 public:
    // Reads UsePrivateDesktop (a REG_DWORD equal to 1 asks for the private
    // desktop) from the machine settings.
    explicit YL_password_key_store(const char16_t* context_text);
    ~YL_password_key_store() override;

    DWORD get_type() override;
    // With keep clear the store forgets the password first, so the user is
    // asked again; true when a password is held afterwards.
    bool authenticate(bool keep) override;
    // The new password is not among the last password_reuse_threshold ones.
    bool verify_password_history(const char16_t* password) override;
    // Unwraps the session key with the held password, prompting for it when
    // none is held; a store whose prompt failed does not ask again.
    bool get_session_key(uint8_t out[YL_session_key_length]) override;
    using YL_key_store::recover;
    // Re-protects the store for a new password through the recovery key.
    bool recover(const char16_t* new_password) override;
    bool commit() override;

    // Loads the file. A handed-in password is verified first: a wrong one
    // is refused (traced) and the store is then refused, as after a failed
    // prompt.
    virtual bool init_password_key_store(const WQ_path& path, const char16_t* password);
    // The same for a document the opener has already loaded from path.
    bool init_loaded_password_key_store(const WQ_path& path, const char16_t* password);
    // Builds a new store file at path (none may exist there) for the
    // password, wrapping the session key for the recovery key too.
    virtual bool create_password_key_store(const WQ_path& path, const char16_t* password);

    // The fixed salt combined with KeySalt (when the store has one).
    bool get_salt(uint8_t out[32]);
    // In place under the key derived from the password.
    bool password_encrypt(const char16_t* password, uint8_t* buffer, DWORD length);
    bool password_decrypt(const char16_t* password, uint8_t* buffer, DWORD length);
    // The session key unwrapped with that password, which must verify.
    bool get_session_key(const char16_t* password, uint8_t out[YL_session_key_length]);
    // The password decrypts the verification data to 32 zero bytes.
    bool verify_password(const char16_t* password);
    // Asks the user (or delivers the held password) and waits; the held
    // password, or null when there is none.
    const char16_t* request_password();
    // The prompt thread's body: up to three attempts, on the private desktop
    // when asked for, bracketed as a unit of work.
    void password_thread();
    bool add_to_history(const char16_t* password);
    // The new password differs from the last one (H1).
    bool verify_last_password(const char16_t* new_password);
    // Re-wraps the session key and the verification data for the new
    // password; the held password stays as it was.
    bool change_password(const char16_t* old_password, const char16_t* new_password);
    bool update_last_changed();

    const WQ_path& path() const { return path_; }
    bool password_set() const { return password_set_ != 0; }
    bool private_desktop() const { return private_desktop_ != 0; }

 private:
    bool crypt(const char16_t* fn, const char16_t* password, uint8_t* buffer, DWORD length, bool encrypt);
    // base64 of 32 zero bytes encrypted under the password; false when that fails.
    bool zeros_under(const char16_t* password, WQ_string& out);
    // Holds the password (or forgets it for null).
    void hold_password(const char16_t* password);
    // Wipes the kept key of that password and its copy, if any.
    void forget_derived_key(const char16_t* password);

    WQ_string password_;
    WQ_path path_;
    uint8_t password_set_ = 0;
    uint8_t private_desktop_ = 0;
    // The last two passwords keys were derived from, with their keys, so
    // that unlocking, or a change from one password to another with its
    // history entry, derives each key once. Wiped with the store.
    struct derived_key {
        WQ_string password;
        WQ_secure_bytes key;
    };
    derived_key derived_[2];
};
