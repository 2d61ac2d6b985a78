// The certificate key store: a store whose session key travels in an
// enveloped message addressed to one of the user's certificates, so only a
// holder of its private key in the personal store unwraps it; the session
// key is wrapped for the recovery key too, which re-protects the store for
// a new certificate. No password, history, verification data or signature.
// The file is written only by commit and by create_certificate_key_store.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/csp.h"
#include "foundation/secure_memory.h"
#include "foundation/wq_path.h"
#include "keystore/key_store.h"
#include "platform/certstore.h"

class YL_certificate_key_store : public YL_key_store {
 public:
    // Creates the certificate services with the store.
    explicit YL_certificate_key_store(const char16_t* context_text);
    ~YL_certificate_key_store() override;

    DWORD get_type() override;
    // Unwraps the session key once and forgets it; never prompts.
    bool authenticate(bool keep) override;
    // Unwraps KeyStore/Protection/Certificate/SessionKey with the personal
    // store's key; refused for a revoked, distrusted or out-of-date certificate.
    bool get_session_key(uint8_t out[YL_session_key_length]) override;
    using YL_key_store::recover;
    // Re-protects the session key (taken through the recovery key) for the
    // certificate of the block; the store must still be committed.
    bool recover(const VARIANT& certificate) override;
    bool commit() override;

    // Loads the file at path.
    virtual bool init_certificate_key_store(const WQ_path& path);
    // Builds a new store file at path (none may exist there) for the
    // certificate of the block, with the recovery policies of the core service.
    virtual bool create_certificate_key_store(const WQ_path& path, const VARIANT& certificate);

    // The session key wrapped for the certificate as an enveloped message.
    bool certificate_encrypt(PCCERT_CONTEXT certificate, const uint8_t session_key[YL_session_key_length],
                             WQ_secure_bytes& message);
    // What an enveloped message carries, unwrapped by the personal store.
    bool certificate_decrypt(const uint8_t* message, size_t length, WQ_secure_bytes& out);

    const WQ_path& path() const { return path_; }

 private:
    WQ_path path_;
    std::unique_ptr<WQ_csp> certificate_services_;
};
