// Test certificates made with OpenSSL (tests/certstore/test_pki.h).
#include "tests/certstore/test_pki.h"

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace wq::test {

namespace {

// Builds throwaway keys, certificates, revocation lists, PKCS #12 files and CMS messages in memory
// with OpenSSL and hands them to tests as strings. Keys and certificates pass between the
// functions as PEM text, which is parsed into owning pointers where it is needed and serialised
// again for the result. A test CA takes its key from a shared, locked pool and signs itself in its
// constructor; that key then signs the certificates it issues and its CRLs. A failed check empties
// OpenSSL's error queue before it throws, so a later call does not find stale errors there.
void check(bool ok, const char* what)
{
    if (!ok) {
        ERR_clear_error();
        throw std::runtime_error(std::string("OpenSSL: ") + what);
    }
}

// A stateless deleter with the OpenSSL free function as a template argument, so the pointer
// aliases below need no deleter object passed to their constructors.
template <class T, void (*F)(T*)>
struct freer {
    void operator()(T* p) const { F(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using x509_ptr = std::unique_ptr<X509, freer<X509, X509_free>>;
using bio_ptr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;

// BIO_get_mem_ptr only lends the buffer, which still belongs to the BIO. The bytes are therefore
// copied out by length before the caller's BIO goes away.
std::string bio_string(BIO* bio)
{
    BUF_MEM* m = nullptr;
    BIO_get_mem_ptr(bio, &m);
    return std::string(m->data, m->length);
}

pkey_ptr read_key(const std::string& pem)
{
    // The memory BIO reads straight from the string without copying it, so pem has to outlive the
    // BIO. It does, as both end with this call.
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Empty or malformed PEM gives a null key and ends here as an exception. An identity without a
    // key (key_pem "") thus cannot be used where a private key is needed.
    check(key != nullptr, "read key");
    return key;
}

x509_ptr read_certificate(const std::string& pem)
{
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    x509_ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(x != nullptr, "read certificate");
    return x;
}

std::string key_pem(EVP_PKEY* key)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    return bio_string(bio.get());
}

// Collects the forms of one certificate that tests compare against. It must run after signing,
// because the DER bytes and the thumbprint include the signature. The key text is stored as given,
// without a check that it belongs to the certificate.
pki_identity identity_of(X509* x, const std::string& key)
{
    pki_identity id;
    bio_ptr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), x) == 1, "write certificate");
    id.certificate_pem = bio_string(bio.get());
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, so it has to be released
    // with OPENSSL_free once the copy and the digest are made.
    int n = i2d_X509(x, &der);
    check(n > 0, "encode certificate");
    id.certificate_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der, static_cast<size_t>(n), digest);
    OPENSSL_free(der);
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char b : digest) {
        // High half first, so the byte 0xA5 becomes "A5" and 20 digest bytes become 40 characters.
        id.thumbprint.push_back(hex[b >> 4]);
        id.thumbprint.push_back(hex[b & 15]);
    }
    unsigned char* name = nullptr;
    n = i2d_X509_NAME(X509_get_issuer_name(x), &name);
    id.issuer_der.assign(name, name + n);
    OPENSSL_free(name);
    unsigned char* serial = nullptr;
    // Serial 300 encodes as 02 02 01 2C. Dropping tag and length leaves 01 2C, and the reversal
    // below gives 2C 01. Serial 128 encodes as 02 02 00 80, so its sign byte is kept and ends up
    // last: 80 00.
    n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &serial);
    // Short-form length: tag, length, content.
    id.serial_le.assign(serial + 2, serial + n);
    OPENSSL_free(serial);
    std::reverse(id.serial_le.begin(), id.serial_le.end());
    id.key_pem = key;
    return id;
}

