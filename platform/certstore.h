// Certificate stores, CRLs and enveloped messages as the CryptoAPI calls the
// system makes offer them, on the user's own certificate stores. No system
// or OpenSSL header here; the Linux implementation is platform/linux/certstore*.cpp.
//
// The current user's system stores are folders below the user's application
// data folder (special folder 26 of platform/drives.h):
//   <AppData>\Microsoft\SystemCertificates\<store name>  (a folder)
// Every folder there is a store ("MY", "CA", "Root", "Disallowed", ...);
// store names compare ignoring ASCII case. A store holds
//   <name>.crt, .cer or .pem   a certificate (PEM or DER)
//   <name>.crl                 a CRL (PEM or DER)
//   <name>.key                 the private key of <name>'s certificate (PEM),
//                              used only when it is a regular file, not a link,
//                              owned by this user, linked once and owner-only
// Files that do not parse are passed over; the rest of the store still works.
// A store handle holds what its folder held when it was opened.
//
// Certificate contexts carry the encoded certificate and its information as
// CryptoAPI holds it: the issuer and subject as their encoded names, the
// serial number's encoded integer bytes least significant byte first, the
// validity as file times. Enveloped messages are CMS (PKCS #7)
// EnvelopedData for one RSA recipient named by issuer and serial number,
// content encrypted with DES-EDE3-CBC, DER-encoded.
//
// Failures set the thread's last error (platform/error.h); CryptoAPI codes
// are HRESULT values kept as the DWORD GetLastError gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

using HCRYPTPROV = uintptr_t;
using HCERTSTORE = void*;

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    char* pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};

struct CERT_EXTENSION {
    char* pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};

struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRL_ENTRY {
    CRYPT_INTEGER_BLOB SerialNumber;
    FILETIME RevocationDate;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};

struct CRL_INFO {
    DWORD dwVersion;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME ThisUpdate;
    FILETIME NextUpdate;
    DWORD cCRLEntry;
    CRL_ENTRY* rgCRLEntry;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};

struct CRL_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCrlEncoded;
    DWORD cbCrlEncoded;
    CRL_INFO* pCrlInfo;
    HCERTSTORE hCertStore;
};
using PCCRL_CONTEXT = const CRL_CONTEXT*;

struct CERT_SYSTEM_STORE_INFO {
    DWORD cbSize;
};

struct CRYPT_ENCRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    HCRYPTPROV hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void* pvEncryptionAuxInfo;
    DWORD dwFlags;
    DWORD dwInnerContentType;
};
static_assert(sizeof(CRYPT_ENCRYPT_MESSAGE_PARA) == 56, "the encryption parameters keep their 56-byte layout");

struct CRYPT_DECRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    DWORD cCertStore;
    HCERTSTORE* rghCertStore;
};
static_assert(sizeof(CRYPT_DECRYPT_MESSAGE_PARA) == 24, "the decryption parameters keep their 24-byte layout");

// Called once per system store with its name (const char16_t*); FALSE stops.
using PFN_CERT_ENUM_SYSTEM_STORE = BOOL (*)(const void* system_store, DWORD flags, CERT_SYSTEM_STORE_INFO* info,
                                            void* reserved, void* arg);

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;
constexpr DWORD CERT_FIND_SUBJECT_CERT = 0x000B0000;  // issuer and serial number of a CERT_INFO
constexpr DWORD CERT_FIND_EXISTING = 0x000D0000;      // the identical encoded certificate
constexpr DWORD CRYPT_FORMAT_STR_MULTI_LINE = 0x0001;

constexpr const char* szOID_RSA_DES_EDE3_CBC = "1.2.840.113549.3.7";
constexpr const char* szOID_CRL_REASON_CODE = "2.5.29.21";

// CryptoAPI codes set as the last error.
constexpr DWORD NTE_BAD_KEY = 0x80090003;
constexpr DWORD NTE_BAD_LEN = 0x80090004;
constexpr DWORD NTE_BAD_DATA = 0x80090005;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
constexpr DWORD NTE_EXISTS = 0x8009000F;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
constexpr DWORD CRYPT_E_UNKNOWN_ALGO = 0x80091002;
constexpr DWORD CRYPT_E_INVALID_MSG_TYPE = 0x80091004;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_NO_DECRYPT_CERT = 0x8009200C;
constexpr DWORD CRYPT_E_REVOKED = 0x80092010;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr DWORD CERT_E_EXPIRED = 0x800B0101;

// CryptAcquireContextW with the default container and provider of type
// PROV_RSA_FULL: its keyset is the user's SystemCertificates folder, which
// CRYPT_NEWKEYSET creates (owner-only). Without it a missing folder is
// NTE_BAD_KEYSET, with it an existing one NTE_EXISTS; CRYPT_VERIFYCONTEXT
// needs none. Named containers and providers are NTE_BAD_KEYSET.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, const char16_t* container, const char16_t* provider_name,
                          DWORD provider_type, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// CertOpenSystemStoreW: the current user's store of that name, created
// (owner-only) when missing. A provider of 0 is the default one.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV provider, const char16_t* store_name);
// CertCloseStore: contexts taken from the store stay valid until freed.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// CertEnumSystemStore over CERT_SYSTEM_STORE_CURRENT_USER, in name order.
BOOL CertEnumSystemStore(DWORD flags, void* location, void* arg, PFN_CERT_ENUM_SYSTEM_STORE callback);

// Enumerations free the previous context and answer the next one, or null
// with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE store, PCCRL_CONTEXT previous);

