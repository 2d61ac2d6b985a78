// ylks with certificates: chosen from the user's "MY" store by subject,
// serial number or thumbprint, or given as a file.
#include <gtest/gtest.h>

#include "platform/certstore.h"
#include "tests/certstore/test_pki.h"
#include "tests/ylks/ylks_fixture.h"

namespace {

using namespace ylks_test;
using wq::test::pki_identity;

class YlksCertificates : public ylks_world {
 protected:
    YlksCertificates() : ca("Test CA") {}
    pki_identity mine(const std::string& name, long serial, int key, bool with_key = true)
    {
        pki_identity id = ca.issue(name, serial, wq::test::pooled_rsa_key(key));
        std::string thumbprint;
        EXPECT_EQ(wq::platform::certstore::import_certificate(u"MY", id.certificate_pem,
                                                              with_key ? id.key_pem : std::string(), thumbprint),
                  0u);
        return id;
    }
    wq::test::test_ca ca;
};

TEST_F(YlksCertificates, ChosenBySubjectSerialThumbprintOrFile)
{
    const pki_identity alice = mine("Alice Example", 0x1234, 1);
    const pki_identity bob = mine("Bob Example", 0x5678, 2);

    // Several match "Example": the person must say which.
    run_result r = ylks({"create", "E:", "--certificate", "Example"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("several"), std::string::npos) << r.err;
    r = ylks({"create", "E:", "--certificate", "Nobody"});
    EXPECT_EQ(r.status, 2);

    r = ylks({"--json", "create", "E:", "--certificate", "alice"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(json_field(r.out, "certificate").find("Alice Example"), std::string::npos) << r.out;
    EXPECT_EQ(ylks({"type", "E:"}).out, "certificate\n");
    r = ylks({"--json", "create-key", "E:", "Team"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string key = json_field(r.out, "key");
    EXPECT_EQ(ylks({"rename-key", "E:", key, "Team 2"}).status, 0);
    EXPECT_NE(ylks({"list", "E:"}).out.find("Team 2"), std::string::npos);

    // By serial number: the store moves to Bob's certificate.
    r = ylks({"--json", "change-certificate", "E:", "56:78"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_field(r.out, "thumbprint"), bob.thumbprint);
    EXPECT_NE(ylks({"list", "E:"}).out.find("Team 2"), std::string::npos);

    // As a file, of a certificate whose key is not here: it still protects a
    // store, with a warning that the store cannot be unlocked yet.
    const pki_identity carol = ca.issue("Carol Example", 0x9abc, wq::test::pooled_rsa_key(1));
    const std::string file = root.path("carol.pem");
    wq::test::write_host_file(file, carol.certificate_pem);
    r = ylks({"create", "F:", "--certificate", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
    r = ylks({"create-key", "F:", "Cannot"});
    EXPECT_EQ(r.status, 1);

    // Recovery moves E:'s store back to Alice's certificate, chosen by thumbprint.
    r = ylks({"recover", "E:", "--certificate", alice.thumbprint});
    ASSERT_EQ(r.status, 0) << r.err;
    r = ylks({"create-key", "E:", "Now"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ylks({"list", "E:"}).out.find("Team 2"), std::string::npos);
}

TEST_F(YlksCertificates, APasswordStoreMovesToACertificateWithItsPasswordFromADescriptor)
{
    mine("Dora Example", 0x4321, 1);
    ASSERT_EQ(ylks({"--password-fd", "0", "create", "E:"}, "Stick-pass1\n").status, 0);
    run_result r = ylks({"--json", "--password-fd", "0", "create-key", "E:", "Kept"}, "Stick-pass1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string key = json_field(r.out, "key");
    // The old store asks for its password while its keys are read.
    r = ylks({"--password-fd", "0", "change-certificate", "E:", "Dora"}, "Stick-pass1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ylks({"type", "E:"}).out, "certificate\n");
    EXPECT_NE(ylks({"list", "E:"}).out.find(key), std::string::npos);
}

}  // namespace
