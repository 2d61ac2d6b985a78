// The operations on certificate stores through the module: stores made for
// a certificate of the user's "MY" store, keys added, renamed, deleted and
// exported without a prompt, protection moved to a new certificate or a
// password, and recovery for a new certificate.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/wq_guid.h"
#include "platform/certstore.h"
#include "platform/ui.h"
#include "tests/certstore/certificate_variant.h"
#include "tests/certstore/test_pki.h"
#include "tests/management/operations_fixture.h"

namespace {

using namespace mgmt_test;
using wq::test::certificate_variant;
using wq::test::pki_identity;
using wq::test::pooled_rsa_key;

class certificate_world : public operations_world {
 protected:
    certificate_world() : ca("Test CA") {}
    // A certificate of the user, with its key in "MY" unless told otherwise.
    pki_identity mine(const std::string& name, long serial, int key, bool with_key = true)
    {
        pki_identity id = ca.issue(name, serial, pooled_rsa_key(key));
        std::string thumbprint;
        EXPECT_EQ(wq::platform::certstore::import_certificate(u"MY", id.certificate_pem,
                                                              with_key ? id.key_pem : std::string(), thumbprint),
                  0u);
        return id;
    }
    std::u16string name_of(const std::u16string& path, size_t index)
    {
        const YL_encryption_keys keys = public_keys(path);
        const char16_t* name = nullptr;
        if (index >= keys.size() || !keys[index].get_name(&name)) return u"(none)";
        return name;
    }

    wq::test::test_ca ca;
};

using MgmtCertificate = certificate_world;

TEST_F(MgmtCertificate, AStoreForACertificateWorksWithoutAnyPrompt)
{
    const pki_identity owner = mine("owner", 0x11, 1);
    certificate_variant cert(owner);
    ASSERT_EQ(object->keystore_create(bstr(u"E:\\"), cert.block), S_OK);
    LONG kind = 0;
    EXPECT_EQ(object->keystore_type(bstr(u"E:\\"), &kind), S_OK);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(object->keystore_create(bstr(u"E:\\"), cert.block), 80);

    // Mask 1 leaves the certificate stick out; -1 and 2 list it.
    auto drives = [&](LONG mask) {
        bstr_holder out;
        EXPECT_EQ(object->keystore_drives(1, mask, out.receive()), S_OK);
        return drive_list(out.get());
    };
    EXPECT_EQ(drives(1), std::vector<std::u16string>{});
    EXPECT_EQ(drives(-1), std::vector<std::u16string>{u"E:\\"});
    EXPECT_EQ(drives(2), std::vector<std::u16string>{u"E:\\"});

    ASSERT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"First"), 0xffffffff, 0), S_OK);
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_create_key[0](Certificate)"));
    ASSERT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"Second"), 0xffffffff, 0), S_OK);
    const std::u16string path = store_path(u"E:\\");
    const YL_encryption_keys keys = public_keys(path);
    ASSERT_EQ(keys.size(), 2u);
    const GUID first = *keys[0].guid();
    const GUID second = *keys[1].guid();
    ASSERT_EQ(object->keystore_rename_key(bstr(u"E:\\"), first, bstr(u"Renamed")), S_OK);
    ASSERT_EQ(object->keystore_delete_key(bstr(u"E:\\"), second), S_OK);
    EXPECT_EQ(public_keys(path).size(), 1u);
    EXPECT_EQ(name_of(path, 0), u"Renamed");

    // The password checks accept anything for a certificate store.
    EXPECT_EQ(object->keystore_verify_last_password(bstr(u"E:\\"), bstr(u"x")), 0);
    EXPECT_EQ(object->keystore_verify_password_history(bstr(u"E:\\"), bstr(u"x")), 0);
    // The password form of create-key does not open a certificate store.
    const std::string before = bytes_of(path);
    EXPECT_NE(object->keystore_create_key(bstr(u"E:\\"), bstr(u"x"), bstr(u"k"), 0, 0), S_OK);
    EXPECT_EQ(bytes_of(path), before);

    // Export into a password file and import into a new certificate store on F:.
    ASSERT_EQ(object->keystore_export_key(bstr(u"E:\\"), first, bstr(u"C:\\one.wks"), bstr(u"export-pass1")), S_OK);
    const pki_identity other = mine("other", 0x12, 2);
    certificate_variant other_cert(other);
    ::setenv("WQ_UI_BACKEND", "scripted", 1);
    wq::platform::set_ui_script("type export-pass1\nkey enter\n");
    EXPECT_EQ(object->keystore_import(bstr(u"F:\\"), bstr(u"C:\\one.wks"), other_cert.block), S_OK);
    wq::platform::set_ui_script("");
    ::unsetenv("WQ_UI_BACKEND");
    EXPECT_EQ(name_of(store_path(u"F:\\"), 0), u"Renamed");
    EXPECT_EQ(object->keystore_create_key(bstr(u"F:\\"), bstr(u"More"), 0, 0), S_OK);
}

