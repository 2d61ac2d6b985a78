// A sandbox with a profile drive for the user's certificate stores, a test
// CA, and helpers that put certificates, keys and CRLs into the stores and
// record trace lines.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/trace.h"
#include "platform/certstore.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/certstore/test_pki.h"
#include "tests/fixtures/sandbox.h"
#include "tests/fixtures/trace_lines.h"

namespace wq::test {

class cert_sandbox : public ::testing::Test {
 protected:
    cert_sandbox() : drive_(box_.add_profile_drive('C')) {}

    // The host folder of a store.
    std::string store_folder(const std::string& store) const
    {
        return drive_ + "/Users/user/AppData/Roaming/Microsoft/SystemCertificates/" + store;
    }

    // Puts a certificate (with its key when it has one and with_key) into a store.
    void put(const std::string& store, const pki_identity& id, bool with_key = true)
    {
        std::string thumbprint;
        DWORD done = platform::certstore::import_certificate(platform::from_utf8(store), id.certificate_pem,
                                                             with_key ? id.key_pem : std::string(), thumbprint);
        ASSERT_EQ(done, 0u) << std::hex << done;
        ASSERT_EQ(thumbprint, id.thumbprint);
    }
    void put_crl(const std::string& store, const std::string& pem)
    {
        ASSERT_EQ(platform::certstore::add_crl(platform::from_utf8(store), pem), 0u);
    }

    // A context of the certificate made from its DER bytes.
    static PCCERT_CONTEXT context_of(const pki_identity& id)
    {
        return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(id.certificate_der.data()),
                                            static_cast<DWORD>(id.certificate_der.size()));
    }

    sandbox box_;
    std::string drive_;
};

}  // namespace wq::test
