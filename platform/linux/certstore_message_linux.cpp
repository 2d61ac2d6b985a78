// Linux side of platform/certstore.h: enveloped messages (CMS EnvelopedData,
// DES-EDE3-CBC, one RSA key-transport recipient). Only platform/linux may
// include system headers; OpenSSL stays in the certstore files.
#include <openssl/cms.h>
#include <openssl/err.h>

#include <cstring>

#include "platform/linux/certstore_internal.h"
#include "platform/linux/wiped_bytes.h"

using namespace wq::platform;
using namespace wq::platform::certstore_detail;

namespace {

// DES-EDE3 carries a 24-byte content key; PKCS #1 v1.5 needs 11 bytes more.
constexpr int smallest_wrapping_modulus = 24 + 11;

// Encrypts a block of bytes for one certificate holder and opens such a message again, offering
// CryptoAPI calls on top of OpenSSL's CMS code. Encryption checks the parameters, decodes the
// recipient's certificate, builds the message and serialises it to DER. Decryption parses the DER,
// then searches the caller's stores for the certificate the message names and for its private key.
// Both finish in give_out, so a size query costs the full work each time. Failures reach the
// caller as Windows codes passed to fail().
struct cms_free {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using cms_ptr = std::unique_ptr<CMS_ContentInfo, cms_free>;

// Hands bytes to the caller the CryptoAPI way: a null buffer asks for the
// size, a short one is ERROR_MORE_DATA with the size.
BOOL give_out(const BYTE* bytes, size_t size, BYTE* out, DWORD* out_size)
{
    if (size > 0xffffffffu) return fail(static_cast<DWORD>(E_OUTOFMEMORY));
    DWORD needed = static_cast<DWORD>(size);
    if (!out) {
        *out_size = needed;
        return 1;
    }
    // An exact fit passes. With 100 bytes ready and *out_size at 64, the caller gets 100 back and
    // nothing is copied.
    if (*out_size < needed) {
        *out_size = needed;
        return fail(ERROR_MORE_DATA);
    }
    // Empty content may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (needed) std::memcpy(out, bytes, needed);
    *out_size = needed;
    return 1;
}

}  // namespace

BOOL CryptEncryptMessage(const CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD recipient_count,
                         PCCERT_CONTEXT recipients[], const BYTE* data, DWORD size, BYTE* encrypted,
                         DWORD* encrypted_size)
{
    // Null data is accepted only with size 0. The upper limit keeps the later cast to int from
    // going negative, which BIO_new_mem_buf would take as a request to measure a string.
    if (!para || para->cbSize != sizeof(CRYPT_ENCRYPT_MESSAGE_PARA) || !encrypted_size ||
        !(para->dwMsgEncodingType & PKCS_7_ASN_ENCODING) || (!data && size) || size > 0x7fffffff)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    const char* cipher = para->ContentEncryptionAlgorithm.pszObjId;
    if (!cipher || std::strcmp(cipher, szOID_RSA_DES_EDE3_CBC) != 0) return fail(CRYPT_E_UNKNOWN_ALGO);
    if (recipient_count != 1 || !recipients || !recipients[0] || !recipients[0]->pbCertEncoded)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    // The recipient is read from its encoded form, so a context made anywhere serves.
    const unsigned char* at = recipients[0]->pbCertEncoded;
    x509_ptr recipient(d2i_X509(nullptr, &at, static_cast<long>(recipients[0]->cbCertEncoded)));
    ERR_clear_error();
    if (!recipient) return fail(CRYPT_E_ASN1_BADTAG);
    // The key is borrowed from recipient: it must not be freed here and lives only as long as
    // recipient does.
    EVP_PKEY* key = X509_get0_pubkey(recipient.get());
    ERR_clear_error();
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return fail(CRYPT_E_UNKNOWN_ALGO);
    // The size is in bytes: a 2048-bit key gives 256, far above the 35 needed.
    if (EVP_PKEY_get_size(key) < smallest_wrapping_modulus) return fail(NTE_BAD_LEN);

    STACK_OF(X509)* certificates = sk_X509_new_null();
    if (!certificates || !sk_X509_push(certificates, recipient.get())) {
        sk_X509_free(certificates);
        return fail(static_cast<DWORD>(E_OUTOFMEMORY));
    }
    static const BYTE nothing = 0;
    // BIO_new_mem_buf refuses a null pointer, so empty data is passed as zero bytes of a dummy.
    bio_ptr in(BIO_new_mem_buf(size ? data : &nothing, static_cast<int>(size)));
    // Without CMS_BINARY the content would be treated as text and its line ends rewritten.
    cms_ptr message(in ? CMS_encrypt(certificates, in.get(), EVP_des_ede3_cbc(), CMS_BINARY) : nullptr);
    // This frees the list but not its element, which recipient still owns.
    sk_X509_free(certificates);
    unsigned char* der = nullptr;
    int length = message ? i2d_CMS_ContentInfo(message.get(), &der) : -1;
    ERR_clear_error();
    if (length <= 0) return fail(static_cast<DWORD>(0x80091001));  // CRYPT_E_MSG_ERROR
    BOOL given = give_out(der, static_cast<size_t>(length), encrypted, encrypted_size);
    OPENSSL_free(der);
    return given;
}

BOOL CryptDecryptMessage(const CRYPT_DECRYPT_MESSAGE_PARA* para, const BYTE* encrypted, DWORD encrypted_size,
                         BYTE* decrypted, DWORD* decrypted_size, PCCERT_CONTEXT* exchange_certificate)
{
    // Cleared before any check, so a failed call leaves no stale pointer with the caller.
    if (exchange_certificate) *exchange_certificate = nullptr;
    if (!para || para->cbSize != sizeof(CRYPT_DECRYPT_MESSAGE_PARA) || !decrypted_size ||
        !(para->dwMsgAndCertEncodingType & PKCS_7_ASN_ENCODING) || (para->cCertStore && !para->rghCertStore) ||
        (!encrypted && encrypted_size))
        return fail(static_cast<DWORD>(E_INVALIDARG));
    if (!encrypted_size || encrypted_size > 0x7fffffff) return fail(CRYPT_E_ASN1_BADTAG);
    const unsigned char* at = encrypted;
    cms_ptr message(d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(encrypted_size)));
    ERR_clear_error();
    // Parsing moves at past the message; bytes left over make the whole input invalid.
    if (!message || at != encrypted + encrypted_size) return fail(CRYPT_E_ASN1_BADTAG);
    if (OBJ_obj2nid(CMS_get0_type(message.get())) != NID_pkcs7_enveloped) return fail(CRYPT_E_INVALID_MSG_TYPE);
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(message.get());
    if (!infos || sk_CMS_RecipientInfo_num(infos) != 1) return fail(CRYPT_E_INVALID_MSG_TYPE);
    CMS_RecipientInfo* info = sk_CMS_RecipientInfo_value(infos, 0);
    if (CMS_RecipientInfo_type(info) != CMS_RECIPINFO_TRANS) return fail(CRYPT_E_INVALID_MSG_TYPE);

