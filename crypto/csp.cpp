// WQ_csp (crypto/csp.h) on the certificate services of platform/certstore.h.
#include "crypto/csp.h"

#include <cstring>

#include "foundation/trace.h"
#include "foundation/wq_string.h"
#include "platform/error.h"

namespace {

constexpr DWORD message_encoding = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
constexpr DWORD reason_text_bytes = 1024;

// The last error of a failed call; a failure is never answered as 0.
HRESULT failure_code()
{
    DWORD code = GetLastError();
    return code ? static_cast<HRESULT>(code) : E_FAIL;
}

}  // namespace

WQ_csp::WQ_csp()
{
    static constexpr const char16_t* source = u"WQ_csp::WQ_csp";
    trace_function(source, 0);
    if (!CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_FULL, 0)) {
        provider_ = 0;
        if (GetLastError() == NTE_BAD_KEYSET &&
            !CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            provider_ = 0;
            trace(source, u"Failed to acquire context!\n");
            trace_last_error(source);
        }
    }
    personal_store_ = CertOpenSystemStoreW(provider_, u"MY");
    if (!personal_store_) {
        trace(source, u"Failed to open certificate store!\n");
        trace_last_error(source);
    }
}

WQ_csp::~WQ_csp()
{
    trace_function(u"WQ_csp::~WQ_csp", 0);
    if (personal_store_) CertCloseStore(personal_store_, 0);
    if (provider_) CryptReleaseContext(provider_, 0);
}

HRESULT WQ_csp::encrypt_message(PCCERT_CONTEXT certificate, const BYTE* data, DWORD length, BYTE* output,
                                DWORD* size)
{
    static constexpr const char16_t* source = u"WQ_csp::encrypt_message";
    trace_function(source, 0);
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = message_encoding;
    para.hCryptProv = 0;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_DES_EDE3_CBC);
    PCCERT_CONTEXT recipients[1] = {certificate};
    if (CryptEncryptMessage(&para, 1, recipients, data, length, output, size)) return S_OK;
    HRESULT code = failure_code();
    trace_error(source, static_cast<DWORD>(code));
    return code;
}

HRESULT WQ_csp::decrypt_message(const BYTE* message, DWORD length, BYTE* output, DWORD* size)
{
    static constexpr const char16_t* source = u"WQ_csp::decrypt_message";
    trace_function(source, 0);
    HCERTSTORE stores[1] = {personal_store_};
    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = message_encoding;
    para.cCertStore = 1;
    para.rghCertStore = stores;
    PCCERT_CONTEXT exchange = nullptr;
    if (!CryptDecryptMessage(&para, message, length, output, size, &exchange)) {
        HRESULT code = failure_code();
        trace_error(source, static_cast<DWORD>(code));
        return code;
    }
    HRESULT answer = S_OK;
    if (exchange) {
        if (is_revoked(exchange)) {
            answer = static_cast<HRESULT>(CRYPT_E_REVOKED);
            if (output && size) WQ_secure_wipe(output, *size);
        }
        if (CertVerifyTimeValidity(nullptr, exchange->pCertInfo) != 0) {
            answer = static_cast<HRESULT>(CERT_E_EXPIRED);
            if (output && size) WQ_secure_wipe(output, *size);
        }
        CertFreeCertificateContext(exchange);
    }
    if (answer != S_OK) trace_error(source, static_cast<DWORD>(answer));
    return answer;
}

BOOL WQ_csp::enum_store_callback(const void* store_name, DWORD, CERT_SYSTEM_STORE_INFO*, void*, void* record)
{
    static constexpr const char16_t* source = u"WQ_csp::enum_store_callback";
    auto* search = static_cast<WQ_revocation_search*>(record);
    const auto* name = static_cast<const char16_t*>(store_name);
    if (!search || !name || search->revoked) return 1;
    HCERTSTORE store = CertOpenSystemStoreW(search->provider, name);
    if (!store) return 1;
    for (PCCRL_CONTEXT crl = CertEnumCRLsInStore(store, nullptr); crl; crl = CertEnumCRLsInStore(store, crl)) {
        CRL_ENTRY* entry = nullptr;
        if (!CertFindCertificateInCRL(search->certificate, crl, 0, nullptr, &entry) || !entry) continue;
        uint64_t when = (static_cast<uint64_t>(entry->RevocationDate.dwHighDateTime) << 32) |
                        entry->RevocationDate.dwLowDateTime;
        trace(source, u"Found matching CRL in store: %s\n", name);
        WQ_string when_text(WQ_file_time{when});
        trace(source, u"Revocation date: %s\n", when_text.is_null() ? u"" : when_text.get_text());

        CERT_EXTENSION* reason = CertFindExtension(szOID_CRL_REASON_CODE, entry->cExtension, entry->rgExtension);
        char16_t text[reason_text_bytes / sizeof(char16_t)] = {};
        DWORD text_size = reason_text_bytes;
        bool readable = reason && CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, szOID_CRL_REASON_CODE,
                                                    reason->Value.pbData, reason->Value.cbData, text, &text_size);
        if (readable) trace(source, u"Reason code: %s\n", text);
        // An entry without a readable reason code is a revocation for an
        // unspecified reason; only a newer removeFromCRL entry lifts it.
        if (when > search->latest_revocation_time) {
            search->latest_revocation_time = when;
            if (readable && reason->Value.cbData == sizeof remove_from_crl &&
                std::memcmp(reason->Value.pbData, remove_from_crl, sizeof remove_from_crl) == 0) {
                trace(source, u"Setting non revoked!\n");
                search->revoked = 0;
            } else {
                trace(source, u"Setting revoked!\n");
                search->revoked = 1;
            }
        }
    }
    CertCloseStore(store, 0);
    return 1;
}

bool WQ_csp::is_revoked(PCCERT_CONTEXT certificate)
{
    WQ_revocation_search search;
    search.certificate = certificate;
    search.provider = provider_;
    CertEnumSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, nullptr, &search, &WQ_csp::enum_store_callback);
    if (search.revoked) return true;
    bool distrusted = false;
    if (HCERTSTORE disallowed = CertOpenSystemStoreW(provider_, u"Disallowed")) {
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(disallowed, message_encoding, 0, CERT_FIND_EXISTING, certificate, nullptr);
        distrusted = found != nullptr;
        CertFreeCertificateContext(found);
        CertCloseStore(disallowed, 0);
    }
    return distrusted;
}
