// A certificate as the key-store and management interfaces take it: a
// VARIANT whose byref member holds a certificate context made from a test
// identity, freed with the holder.
#pragma once

#include "platform/certstore.h"
#include "platform/com.h"
#include "tests/certstore/test_pki.h"

namespace wq::test {

struct certificate_variant {
    PCCERT_CONTEXT context = nullptr;
    VARIANT block{};
    explicit certificate_variant(const pki_identity& id)
    {
        context = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(id.certificate_der.data()),
                                               static_cast<DWORD>(id.certificate_der.size()));
        block.vt = VT_BYREF;
        block.byref = const_cast<CERT_CONTEXT*>(context);
    }
    ~certificate_variant() { CertFreeCertificateContext(context); }
    certificate_variant(const certificate_variant&) = delete;
    certificate_variant& operator=(const certificate_variant&) = delete;
};

}  // namespace wq::test
