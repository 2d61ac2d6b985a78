// Linux side of platform/certstore.h: the tools' calls that fill, list and
// empty the user's stores. Only platform/linux may include system headers;
// OpenSSL stays in the certstore files.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/certstore_internal.h"
#include "platform/linux/sys_calls.h"

namespace wq::platform::certstore {

using namespace certstore_detail;

namespace {

// PKCS #12 with a wrong password (ERROR_INVALID_PASSWORD).
constexpr DWORD wrong_password = 86;


// BIO_get_mem_ptr only lends the buffer, which the BIO still owns, so the text is copied out
// before the caller's BIO is freed. The copy is an ordinary string that nobody wipes: use it for
// names, certificates and CRLs, not for private keys.
std::string bio_text(BIO* bio)
{
    BUF_MEM* content = nullptr;
    BIO_get_mem_ptr(bio, &content);
    return content ? std::string(content->data, content->length) : std::string();
}

// Renders the name into a memory BIO in RFC 2253 form, which puts the last name component first. A
// failure gives the same empty text as a name without components.
std::string name_text(const X509_NAME* name)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
    return bio_text(bio.get());
}

// BN_bn2hex writes capitals, two digits to a byte, so a serial of 10 reads "0A" and 4660 reads
// "1234". A failed conversion gives an empty text; both free calls accept null.
std::string serial_text(const ASN1_INTEGER* serial)
{
    BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
    char* hex = number ? BN_bn2hex(number) : nullptr;
    std::string text = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

// A store that exists, opened as a handle.
class open_store {
 public:
    // The folder is looked up first so that a missing store is answered CRYPT_E_NOT_FOUND instead
    // of a path error; other errors pass through unchanged. Call it once per object, since the
    // destructor closes the one handle kept here.
    DWORD open(std::u16string_view name)
    {
        std::shared_ptr<store_folder> exists;
        DWORD found = open_store_folder(name, false, exists);
        if (found == ERROR_FILE_NOT_FOUND || found == ERROR_PATH_NOT_FOUND) return CRYPT_E_NOT_FOUND;
        if (found != ERROR_SUCCESS) return found;
        store_ = CertOpenSystemStoreW(0, std::u16string(exists->name).c_str());
        return store_ ? ERROR_SUCCESS : get_last_error();
    }
    ~open_store() { CertCloseStore(store_, 0); }
    HCERTSTORE get() const { return store_; }

    // The certificate with that thumbprint (ignoring letter case), or null.
    PCCERT_CONTEXT find(std::string_view thumbprint) const
    {
        // Each step gives the previous context back to the enumeration, so a full walk leaves
        // nothing to free. A match leaves the loop early, and its context then belongs to the
        // caller, who must free it.
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store_, nullptr); c;
             c = CertEnumCertificatesInStore(store_, c)) {
            std::string own = sha1_hex(c->pbCertEncoded, c->cbCertEncoded);
            // The lengths are compared first because std::equal reads as many characters of the
            // thumbprint as own has. Only the caller's letters are raised to capitals, so "ab12"
            // finds "AB12"; the match relies on sha1_hex writing capitals.
            if (own.size() == thumbprint.size() &&
                std::equal(own.begin(), own.end(), thumbprint.begin(), [](char a, char b) {
                    return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : b);
                }))
                return c;
        }
        return nullptr;
    }

 private:
    HCERTSTORE store_ = nullptr;
};