// CertFindCertificateInStore for CERT_FIND_ANY, CERT_FIND_EXISTING (a
// PCCERT_CONTEXT), CERT_FIND_SUBJECT_CERT (a CERT_INFO*) and
// CERT_FIND_SHA1_HASH (a CRYPT_DATA_BLOB*). Frees previous.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD find_flags, DWORD find_type,
                                          const void* find_para, PCCERT_CONTEXT previous);

// CertCreateCertificateContext from DER bytes; the context belongs to no store.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
// Null is allowed; TRUE.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT context);
BOOL CertFreeCRLContext(PCCRL_CONTEXT context);

// CertFindCertificateInCRL: TRUE with *entry the CRL's entry for the
// certificate (same issuer name, same serial number) or null when it has
// none; FALSE for missing arguments.
BOOL CertFindCertificateInCRL(PCCERT_CONTEXT certificate, PCCRL_CONTEXT crl, DWORD flags, void* reserved,
                              CRL_ENTRY** entry);

// CertFindExtension: the first extension with that object id, or null
// (CRYPT_E_NOT_FOUND).
CERT_EXTENSION* CertFindExtension(const char* object_id, DWORD count, CERT_EXTENSION* extensions);

// CryptFormatObject of an encoded value as wide text (with its NUL, size in
// bytes): the CRL reason code as "Key Compromise (1)" and the like, other
// values as hexadecimal bytes. ERROR_MORE_DATA with the size when the
// buffer is too small; CRYPT_E_ASN1_BADTAG for a reason code that does not decode.
BOOL CryptFormatObject(DWORD encoding, DWORD format_type, DWORD format_string_type, void* format_struct,
                       const char* struct_type, const BYTE* encoded, DWORD encoded_size, void* format,
                       DWORD* format_size);

// CertVerifyTimeValidity: -1 before NotBefore, 1 after NotAfter, 0 within;
// a null time is now.
LONG CertVerifyTimeValidity(const FILETIME* time, const CERT_INFO* info);

// CryptEncryptMessage for one RSA recipient with szOID_RSA_DES_EDE3_CBC. A
// null output asks for the size; a short one is ERROR_MORE_DATA with the size.
// CRYPT_E_UNKNOWN_ALGO for another cipher or a recipient key that is not
// RSA, NTE_BAD_LEN for an RSA key too short to carry the content key,
// E_INVALIDARG for other recipient counts or encodings and for more than
// 0x7fffffff bytes of data.
BOOL CryptEncryptMessage(const CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD recipient_count,
                         PCCERT_CONTEXT recipients[], const BYTE* data, DWORD size, BYTE* encrypted,
                         DWORD* encrypted_size);

// CryptDecryptMessage: finds the recipient among the certificates of the
// given stores that have a usable private key, and answers the content and
// (when asked) a context of that certificate, on the size query too.
// CRYPT_E_ASN1_BADTAG for bytes that are no message, CRYPT_E_INVALID_MSG_TYPE
// for a message that is not enveloped for one key-transport recipient,
// CRYPT_E_NO_DECRYPT_CERT when no store holds the certificate with its key,
// NTE_BAD_KEY for a key file that does not belong to the certificate,
// E_ACCESSDENIED for a key file that is not owner-only, NTE_BAD_DATA when
// the content does not decrypt.
BOOL CryptDecryptMessage(const CRYPT_DECRYPT_MESSAGE_PARA* para, const BYTE* encrypted, DWORD encrypted_size,
                         BYTE* decrypted, DWORD* decrypted_size, PCCERT_CONTEXT* exchange_certificate);

// For tools and tests: filling and listing the current user's stores.
// Results are Windows error numbers or the codes above.
namespace wq::platform::certstore {

// The logical path of the folder that holds the user's stores.
bool stores_folder(std::u16string& folder);

// What a listing shows of a certificate.
struct certificate_summary {
    std::string thumbprint;  // SHA-1 of the encoded certificate, upper-case hex
    std::string subject;     // the names as RFC 2253 text
    std::string issuer;
    std::string serial;      // hex, most significant byte first
    uint64_t not_before = 0, not_after = 0;  // file times
    bool has_private_key = false;
};

struct crl_summary {
    std::string issuer;
    uint64_t this_update = 0;
    size_t entries = 0;
};

// The names of the user's stores, in name order.
DWORD list_stores(std::vector<std::u16string>& names);
DWORD list_certificates(std::u16string_view store, std::vector<certificate_summary>& out);
DWORD list_crls(std::u16string_view store, std::vector<crl_summary>& out);

// Puts a certificate (PEM or DER bytes) into a store, with its private key
// when key_pem is not empty (the key must belong to the certificate:
// NTE_BAD_KEY). A PEM certificate that carries its key in the same text is
// taken with it. Answers the thumbprint.
DWORD import_certificate(std::u16string_view store, std::string_view certificate, std::string_view key_pem,
                         std::string& thumbprint);
// Puts the certificate and key of a PKCS #12 file into a store; of a file
// without a key, its first certificate. An empty password also opens a file
// made without one.
DWORD import_pkcs12(std::u16string_view store, std::string_view pkcs12, std::string_view password,
                    std::string& thumbprint);
// Puts a CRL (PEM or DER) into a store.
DWORD add_crl(std::u16string_view store, std::string_view crl);
// Takes a certificate (by thumbprint, any letter case) and its key out of a store.
DWORD remove_certificate(std::u16string_view store, std::string_view thumbprint);
// Copies a certificate, never its key, from one store into another.
DWORD copy_certificate(std::u16string_view from, std::string_view thumbprint, std::u16string_view to);

}  // namespace wq::platform::certstore
