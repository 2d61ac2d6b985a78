// The certificate key store against real certificates and keys in the
// user's certificate stores, a running yl-core for random numbers and the
// recovery policies, and the driver communication stand-in's recovery key.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "foundation/wq_guid.h"
#include "keystore/certificate_key_store.h"
#include "keystore/key_store.h"
#include "platform/certstore.h"
#include "platform/com.h"
#include "tests/certstore/certificate_variant.h"
#include "tests/certstore/test_pki.h"
#include "tests/keystore/keystore_test_support.h"

namespace keystore_test {
namespace {

using wq::test::certificate_variant;
using wq::test::pki_identity;
using wq::test::pooled_rsa_key;

void drop(WQ_xml_node* node) { node->destroy(); }

std::string base64(const std::vector<uint8_t>& bytes) { return utf8(WQ_string(bytes.data(), bytes.size(), 0).get_text()); }

class CertificateStore : public ::testing::Test {
 protected:
    void put(const char16_t* store, const pki_identity& id, bool with_key = true)
    {
        std::string thumbprint;
        ASSERT_EQ(wq::platform::certstore::import_certificate(store, id.certificate_pem,
                                                              with_key ? id.key_pem : std::string(), thumbprint),
                  0u);
    }

    // A certificate store in C:\Stores for the identity, with two keys
    // (under the session key taken through the recovery key, so the
    // certificate need not unwrap it), committed.
    std::unique_ptr<YL_certificate_key_store> make_store(const pki_identity& id)
    {
        certificate_variant holder(id);
        std::unique_ptr<YL_certificate_key_store> store(
            opener.create_certificate_store(WQ_path(u"C:\\Stores"), holder.block));
        EXPECT_TRUE(store);
        if (!store) return store;
        uint8_t session_key[32];
        EXPECT_TRUE(store->get_recovery_session_key(session_key));
        EXPECT_TRUE(store->insert_key(make_key(guid_n(1), u"first", 10), session_key));
        EXPECT_TRUE(store->insert_key(make_key(guid_n(2), u"second", 90), session_key));
        EXPECT_TRUE(store->commit());
        return store;
    }

    // What a fresh process finds when it unlocks the store.
    static std::string unlock_elsewhere(const WQ_path& path)
    {
        std::string command = std::string(CERTIFICATE_STORE_HELPER) + " unlock '" + utf8(path.get_text()) + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        if (pipe) ::pclose(pipe);
        return out;
    }

    store_world world;
    wq::test::test_ca ca{"Store CA"};
    YL_key_store opener{nullptr};
    traces lines;
};

std::string expected_keys()
{
    auto hex = [](uint8_t seed) {
        std::string text;
        for (int i = 0; i < 32; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(static_cast<uint8_t>(seed + i)));
            text += two;
        }
        return text;
    };
    return "type 2 keys 2\n" + std::string(WQ_guid(guid_n(1)).get_narrow_text()) + " " + hex(10) + "\n" +
           WQ_guid(guid_n(2)).get_narrow_text() + " " + hex(90) + "\n";
}

TEST_F(CertificateStore, CreatedCommittedAndUnlockedInAFreshProcessGivesTheSameKeys)
{
    pki_identity id = ca.issue("owner", 0x80, pooled_rsa_key(1));
    put(u"MY", id);
    // The context document names another recovery key; creation never reads it.
    YL_key_store with_context(u"<context><policies><local_keys_recovery_key>{11111111-2222-3333-4444-555555555555}"
                              u"</local_keys_recovery_key></policies></context>");
    certificate_variant holder(id);
    std::unique_ptr<YL_certificate_key_store> store(
        with_context.create_certificate_store(WQ_path(u"C:\\Stores"), holder.block));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get_type(), 2u);
    ASSERT_TRUE(store->insert_key(make_key(guid_n(1), u"first", 10), nullptr));
    ASSERT_TRUE(store->insert_key(make_key(guid_n(2), u"second", 90), nullptr));
    ASSERT_TRUE(store->commit());