// Writes a certificate, and its key before it, into a store.
DWORD put_certificate(std::u16string_view store, X509* certificate, EVP_PKEY* key, std::string& thumbprint)
{
    // Checked before the store is opened, so a key that does not belong to the certificate changes
    // nothing on disk.
    if (key && X509_check_private_key(certificate, key) != 1) {
        ERR_clear_error();
        return NTE_BAD_KEY;
    }
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length <= 0) return CRYPT_E_ASN1_BADTAG;
    // The stem is the SHA-1 of the DER form, the same value find() compares. One certificate
    // therefore gets the same file names whether it arrived as PEM, DER or PKCS #12.
    std::string stem = sha1_hex(der, static_cast<size_t>(length));
    OPENSSL_free(der);
    std::shared_ptr<store_folder> folder;
    DWORD opened = open_store_folder(store, true, folder);
    if (opened != ERROR_SUCCESS) return opened;
    struct stat st {};
    // Must be asked before the key is written, as afterwards a new key file cannot be told from an
    // earlier one. The cleanup below needs the answer to leave an earlier key in place.
    bool had_key = syscalls().fstatat(folder->fd.get(), (stem + ".key").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (key) {
        // A secure memory BIO clears its buffer when freed, and the key text goes to the file as a
        // view of that buffer, so no unwiped string copy of it is made here.
        bio_ptr pem(BIO_new(BIO_s_secmem()));
        if (!pem || !PEM_write_bio_PrivateKey(pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
            return static_cast<DWORD>(E_OUTOFMEMORY);
        BUF_MEM* content = nullptr;
        BIO_get_mem_ptr(pem.get(), &content);
        DWORD written = write_store_file(folder->fd.get(), stem + ".key",
                                         std::string_view(content->data, content->length), 0600);
        if (written != ERROR_SUCCESS) return written;
    }
    bio_ptr pem(BIO_new(BIO_s_mem()));
    if (!pem || !PEM_write_bio_X509(pem.get(), certificate)) return static_cast<DWORD>(E_OUTOFMEMORY);
    DWORD written = write_store_file(folder->fd.get(), stem + ".crt", bio_text(pem.get()), 0600);
    if (written == ERROR_SUCCESS)
        thumbprint = stem;
    else if (key && !had_key)
        syscalls().unlinkat(folder->fd.get(), (stem + ".key").c_str(), 0);  // no key is left without its certificate
    return written;
}

// The key of a PKCS #12 file with the certificate it belongs to or, in a
// file without a key, its first certificate. Files of older tools encrypt
// with RC2 and the like, which only OpenSSL's legacy provider has; it is
// loaded for a second attempt alone, beside the default provider.
bool parse_pkcs12(PKCS12* parsed, const char* pass, EVP_PKEY*& key, X509*& certificate)
{
    STACK_OF(X509)* others = nullptr;
    bool done = PKCS12_parse(parsed, pass, &key, &certificate, &others) == 1;
    if (!done) {
        sk_X509_pop_free(others, X509_free);
        others = nullptr;
        ERR_clear_error();
        // The last argument keeps OpenSSL's fallback to the default provider. Without it, loading
        // a provider explicitly would switch that fallback off, and the algorithms the legacy
        // provider lacks would be missing.
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        done = legacy && PKCS12_parse(parsed, pass, &key, &certificate, &others) == 1;
        if (legacy) OSSL_PROVIDER_unload(legacy);
    }
    // Without a key PKCS12_parse singles out no certificate and puts them all in others. Shifting
    // one off the stack passes its ownership to the caller, so the pop_free below does not release
    // it. A null stack counts as -1 and is skipped.
    if (done && !key && !certificate && sk_X509_num(others) > 0) certificate = sk_X509_shift(others);
    sk_X509_pop_free(others, X509_free);
    return done;
}

}  // namespace

DWORD list_certificates(std::u16string_view store, std::vector<certificate_summary>& out)
{
    out.clear();
    open_store opened;
    DWORD result = opened.open(store);
    if (result != ERROR_SUCCESS) return result;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(opened.get(), nullptr); c;
         c = CertEnumCertificatesInStore(opened.get(), c)) {
        // Borrowed from the context, so it is valid only until the enumeration moves on and must
        // not be freed here.
        X509* x = object_of(c)->body->x509.get();
        certificate_summary s;
        s.thumbprint = sha1_hex(c->pbCertEncoded, c->cbCertEncoded);
        s.subject = name_text(X509_get_subject_name(x));
        s.issuer = name_text(X509_get_issuer_name(x));
        s.serial = serial_text(X509_get0_serialNumber(x));
        s.not_before = from_filetime(c->pCertInfo->NotBefore);
        s.not_after = from_filetime(c->pCertInfo->NotAfter);
        pkey_ptr key;
        // The key is really loaded, not just looked for, so one that cannot be read or parsed is
        // listed as absent. The loaded key is released at the end of each round.
        s.has_private_key = load_private_key(c, key) == ERROR_SUCCESS;
        out.push_back(std::move(s));
    }
    return ERROR_SUCCESS;
}

DWORD list_crls(std::u16string_view store, std::vector<crl_summary>& out)
{
    out.clear();
    open_store opened;
    DWORD result = opened.open(store);
    if (result != ERROR_SUCCESS) return result;
    // As with certificates, each step releases the previous context, so everything the summary
    // needs is copied out within the round.
    for (PCCRL_CONTEXT c = CertEnumCRLsInStore(opened.get(), nullptr); c; c = CertEnumCRLsInStore(opened.get(), c)) {
        crl_summary s;
        s.issuer = name_text(X509_CRL_get_issuer(object_of(c)->body->crl.get()));
        s.this_update = from_filetime(c->pCrlInfo->ThisUpdate);
        s.entries = c->pCrlInfo->cCRLEntry;
        out.push_back(std::move(s));
    }
    return ERROR_SUCCESS;
}

DWORD import_certificate(std::u16string_view store, std::string_view certificate, std::string_view key_pem,
                         std::string& thumbprint)
{
    x509_ptr x = parse_certificate(certificate);
    if (!x) return CRYPT_E_ASN1_BADTAG;
    pkey_ptr key;
    // A separate key text takes precedence; otherwise the certificate text is searched for a key
    // in the same PEM file. The marker is the tail shared by headers such as "BEGIN PRIVATE
    // KEY-----" and "BEGIN RSA PRIVATE KEY-----". A key that is present but unreadable fails the
    // import instead of being dropped silently.
    if (!key_pem.empty()) {
        key = parse_private_key(key_pem);
        if (!key) return NTE_BAD_KEY;
    } else if (certificate.find("PRIVATE KEY-----") != std::string_view::npos) {
        key = parse_private_key(certificate);
        if (!key) return NTE_BAD_KEY;
    }
    return put_certificate(store, x.get(), key.get(), thumbprint);
}

