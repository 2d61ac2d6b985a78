// Test certificates made on the spot with OpenSSL: a CA, certificates it
// issues (RSA keys from a small pool, so a test program makes each key once),
// CRLs with chosen entries, PKCS #12 files. Throws std::runtime_error when
// OpenSSL fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wq::test {

struct pki_identity {
    std::string certificate_pem;
    std::string certificate_der;
    std::string key_pem;      // "" for none
    std::string thumbprint;   // upper-case hex SHA-1 of the DER form
    std::vector<uint8_t> issuer_der;
    std::vector<uint8_t> serial_le;  // the serial's encoded integer bytes, least significant first
};

// A CRL entry: the serial, its revocation time relative to now, and its
// reason code (-1 for none, 256 for a reason extension that does not decode).
struct crl_entry {
    long serial;
    long revoked_seconds_from_now;
    int reason;
};

// The PEM form of a pooled RSA key (index 0, 1, ... made once each).
std::string pooled_rsa_key(int index, int bits = 2048);
// An RSA key shorter than OpenSSL generates (bits of the modulus, e.g. 256).
std::string short_rsa_key(int bits);
// An EC (P-256) key.
std::string ec_key();

class test_ca {
 public:
    explicit test_ca(const std::string& common_name, int key_index = 0);
    ~test_ca();
    test_ca(const test_ca&) = delete;
    test_ca& operator=(const test_ca&) = delete;

    const pki_identity& identity() const;

    // A certificate for the key (PEM) valid from now + from to now + to seconds.
    pki_identity issue(const std::string& common_name, long serial, const std::string& key_pem, long from = -3600,
                       long to = 86400 * 30);
    // A CRL signed by the CA, issued now.
    std::string crl_pem(const std::vector<crl_entry>& entries);

 private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// A PKCS #12 file of the identity's certificate and (with_key) key under the
// password; null makes one without any password (its MAC keyed by no
// password at all, which is not the same as an empty one).
std::string make_pkcs12(const pki_identity& identity, const char* password, bool with_key = true);

// An enveloped message for the certificate made by OpenSSL's own CMS code
// (as "openssl cms -encrypt -des3" makes it), DER.
std::string openssl_envelope(const pki_identity& recipient, const std::string& content,
                             const pki_identity* second_recipient = nullptr);
// A CMS message of another type (plain data), DER.
std::string openssl_data_message(const std::string& content);
// Unwraps a DER message with OpenSSL's own CMS code; throws when it cannot.
std::string openssl_unwrap(const pki_identity& recipient, const std::string& message);

}  // namespace wq::test