    parsed file(store->path().get_text());
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.children(u"KeyStore"), "Protection,Keys");
    EXPECT_EQ(file.children(u"KeyStore/Protection"), "Certificate,Recovery");
    EXPECT_EQ(file.children(u"KeyStore/Protection/Certificate"), "Issuer,SerialNumber,SessionKey");
    EXPECT_EQ(file.children(u"KeyStore/Protection/Recovery"), "SessionKey,RecoveryKey,RecoveryProvider");
    EXPECT_EQ(file.text(u"KeyStore/Protection/Certificate/Issuer"), base64(id.issuer_der));
    EXPECT_EQ(file.text(u"KeyStore/Protection/Certificate/SerialNumber"), base64({0x80, 0x00}));
    EXPECT_EQ(file.text(u"KeyStore/Protection/Recovery/RecoveryKey"), utf8(recovery_key_text));

    // The session key travels in a message the openssl library reads too.
    WQ_secure_bytes message;
    ASSERT_TRUE(WQ_string(file.find(u"KeyStore/Protection/Certificate/SessionKey")->get_text()).decode_base64(message, 0));
    EXPECT_EQ(wq::test::openssl_unwrap(id, std::string(message.begin(), message.end())).size(), 32u);

    EXPECT_EQ(unlock_elsewhere(store->path()), expected_keys());
}

TEST_F(CertificateStore, WithoutThePrivateKeyTheStoreListsButDoesNotUnlockAndNeverPrompts)
{
    pki_identity id = ca.issue("owner", 3, pooled_rsa_key(1));
    put(u"MY", id, false);
    auto store = make_store(id);
    ASSERT_TRUE(store);
    lines.clear();
    std::unique_ptr<YL_key_store> opened(opener.open_store(store->path()));
    ASSERT_TRUE(opened);
    YL_encryption_keys keys;
    EXPECT_FALSE(opened->get_keys(keys));
    EXPECT_TRUE(lines.saw("Unable to get session key!\n"));
    EXPECT_TRUE(lines.saw("YL_certificate_key_store::certificate_decrypt: Unable to determine the size of the decryption data!\n"));
    EXPECT_TRUE(lines.saw("Failed to decrypt session key with certificate!\n"));
    EXPECT_FALSE(lines.saw("request_password"));
    EXPECT_FALSE(opened->authenticate(true));
    EXPECT_TRUE(opened->get_public_keys(keys));
    EXPECT_EQ(keys.size(), 2u);
}

TEST_F(CertificateStore, DistrustedOrExpiredCertificateNoLongerOpensUntilRecoveredForANewOne)
{
    pki_identity old_one = ca.issue("old", 4, pooled_rsa_key(1), -86400 * 2, -86400);
    put(u"MY", old_one);
    auto store = make_store(old_one);
    ASSERT_TRUE(store);
    uint8_t session_key[32];
    EXPECT_FALSE(store->get_session_key(session_key));
    EXPECT_TRUE(lines.saw("0x800b0101"));

    pki_identity fresh = ca.issue("fresh", 5, pooled_rsa_key(2));
    put(u"MY", fresh);
    certificate_variant holder(fresh);
    std::unique_ptr<YL_key_store> opened(opener.open_store(store->path()));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->recover(holder.block));
    EXPECT_EQ(unlock_elsewhere(store->path()), "refused\n");  // not yet committed
    ASSERT_TRUE(opened->commit());
    EXPECT_EQ(unlock_elsewhere(store->path()), expected_keys());
    parsed file(store->path().get_text());
    EXPECT_EQ(file.text(u"KeyStore/Protection/Certificate/SerialNumber"), base64(fresh.serial_le));

    // Distrusting the new one closes the store again, with zeros for an answer.
    std::string thumbprint;
    ASSERT_EQ(wq::platform::certstore::import_certificate(u"Disallowed", fresh.certificate_pem, "", thumbprint), 0u);
    lines.clear();
    EXPECT_EQ(unlock_elsewhere(store->path()), "refused\n");
    std::unique_ptr<YL_key_store> again(opener.open_store(store->path()));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->get_session_key(session_key));
    EXPECT_TRUE(lines.saw("0x80092010"));
}