DWORD import_pkcs12(std::u16string_view store, std::string_view pkcs12, std::string_view password,
                    std::string& thumbprint)
{
    const unsigned char* at = reinterpret_cast<const unsigned char*>(pkcs12.data());
    PKCS12* parsed = d2i_PKCS12(nullptr, &at, static_cast<long>(pkcs12.size()));
    if (!parsed) {
        ERR_clear_error();
        return CRYPT_E_ASN1_BADTAG;
    }
    // The OpenSSL calls want a zero-terminated password, which a string_view does not promise.
    // This copy is wiped below, before any return.
    std::string secret(password);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    DWORD result = ERROR_SUCCESS;
    // A file made without a password is keyed by no password at all, which
    // differs from the empty one; an empty password given opens either.
    const char* pass = secret.c_str();
    // With an empty password, null is chosen when the file has no MAC or its MAC verifies with
    // null. Otherwise pass stays "" and the next check tries that.
    if (secret.empty() && (!PKCS12_mac_present(parsed) || PKCS12_verify_mac(parsed, nullptr, 0))) pass = nullptr;
    // Only a MAC can show that the password is wrong. In a file without one, a wrong password
    // surfaces as a failed parse and is answered NTE_BAD_DATA.
    if (pass && PKCS12_mac_present(parsed) && !PKCS12_verify_mac(parsed, pass, static_cast<int>(secret.size())))
        result = wrong_password;
    else if (!parse_pkcs12(parsed, pass, key, certificate))
        result = NTE_BAD_DATA;
    else if (!certificate)
        result = CRYPT_E_NOT_FOUND;
    OPENSSL_cleanse(secret.data(), secret.size());
    ERR_clear_error();
    PKCS12_free(parsed);
    // Ownership is taken before the result is looked at, so the early return frees whatever was
    // parsed.
    x509_ptr owned_certificate(certificate);
    pkey_ptr owned_key(key);
    if (result != ERROR_SUCCESS) return result;
    return put_certificate(store, certificate, key, thumbprint);
}

DWORD add_crl(std::u16string_view store, std::string_view crl)
{
    crl_ptr parsed = parse_crl(crl);
    if (!parsed) return CRYPT_E_ASN1_BADTAG;
    unsigned char* der = nullptr;
    int length = i2d_X509_CRL(parsed.get(), &der);
    if (length <= 0) return CRYPT_E_ASN1_BADTAG;
    // The name comes from the CRL's own content, so a newer CRL of the same issuer gets a file of
    // its own beside the older one.
    std::string stem = sha1_hex(der, static_cast<size_t>(length));
    OPENSSL_free(der);
    bio_ptr pem(BIO_new(BIO_s_mem()));
    if (!pem || !PEM_write_bio_X509_CRL(pem.get(), parsed.get())) return static_cast<DWORD>(E_OUTOFMEMORY);
    std::shared_ptr<store_folder> folder;
    DWORD opened = open_store_folder(store, true, folder);
    if (opened != ERROR_SUCCESS) return opened;
    return write_store_file(folder->fd.get(), stem + ".crl", bio_text(pem.get()), 0600);
}

DWORD remove_certificate(std::u16string_view store, std::string_view thumbprint)
{
    open_store opened;
    DWORD result = opened.open(store);
    if (result != ERROR_SUCCESS) return result;
    PCCERT_CONTEXT found = opened.find(thumbprint);
    if (!found) return CRYPT_E_NOT_FOUND;
    cert_body* body = object_of(found)->body;
    int folder = body->folder->fd.get();
    // The certificate goes first: if it cannot be removed, its key is kept and the pair stays
    // usable. A missing key file is no error, since a certificate may be stored without one.
    if (syscalls().unlinkat(folder, body->file.c_str(), 0) != 0) result = error_from_errno(errno);
    if (result == ERROR_SUCCESS && syscalls().unlinkat(folder, (body->stem + ".key").c_str(), 0) != 0 &&
        errno != ENOENT)
        result = error_from_errno(errno);
    // Freed last, because body and the folder descriptor used above are reached through this
    // context.
    CertFreeCertificateContext(found);
    return result;
}

DWORD copy_certificate(std::u16string_view from, std::string_view thumbprint, std::u16string_view to)
{
    open_store opened;
    DWORD result = opened.open(from);
    if (result != ERROR_SUCCESS) return result;
    PCCERT_CONTEXT found = opened.find(thumbprint);
    if (!found) return CRYPT_E_NOT_FOUND;
    std::string copied;
    // The null key means that only the certificate is copied; a private key stays behind in the
    // source store. The thumbprint returned is dropped, as the copy has the one the caller asked
    // for.
    result = put_certificate(to, object_of(found)->body->x509.get(), nullptr, copied);
    CertFreeCertificateContext(found);
    return result;
}

}  // namespace wq::platform::certstore