// Adds one extension written in OpenSSL's configuration syntax. It must be called before signing,
// as the signature covers the extensions. For a self-signed certificate, x and issuer are the same
// object.
void add_extension(X509* x, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    // Sets the context's database pointer to null; the next call fills in the other fields but
    // leaves that one alone.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(e != nullptr, "extension");
    // X509_add_ext stores a copy, so the original is still ours to free. Position -1 appends.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

// The DER form of an object, which is freed.
template <class T>
std::string der_and_free(T* object, int (*encode)(const T*, unsigned char**), void (*release)(T*))
{
    unsigned char* der = nullptr;
    int n = encode(object, &der);
    // Released before the check, so a failed encoding does not leak the object.
    release(object);
    check(n > 0, "encode");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace

// Makes each pair of index and size once per process and returns a copy of its PEM text. Repeated
// calls with the same pair therefore give the same key, while different indices give unrelated
// ones.
std::string pooled_rsa_key(int index, int bits)
{
    static std::mutex lock;
    static std::map<std::pair<int, int>, std::string> pool;
    // Held during generation too, so two threads asking for the same key cannot both make it. The
    // price is that requests for other keys wait as well.
    std::lock_guard<std::mutex> hold(lock);
    // Creates an empty entry on first use. If generation throws, the entry stays empty and the
    // next call tries again.
    auto& pem = pool[{index, bits}];
    if (pem.empty()) {
        pkey_ptr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
        check(key != nullptr, "RSA key");
        pem = key_pem(key.get());
    }
    return pem;
}

// Takes the components through OpenSSL's import interface instead of its generator, which refuses
// very small sizes. For bits = 256 the two primes have 128 bits each.
std::string short_rsa_key(int bits)
{
    // Two primes of half the size and the usual exponent, put together by hand.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *e = BN_new(), *d = BN_new(), *phi = BN_new(),
           *p1 = BN_new(), *q1 = BN_new();
    BN_set_word(e, 65537);
    for (;;) {
        check(BN_generate_prime_ex(p, bits / 2, 0, nullptr, nullptr, nullptr) == 1, "prime");
        check(BN_generate_prime_ex(q, bits / 2, 0, nullptr, nullptr, nullptr) == 1, "prime");
        BN_mul(n, p, q, ctx);
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_mul(phi, p1, q1, ctx);
        // Equal primes give no valid RSA modulus, and BN_mod_inverse returns null when e shares a
        // factor with phi. Either case draws both primes again. On exit p1 and q1 hold p-1 and q-1
        // of the accepted pair, which the CRT exponents below rely on.
        if (BN_cmp(p, q) != 0 && BN_mod_inverse(d, e, phi, ctx)) break;
    }
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
    BIGNUM *dp = BN_new(), *dq = BN_new(), *qinv = BN_new();
    BN_mod(dp, d, p1, ctx);
    BN_mod(dq, d, q1, ctx);
    // The coefficient is the inverse of q modulo p, so p has to be pushed as the first factor and
    // q as the second.
    BN_mod_inverse(qinv, q, p, ctx);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
    // The builder only refers to the pushed numbers until this call copies them into params. The
    // BIGNUMs must not be freed earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) == 1,
          "short RSA key");
    pkey_ptr owned(key);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    for (BIGNUM* b : {p, q, n, e, d, phi, p1, q1, dp, dq, qinv}) BN_free(b);
    BN_CTX_free(ctx);
    return key_pem(owned.get());
}

// Not pooled: two calls give two different keys.
std::string ec_key()
{
    pkey_ptr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key");
    return key_pem(key.get());
}

struct test_ca::impl {
    pkey_ptr key;
    x509_ptr certificate;
    pki_identity identity;
};

// Builds a self-signed root: subject and issuer are the same name, and the certificate's own key
// signs it.
test_ca::test_ca(const std::string& common_name, int key_index) : impl_(std::make_unique<impl>())
{
    // The offset keeps CA keys apart from the low pool indices that tests use for issued
    // certificates: key_index 0 takes pool entry 100.
    std::string pem = pooled_rsa_key(100 + key_index);
    impl_->key = read_key(pem);
    x509_ptr x(X509_new());
    // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    // Starting a day in the past and ending in 365 days keeps the CA valid around the moment of
    // the test.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 365);
    // This is the certificate's own name object, so adding the CN changes the certificate
    // directly, with nothing to set back or free.
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), impl_->key.get());
    add_extension(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
    // The two usages a CA needs here: signing certificates in issue and CRLs in crl_pem.
    add_extension(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    check(X509_sign(x.get(), impl_->key.get(), EVP_sha256()) > 0, "sign CA");
    impl_->identity = identity_of(x.get(), pem);
    impl_->certificate = std::move(x);
}

test_ca::~test_ca() = default;

const pki_identity& test_ca::identity() const { return impl_->identity; }

// Only the public half of the key goes into the certificate, while the identity also keeps the
// full PEM. Both offsets may be negative: from = -7200 with to = -3600 gives a certificate that
// expired an hour ago. Serials are not checked for repeats, so the caller chooses distinct ones.
pki_identity test_ca::issue(const std::string& common_name, long serial, const std::string& key, long from, long to)
{
    pkey_ptr subject_key = read_key(key);
    x509_ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), to);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // Copied from the CA's subject, so that the issuer name matches when the chain or a CRL is
    // looked up.
    X509_set_issuer_name(x.get(), X509_get_subject_name(impl_->certificate.get()));
    X509_set_pubkey(x.get(), subject_key.get());
    add_extension(x.get(), impl_->certificate.get(), NID_key_usage, "critical,keyEncipherment,digitalSignature");
    check(X509_sign(x.get(), impl_->key.get(), EVP_sha256()) > 0, "sign certificate");
    return identity_of(x.get(), key);
}

