// Private to platform/linux/certstore*: what stands behind the CryptoAPI
// handles and contexts of platform/certstore.h, on OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/certstore.h"
#include "platform/error.h"
#include "platform/linux/host_path_io.h"

namespace wq::platform::certstore_detail {

struct x509_free {
    void operator()(X509* x) const { X509_free(x); }
};
struct crl_free {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct bio_free {
    void operator()(BIO* b) const { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using crl_ptr = std::unique_ptr<X509_CRL, crl_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// Sets the last error and answers the value a failing call gives.
template <class T = BOOL>
T fail(DWORD code, T value = T{})
{
    set_last_error(code);
    return value;
}

// The bytes the structures of a context point into; elements never move.
struct arena {
    std::deque<std::vector<BYTE>> blobs;
    std::deque<std::string> texts;
    std::deque<std::vector<CERT_EXTENSION>> extension_lists;

    CRYPT_INTEGER_BLOB blob(std::vector<BYTE> bytes);
    char* text(std::string value);
};

// An open store folder, shared by the store handle and the contexts taken
// from it (which look up their keys there).
struct store_folder {
    std::u16string name;
    unique_fd fd;  // O_RDONLY | O_DIRECTORY
};

struct cert_body {
    std::atomic<long> references{1};
    x509_ptr x509;
    CERT_INFO info{};
    arena storage;
    std::shared_ptr<store_folder> folder;  // null for a context of no store
    std::string file;                      // its file in that folder
    std::string stem;                      // the file name without its extension
};

// A PCCERT_CONTEXT points at the first member.
struct cert_object {
    CERT_CONTEXT context;
    cert_body* body;
};
static_assert(std::is_standard_layout_v<cert_object>);

struct crl_body {
    std::atomic<long> references{1};
    crl_ptr crl;
    CRL_INFO info{};
    arena storage;
    std::vector<CRL_ENTRY> entries;
};

struct crl_object {
    CRL_CONTEXT context;
    crl_body* body;
};
static_assert(std::is_standard_layout_v<crl_object>);

inline cert_object* object_of(PCCERT_CONTEXT c)
{
    return reinterpret_cast<cert_object*>(const_cast<CERT_CONTEXT*>(c));
}
inline crl_object* object_of(PCCRL_CONTEXT c) { return reinterpret_cast<crl_object*>(const_cast<CRL_CONTEXT*>(c)); }

// A new context (one reference) for a certificate; takes the X509 over.
PCCERT_CONTEXT make_certificate_context(x509_ptr x509, std::shared_ptr<store_folder> folder, std::string file,
                                        HCERTSTORE store);
PCCRL_CONTEXT make_crl_context(crl_ptr crl, HCERTSTORE store);

// Parsing of outside bytes: PEM (the first object) or DER (all of the bytes).
x509_ptr parse_certificate(std::string_view bytes);
crl_ptr parse_crl(std::string_view bytes);
// An unencrypted PEM private key; never asks for a password.
pkey_ptr parse_private_key(std::string_view bytes);

// The private key stored beside a context's certificate: ERROR_SUCCESS with
// the key, ERROR_FILE_NOT_FOUND when there is none, E_ACCESSDENIED for a
// file that is not safe, NTE_BAD_KEY for a key of another certificate.
DWORD load_private_key(PCCERT_CONTEXT context, pkey_ptr& key);

// The certificates of a store handle (null when it is no open store).
const std::vector<PCCERT_CONTEXT>* store_certificates(HCERTSTORE store);

// Writes a file of a store folder whole: a new file beside it (mode given,
// never through a link) is synced and renamed over it.
DWORD write_store_file(int folder, const std::string& name, std::string_view bytes, unsigned mode);

// The upper-case hex SHA-1 of bytes.
std::string sha1_hex(const BYTE* bytes, size_t size);

// The folder of the user's stores, opened; created when asked.
DWORD open_stores_folder(bool create, unique_fd& folder);
// A store folder by name (ignoring ASCII case); created when asked.
DWORD open_store_folder(std::u16string_view name, bool create, std::shared_ptr<store_folder>& out);

// File times of ASN.1 times.
uint64_t file_time_of(const ASN1_TIME* time);
inline FILETIME to_filetime(uint64_t value)
{
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}
inline uint64_t from_filetime(const FILETIME& t)
{
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace wq::platform::certstore_detail
