// Enveloped messages from a key-store file: any bytes give either an error
// code or, for a message to the personal store's certificate, its content;
// never a crash. The first input byte picks the form: raw bytes, or a valid
// message for the store's certificate with the rest of the input written
// over part of it, so the fuzzer reaches the recipient and content paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crypto/csp.h"
#include "platform/certstore.h"
#include "tests/certstore/test_pki.h"
#include "tests/fixtures/sandbox.h"

namespace {

struct world {
    wq::test::sandbox box;
    std::string valid;
    std::unique_ptr<WQ_csp> csp;

    world()
    {
        box.add_profile_drive('C');
        wq::test::test_ca ca("Fuzz CA");
        wq::test::pki_identity id = ca.issue("fuzz", 2, wq::test::pooled_rsa_key(1));
        std::string thumbprint;
        if (wq::platform::certstore::import_certificate(u"MY", id.certificate_pem, id.key_pem, thumbprint) != 0)
            std::abort();
        valid = wq::test::openssl_envelope(id, std::string(32, 'k'));
        csp = std::make_unique<WQ_csp>();
    }
};

world& the_world()
{
    static world w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    world& w = the_world();
    std::vector<BYTE> message;
    if (size > 0 && (data[0] & 1)) {
        message.assign(w.valid.begin(), w.valid.end());
        size_t at = size > 2 ? (size_t(data[1]) * 7) % message.size() : 0;
        for (size_t i = 2; i < size && at < message.size(); ++i) message[at++] = data[i];
    } else if (size > 0) {
        message.assign(data + 1, data + size);
    }
    DWORD needed = 0;
    HRESULT sized = w.csp->decrypt_message(message.data(), DWORD(message.size()), nullptr, &needed);
    if (sized != S_OK) return 0;
    std::vector<BYTE> out(needed);
    DWORD got = needed;
    HRESULT filled = w.csp->decrypt_message(message.data(), DWORD(message.size()), out.data(), &got);
    if (filled == S_OK && got > needed) std::abort();
    return 0;
}