TEST_F(CertificateStore, CreationFailuresLeaveNoStoreAndNoFile)
{
    pki_identity short_key = ca.issue("short", 6, wq::test::short_rsa_key(256));
    certificate_variant too_short(short_key);
    VARIANT nothing{};
    const struct {
        const char* name;
        const VARIANT* block;
        const char* trace;
    } cases[] = {
        {"key too short to wrap", &too_short.block, "Failed to encrypt session key with certificate!\n"},
        {"no certificate", &nothing, "Failed to encrypt session key with certificate!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        std::unique_ptr<YL_certificate_key_store> store(opener.create_certificate_store(WQ_path(u"C:\\Stores"), *c.block));
        EXPECT_FALSE(store);
        EXPECT_TRUE(lines.saw(c.trace));
        EXPECT_TRUE(store_world::names_in(world.c_drive + "/Stores").empty());
    }
    pki_identity id = ca.issue("owner", 7, pooled_rsa_key(1));
    certificate_variant holder(id);
    world.set_policies("<policies></policies>");
    lines.clear();
    std::unique_ptr<YL_certificate_key_store> store(opener.create_certificate_store(WQ_path(u"C:\\Stores"), holder.block));
    EXPECT_FALSE(store);
    EXPECT_TRUE(lines.saw("local_keys_recovery_key policy is missing!\n"));
    EXPECT_TRUE(store_world::names_in(world.c_drive + "/Stores").empty());
}

TEST_F(CertificateStore, CreationNeedsTheCoreServicesRandomNumbersAndSaysSo)
{
    scripted_user& user = *world.user;
    pki_identity id = ca.issue("owner", 9, pooled_rsa_key(1));
    put(u"MY", id);
    certificate_variant holder(id);
    world.core->stop();
    world.core.reset();
    user.script("key enter\n");
    EXPECT_FALSE(opener.create_certificate_store(WQ_path(u"C:\\Stores"), holder.block));
    EXPECT_TRUE(lines.saw("YL_certificate_key_store::create_certificate_key_store: Failed to generate a session key!\n"));
    EXPECT_EQ(user.windows_ended(), 1);
    EXPECT_TRUE(store_world::names_in(world.c_drive + "/Stores").empty());
}

TEST_F(CertificateStore, TamperedProtectionIsRefused)
{
    pki_identity id = ca.issue("owner", 8, pooled_rsa_key(1));
    put(u"MY", id);
    auto store = make_store(id);
    ASSERT_TRUE(store);
    const WQ_path path = store->path();
    const std::string short_message = wq::test::openssl_envelope(id, std::string(16, 's'));
    const struct {
        const char* name;
        std::function<void(WQ_xml_node*)> change;
        const char* trace;
    } cases[] = {
        {"no session key", [](WQ_xml_node* r) { drop(r->find_path(u"KeyStore/Protection/Certificate/SessionKey")); },
         "Failed to find the session key node!\n"},
        {"empty session key", [](WQ_xml_node* r) { r->find_path(u"KeyStore/Protection/Certificate/SessionKey")->set_text(u""); },
         "Session key node data missing!\n"},
        {"garbage message", [](WQ_xml_node* r) { r->find_path(u"KeyStore/Protection/Certificate/SessionKey")->set_text(u"AAAAAAAA"); },
         "Failed to decrypt session key with certificate!\n"},
        {"sixteen bytes", [&](WQ_xml_node* r) {
             r->find_path(u"KeyStore/Protection/Certificate/SessionKey")
                 ->set_text(WQ_string(short_message.data(), short_message.size(), 0).get_text());
         },
         "Decrypted key is of wrong size!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.reset();
        store.reset(opener.open_certificate_store(path));
        ASSERT_TRUE(store);
        WQ_secure_bytes saved;
        bool existed = false;
        ASSERT_TRUE(store->read_contents(path, saved, existed));
        edit_store_file(path, c.change);
        std::unique_ptr<YL_certificate_key_store> tampered(opener.open_certificate_store(path));
        ASSERT_TRUE(tampered);
        lines.clear();
        uint8_t session_key[32];
        EXPECT_FALSE(tampered->get_session_key(session_key));
        EXPECT_TRUE(lines.saw(c.trace)) << lines.all();
        ASSERT_TRUE(store->restore_contents(path, saved.data(), saved.size()));
    }
    // Recovery needs all three children of Certificate.
    edit_store_file(path, [](WQ_xml_node* r) { drop(r->find_path(u"KeyStore/Protection/Certificate/Issuer")); });
    std::unique_ptr<YL_key_store> opened(opener.open_store(path));
    ASSERT_TRUE(opened);
    certificate_variant holder(id);
    EXPECT_FALSE(opened->recover(holder.block));
}

}  // namespace
}  // namespace keystore_test
