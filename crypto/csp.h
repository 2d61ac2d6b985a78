// WQ_csp: the certificate services of the certificate key store. It wraps a
// short secret for a certificate as an enveloped message, unwraps one with
// a private key of the user's personal store ("MY"), and refuses to unwrap
// when the recipient certificate is revoked by a CRL of the user's stores,
// listed in "Disallowed", or outside its validity period.
#pragma once

#include <cstdint>

#include "platform/certstore.h"
#include "platform/types.h"

// What the store enumeration of is_revoked carries from store to store.
struct WQ_revocation_search {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD revoked = 0;
    HCRYPTPROV provider = 0;
    uint64_t latest_revocation_time = 0;  // file time of the newest matching CRL entry seen
};

class WQ_csp {
 public:
    // The CRL entry reason removeFromCRL (ENUMERATED 8), which lifts a revocation.
    static constexpr BYTE remove_from_crl[3] = {0x0a, 0x01, 0x08};

    // Acquires the provider context and opens the personal store, tracing
    // what fails; a missing store makes every decryption fail.
    WQ_csp();
    virtual ~WQ_csp();
    WQ_csp(const WQ_csp&) = delete;
    WQ_csp& operator=(const WQ_csp&) = delete;

    // Both follow the CryptoAPI convention: a null output asks for the size
    // in *size; an output of that size is filled. 0 on success, otherwise
    // the code of the failure (never 0).
    HRESULT encrypt_message(PCCERT_CONTEXT certificate, const BYTE* data, DWORD length, BYTE* output, DWORD* size);
    // CRYPT_E_REVOKED or CERT_E_EXPIRED (output zeroed) when the certificate
    // that unwraps the message may not, on the size query too.
    HRESULT decrypt_message(const BYTE* message, DWORD length, BYTE* output, DWORD* size);

    // Once per system store of the user: the newest matching CRL entry decides.
    static BOOL enum_store_callback(const void* store_name, DWORD flags, CERT_SYSTEM_STORE_INFO* info,
                                    void* reserved, void* record);
    bool is_revoked(PCCERT_CONTEXT certificate);

 private:
    HCRYPTPROV provider_ = 0;
    HCERTSTORE personal_store_ = nullptr;
};