    // The answer if no candidate gets as far as decryption. A missing key file leaves it as it is,
    // another load error replaces it, and the last such error wins.
    DWORD why = CRYPT_E_NO_DECRYPT_CERT;
    for (DWORD s = 0; s < para->cCertStore; ++s) {
        const std::vector<PCCERT_CONTEXT>* certificates = store_certificates(para->rghCertStore[s]);
        if (!certificates) continue;
        for (PCCERT_CONTEXT candidate : *certificates) {
            X509* x = object_of(candidate)->body->x509.get();
            if (CMS_RecipientInfo_ktri_cert_cmp(info, x) != 0) continue;
            pkey_ptr key;
            DWORD loaded = load_private_key(candidate, key);
            if (loaded != ERROR_SUCCESS) {
                if (loaded != ERROR_FILE_NOT_FOUND) why = loaded;
                continue;
            }
            bio_ptr out(BIO_new(BIO_s_secmem()));
            int done = out ? CMS_decrypt(message.get(), key.get(), x, nullptr, out.get(), CMS_BINARY) : 0;
            ERR_clear_error();
            // The first matching certificate whose key loads settles the result: a failure here
            // ends the search.
            if (done != 1) return fail(NTE_BAD_DATA);
            BUF_MEM* content = nullptr;
            BIO_get_mem_ptr(out.get(), &content);
            BOOL given = give_out(content ? reinterpret_cast<const BYTE*>(content->data) : nullptr,
                                  content ? content->length : 0, decrypted, decrypted_size);
            // The caller gets a reference of its own, after a successful size query too.
            if (given && exchange_certificate) *exchange_certificate = CertDuplicateCertificateContext(candidate);
            return given;
        }
    }
    return fail(why);
}