TEST_F(MgmtCertificate, ChangeTokenLeavesExactlyTheNewStore)
{
    const pki_identity owner = mine("owner", 0x21, 1);
    certificate_variant cert(owner);
    ASSERT_EQ(object->keystore_create(bstr(u"E:\\"), cert.block), S_OK);
    ASSERT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"Kept"), 0, 0), S_OK);
    const std::u16string old_path = store_path(u"E:\\");

    // To another certificate: a new file, the old one gone.
    const pki_identity next = mine("next", 0x22, 2);
    certificate_variant next_cert(next);
    new_requests();
    ASSERT_EQ(object->keystore_change_token(bstr(u"E:\\"), next_cert.block), S_OK);
    ASSERT_EQ(store_files(u"E:\\").size(), 1u);
    const std::u16string second_path = store_path(u"E:\\");
    EXPECT_NE(second_path, old_path);
    EXPECT_EQ(name_of(second_path, 0), u"Kept");
    bool told = false;
    for (const std::string& request : new_requests()) told = told || request.find("reset_access_denied_cache") != std::string::npos;
    EXPECT_TRUE(told);

    // To a password: a password store replaces the certificate store.
    ASSERT_EQ(object->keystore_change_token(bstr(u"E:\\"), bstr(u"now-a-pass1")), S_OK);
    ASSERT_EQ(store_files(u"E:\\").size(), 1u);
    LONG kind = 0;
    EXPECT_EQ(object->keystore_type(bstr(u"E:\\"), &kind), S_OK);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(name_of(store_path(u"E:\\"), 0), u"Kept");
    EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"now-a-pass1"), bstr(u"New"), 0, 0), S_OK);
}

TEST_F(MgmtCertificate, AFailedChangeKeepsTheOldStoreAlone)
{
    const pki_identity owner = mine("owner", 0x31, 1);
    certificate_variant cert(owner);
    ASSERT_EQ(object->keystore_create(bstr(u"E:\\"), cert.block), S_OK);
    ASSERT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"Kept"), 0, 0), S_OK);
    const std::u16string path = store_path(u"E:\\");
    const std::string before = bytes_of(path);

    // A key too short to carry the session key: no second store can be made.
    const pki_identity weak = ca.issue("weak", 0x32, wq::test::short_rsa_key(256));
    certificate_variant weak_cert(weak);
    EXPECT_EQ(object->keystore_change_token(bstr(u"E:\\"), weak_cert.block), static_cast<HRESULT>(0x80004005));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_change_token: Unable to create a second store!"));
    EXPECT_EQ(store_files(u"E:\\").size(), 1u);
    EXPECT_EQ(bytes_of(path), before);

    // The private key leaves the user's store: the old keys cannot be read.
    std::vector<wq::platform::certstore::certificate_summary> listed;
    ASSERT_EQ(wq::platform::certstore::list_certificates(u"MY", listed), 0u);
    for (const auto& c : listed) ASSERT_EQ(wq::platform::certstore::remove_certificate(u"MY", c.thumbprint), 0u);
    EXPECT_EQ(object->keystore_change_token(bstr(u"E:\\"), bstr(u"pass-word1")), static_cast<HRESULT>(0x80004005));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_change_token: Unable to read keys from old store!"));
    EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"Lost"), 0, 0), static_cast<HRESULT>(0x80004005));
    EXPECT_EQ(store_files(u"E:\\").size(), 1u);
    EXPECT_EQ(bytes_of(path), before);

    // Recovery protects it for a certificate that is there.
    const pki_identity fresh = mine("fresh", 0x33, 2);
    certificate_variant fresh_cert(fresh);
    ASSERT_EQ(object->keystore_recover(bstr(u"E:\\"), fresh_cert.block), S_OK);
    EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"Back"), 0, 0), S_OK);
    EXPECT_EQ(public_keys(path).size(), 2u);
    // A password on a certificate store cannot be recovered into.
    EXPECT_EQ(object->keystore_recover(bstr(u"E:\\"), bstr(u"pass-word1")), static_cast<HRESULT>(0x80004005));
}

}  // namespace