std::string test_ca::crl_pem(const std::vector<crl_entry>& entries)
{
    X509_CRL* crl = X509_CRL_new();
    // Version 1 means CRL v2, which the reason extensions on the entries require.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(impl_->certificate.get()));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    for (const crl_entry& e : entries) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, e.serial);
        // The setters for serial and date store copies, so the local objects are freed right after
        // use.
        X509_REVOKED_set_serialNumber(r, serial);
        ASN1_INTEGER_free(serial);
        ASN1_TIME* when = X509_gmtime_adj(nullptr, e.revoked_seconds_from_now);
        X509_REVOKED_set_revocationDate(r, when);
        ASN1_TIME_free(when);
        // Reason 1, for example, becomes a normal reason extension, and -1 takes neither branch
        // and adds none. Values above 255 select the malformed extension.
        if (e.reason >= 0 && e.reason <= 255) {
            ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(reason, e.reason);
            X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, reason, 0, 0);
            ASN1_ENUMERATED_free(reason);
        } else if (e.reason > 255) {
            // A reason extension whose value is no ENUMERATED.
            ASN1_OCTET_STRING* junk = ASN1_OCTET_STRING_new();
            const unsigned char bytes[] = {0x04, 0x01, 0x08};
            ASN1_OCTET_STRING_set(junk, bytes, sizeof bytes);
            X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_crl_reason, 0, junk);
            X509_REVOKED_add_ext(r, ext, -1);
            X509_EXTENSION_free(ext);
            ASN1_OCTET_STRING_free(junk);
        }
        // Ownership of r passes to the CRL here, so it must not be freed in this loop.
        X509_CRL_add0_revoked(crl, r);
    }
    // Sorting by serial changes the encoded list, so it has to come before the signature.
    X509_CRL_sort(crl);
    check(X509_CRL_sign(crl, impl_->key.get(), EVP_sha256()) > 0, "sign CRL");
    bio_ptr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_CRL(bio.get(), crl);
    X509_CRL_free(crl);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    return bio_string(bio.get());
}

std::string make_pkcs12(const pki_identity& identity, const std::string& password)
{
    x509_ptr x = read_certificate(identity.certificate_pem);
    pkey_ptr key = read_key(identity.key_pem);
    PKCS12* p12 = PKCS12_create(password.c_str(), "test", key.get(), x.get(), nullptr, 0, 0, 0, 0, 0);
    check(p12 != nullptr, "PKCS #12");
    return der_and_free<PKCS12>(p12, i2d_PKCS12, PKCS12_free);
}

// Encrypts to one or two certificates, either of whose keys can then open the message. Only the
// certificates are read, so a recipient needs no private key here.
std::string openssl_envelope(const pki_identity& recipient, const std::string& content,
                             const pki_identity* second_recipient)
{
    STACK_OF(X509)* recipients = sk_X509_new_null();
    x509_ptr first = read_certificate(recipient.certificate_pem);
    x509_ptr second;
    sk_X509_push(recipients, first.get());
    if (second_recipient) {
        second = read_certificate(second_recipient->certificate_pem);
        sk_X509_push(recipients, second.get());
    }
    bio_ptr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_BINARY keeps the content byte for byte; without it OpenSSL would convert line endings as
    // for MIME text.
    CMS_ContentInfo* cms = CMS_encrypt(recipients, in.get(), EVP_des_ede3_cbc(), CMS_BINARY);
    // Frees only the stack. The certificates stay owned by first and second, so sk_X509_pop_free
    // here would free them twice.
    sk_X509_free(recipients);
    check(cms != nullptr, "CMS encrypt");
    return der_and_free<CMS_ContentInfo>(cms, i2d_CMS_ContentInfo, CMS_ContentInfo_free);
}

std::string openssl_data_message(const std::string& content)
{
    bio_ptr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CMS_ContentInfo* cms = CMS_data_create(in.get(), CMS_BINARY);
    check(cms != nullptr, "CMS data");
    return der_and_free<CMS_ContentInfo>(cms, i2d_CMS_ContentInfo, CMS_ContentInfo_free);
}

// Needs the recipient's private key as well as the certificate, which picks the matching recipient
// entry in the message. Data that does not parse and data that does not decrypt both throw, with
// different texts.
std::string openssl_unwrap(const pki_identity& recipient, const std::string& message)
{
    const unsigned char* at = reinterpret_cast<const unsigned char*>(message.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(message.size()));
    check(cms != nullptr, "CMS parse");
    x509_ptr x = read_certificate(recipient.certificate_pem);
    pkey_ptr key = read_key(recipient.key_pem);
    bio_ptr out(BIO_new(BIO_s_mem()));
    int ok = CMS_decrypt(cms, key.get(), x.get(), nullptr, out.get(), CMS_BINARY);
    // Freed before the result is checked, so a failed decryption does not leak the message.
    CMS_ContentInfo_free(cms);
    check(ok == 1, "CMS decrypt");
    return bio_string(out.get());
}

}  // namespace wq::test
