// WQ_csp: wrapping for a certificate, unwrapping with the personal store's
// key, and the refusals for distrusted, revoked and out-of-date certificates.
#include <algorithm>
#include <filesystem>

#include "crypto/csp.h"
#include "tests/certstore/cert_fixture.h"

namespace fs = std::filesystem;
using namespace wq::test;

namespace {

// Ties one context reference to a scope, so it is released on every way out. It must not be
// copied: both copies would free the same reference.
struct context_freer {
    PCCERT_CONTEXT context;
    ~context_freer() { CertFreeCertificateContext(context); }
};

// GoogleTest builds a new fixture for each test, so the CA and the secret start afresh. Tests pass
// wrap()'s message to unwrap() and compare the output with secret_, or with zeros where unwrapping
// is refused.
class Csp : public cert_sandbox {
 protected:
    // Wraps the 32 bytes for the certificate the way the key store does.
    std::vector<BYTE> wrap(WQ_csp& csp, const pki_identity& id)
    {
        PCCERT_CONTEXT recipient = context_of(id);
        context_freer f{recipient};
        // The null buffer makes the first call a size query. The second call takes the buffer's
        // capacity in size and returns the length used, so the vector is cut to that afterwards.
        DWORD size = 0;
        EXPECT_EQ(csp.encrypt_message(recipient, secret_, sizeof secret_, nullptr, &size), S_OK);
        std::vector<BYTE> message(size);
        EXPECT_EQ(csp.encrypt_message(recipient, secret_, sizeof secret_, message.data(), &size), S_OK);
        message.resize(size);
        return message;
    }

    // Keeps both results apart, because a refusal has to show in the size query as well as in the
    // real call.
    struct answer {
        HRESULT size_query;
        HRESULT call;
        std::vector<BYTE> output;
    };
    // Unwraps in two calls, the second into a buffer full of 0xAA.
    answer unwrap(const std::vector<BYTE>& message)
    {
        // A new object for each unwrapping is constructed after the test has changed the stores,
        // so it meets their present state.
        WQ_csp csp;
        answer a{};
        DWORD size = 0;
        a.size_query = csp.decrypt_message(message.data(), DWORD(message.size()), nullptr, &size);
        // A refused size query leaves 0 here, and the second call then still gets 32 bytes to
        // write to. Since the fill is 0xAA, zeros in the output prove that the call cleared the
        // buffer.
        a.output.assign(size ? size : 32, 0xAA);
        size = DWORD(a.output.size());
        a.call = csp.decrypt_message(message.data(), DWORD(message.size()), a.output.data(), &size);
        a.output.resize(size);
        return a;
    }

    BYTE secret_[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    test_ca ca_{"Test CA"};
};

TEST_F(Csp, WrapsAndUnwrapsWithThePersonalStoresKey)
{
    trace_lines traces;
    pki_identity id = ca_.issue("user", 20, pooled_rsa_key(1));
    put("MY", id);
    WQ_csp csp;
    std::vector<BYTE> message = wrap(csp, id);
    answer a = unwrap(message);
    EXPECT_EQ(a.size_query, S_OK);
    EXPECT_EQ(a.call, S_OK);
    EXPECT_EQ(a.output, std::vector<BYTE>(secret_, secret_ + 32));
    EXPECT_EQ(traces.count("Failed to"), 0);
    EXPECT_GT(traces.count("WQ_csp::decrypt_message"), 0);
}

TEST_F(Csp, FirstUseMakesTheKeysetAndTheStore)
{
    trace_lines traces;
    // Without this precondition a folder left from elsewhere would satisfy the check below.
    ASSERT_FALSE(fs::exists(store_folder("")));
    {
        // Construction alone has to create the store; no message is wrapped or unwrapped.
        WQ_csp csp;
    }
    EXPECT_TRUE(fs::is_directory(store_folder("MY")));
    EXPECT_EQ(traces.count("Failed to acquire context!"), 0);
    EXPECT_EQ(traces.count("Failed to open certificate store!"), 0);
}

TEST_F(Csp, WithoutAPersonalStoreEveryDecryptionFails)
{
    pki_identity id = ca_.issue("user", 21, pooled_rsa_key(1));
    put("MY", id);
    std::vector<BYTE> message;
    {
        // The message is made while the profile is still intact, so the later failure can only
        // come from unwrapping.
        WQ_csp csp;
        message = wrap(csp, id);
    }
    // The profile's application data now lies below a plain file.
    std::string appdata = drive_ + "/Users/user/AppData/Roaming";
    // With a plain file at the old path, no folder can be opened or created below it.
    fs::rename(appdata, drive_ + "/moved");
    write_host_file(appdata, "not a folder");
    trace_lines traces;
    WQ_csp csp;
    // The constructor reports each failure once and still leaves an object that can be called,
    // which then finds no certificate to decrypt with.
    EXPECT_EQ(traces.count("Failed to acquire context!\n"), 1);
    EXPECT_EQ(traces.count("Failed to open certificate store!\n"), 1);
    DWORD size = 0;
    EXPECT_EQ(csp.decrypt_message(message.data(), DWORD(message.size()), nullptr, &size),
              static_cast<HRESULT>(CRYPT_E_NO_DECRYPT_CERT));
}

TEST_F(Csp, FailuresAnswerTheirCodeNeverZero)
{
    pki_identity short_key = ca_.issue("short", 22, short_rsa_key(256));
    PCCERT_CONTEXT context = context_of(short_key);
    context_freer f{context};
    WQ_csp csp;
    DWORD size = 0;
    // The short key is refused already at the size query, before any buffer is offered.
    EXPECT_EQ(csp.encrypt_message(context, secret_, 32, nullptr, &size), static_cast<HRESULT>(NTE_BAD_LEN));
    // A short output buffer is the positive ERROR_MORE_DATA, still a failure.
    pki_identity id = ca_.issue("user", 23, pooled_rsa_key(1));
    PCCERT_CONTEXT good = context_of(id);
    context_freer g{good};
    BYTE tiny[8];
    size = sizeof tiny;
    // SUCCEEDED() would accept this positive value, so callers have to compare with S_OK.
    EXPECT_EQ(csp.encrypt_message(good, secret_, 32, tiny, &size), static_cast<HRESULT>(ERROR_MORE_DATA));
    const BYTE garbage[] = {0x30, 0x03, 0x02, 0x01};
    size = 0;
    EXPECT_EQ(csp.decrypt_message(garbage, sizeof garbage, nullptr, &size), static_cast<HRESULT>(CRYPT_E_ASN1_BADTAG));
}

TEST_F(Csp, DisallowedCertificateAnswersRevokedWithZeroedOutput)
{
    pki_identity id = ca_.issue("user", 24, pooled_rsa_key(1));
    put("MY", id);
    std::vector<BYTE> message;
    {
        WQ_csp csp;
        message = wrap(csp, id);
    }
    // MY still holds the certificate and its key, so the refusal comes from this entry alone.
    put("Disallowed", id, false);
    answer a = unwrap(message);
    EXPECT_EQ(a.size_query, static_cast<HRESULT>(CRYPT_E_REVOKED));
    EXPECT_EQ(a.call, static_cast<HRESULT>(CRYPT_E_REVOKED));
    EXPECT_EQ(a.output, std::vector<BYTE>(32, 0));
}

TEST_F(Csp, OutOfDateCertificateAnswersExpiredEvenForTheSizeQuery)
{
    // Validity bounds are seconds relative to now: the first certificate ended a day ago, the
    // second starts in a day. Both answer CERT_E_EXPIRED.
    const struct {
        const char* name;
        long from, to;
    } cases[] = {{"expired", -86400 * 2, -86400}, {"not yet valid", 86400, 86400 * 2}};
    // Both certificates use the same key and stay in MY, so the serials 30 and 31 tell them apart.
    long serial = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pki_identity id = ca_.issue(c.name, serial++, pooled_rsa_key(1), c.from, c.to);
        put("MY", id);
        std::vector<BYTE> message;
        {
            WQ_csp csp;
            message = wrap(csp, id);
        }
        answer a = unwrap(message);
        EXPECT_EQ(a.size_query, static_cast<HRESULT>(CERT_E_EXPIRED));
        EXPECT_EQ(a.call, static_cast<HRESULT>(CERT_E_EXPIRED));
        EXPECT_EQ(a.output, std::vector<BYTE>(32, 0));
    }
}

TEST_F(Csp, NewestMatchingCrlEntryDecides)
{
    // Each case: CRLs by store, each a list of entries for the certificate's
    // serial (40 + case) or others; times are seconds before now.
    struct crl_in_store {
        const char* store;
        bool other_ca;
        // Each entry is serial, time and reason code, where -1 leaves the reason out.
        std::vector<crl_entry> entries;
    };
    const long S = 0;  // stands for the case's own serial
    // The entry with the latest date wins, whichever store holds it. A hold (6) at -600 and a
    // removeFromCRL (8) at -60 give not revoked; a release at -600 and a key compromise (1) at -60
    // give revoked. A missing or undecodable reason counts as a revocation.
    const struct {
        const char* name;
        std::vector<crl_in_store> crls;
        bool revoked;
        // Null means that no entry may match, and the test then expects no match to be traced.
        const char* trace;
    } cases[] = {
        {"revoked", {{"CA", false, {{S, -600, 1}}}}, true, "Reason code: Key Compromise (1)\n"},
        {"released by a newer removeFromCRL", {{"CA", false, {{S, -60, 8}}}, {"Root", false, {{S, -600, 6}}}}, false,
         "Setting non revoked!\n"},
        {"release older than the revocation", {{"CA", false, {{S, -600, 8}}}, {"Root", false, {{S, -60, 1}}}}, true,
         "Setting revoked!\n"},
        {"newer release in the same store", {{"CA", false, {{S, -600, 1}}}, {"CA", false, {{S, -60, 8}}}}, false,
         "Setting non revoked!\n"},
        {"entry without reason code", {{"CA", false, {{S, -600, -1}}}}, true, "Setting revoked!\n"},
        {"reason code that does not decode", {{"CA", false, {{S, -600, 256}}}}, true, "Setting revoked!\n"},
        {"reasonless entry released later", {{"CA", false, {{S, -600, -1}}}, {"CA", false, {{S, -60, 8}}}}, false,
         "Setting non revoked!\n"},
        {"other serial only", {{"CA", false, {{7, -600, 1}}}}, false, nullptr},
        {"same serial from another CA", {{"CA", true, {{S, -600, 1}}}}, false, nullptr},
    };
    test_ca other_ca("Other CA", 1);
    long serial = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's CRLs and certificates, which could otherwise be searched
        // again.
        fs::remove_all(store_folder(""));
        long own = serial++;
        pki_identity id = ca_.issue("user", own, pooled_rsa_key(1));
        put("MY", id);
        for (const auto& crl : c.crls) {
            // The table is const, so the placeholder serial is replaced in a copy. The literal 7
            // stays as it is and never equals a case's serial, 40 to 48.
            std::vector<crl_entry> entries = crl.entries;
            for (auto& e : entries)
                if (e.serial == S) e.serial = own;
            put_crl(crl.store, (crl.other_ca ? other_ca : ca_).crl_pem(entries));
        }
        PCCERT_CONTEXT context = context_of(id);
        context_freer f{context};
        trace_lines traces;
        WQ_csp csp;
        EXPECT_EQ(csp.is_revoked(context), c.revoked);
        if (c.trace) {
            EXPECT_GT(traces.count(c.trace), 0);
            EXPECT_GT(traces.count("Found matching CRL in store: "), 0);
            EXPECT_GT(traces.count("Revocation date: "), 0);
        } else {
            EXPECT_EQ(traces.count("Found matching CRL"), 0);
        }

        // wrap() expects S_OK even for a revoked certificate: revocation stops unwrapping, not
        // wrapping.
        std::vector<BYTE> message = wrap(csp, id);
        answer a = unwrap(message);
        // Unwrapping has to agree with what is_revoked() answered for the same stores.
        EXPECT_EQ(a.call, c.revoked ? static_cast<HRESULT>(CRYPT_E_REVOKED) : S_OK);
    }
}

}  // namespace
