// The store core against real files in a sandbox: the file layout of a
// password store, keys written and read back by the file's reading rules,
// recognising the protection kind, outside input that is not a store, the
// session cipher, the recovery unwrap and the policy readers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "crypto/constants.h"
#include "crypto/crypto_lib.h"
#include "foundation/wq_guid.h"
#include "keystore/key_store.h"
#include "keystore/password_key_store.h"
#include "tests/keystore/keystore_test_support.h"

namespace keystore_test {
namespace {

constexpr const char16_t* password = u"correct horse";

class StoreCore : public ::testing::Test {
 protected:
    // A password store in C:\Stores with the keys given, committed.
    std::unique_ptr<YL_password_key_store> make_store(const std::vector<YL_encryption_key>& keys = {})
    {
        std::unique_ptr<YL_password_key_store> store(opener.create_password_store(WQ_path(u"C:\\Stores"), password));
        EXPECT_TRUE(store);
        if (!store) return store;
        for (const YL_encryption_key& key : keys) EXPECT_TRUE(store->insert_key(key, nullptr));
        if (!keys.empty()) {
            EXPECT_TRUE(store->commit());
        }
        return store;
    }

    store_world world;
    YL_key_store opener{nullptr};
    traces lines;
};

TEST_F(StoreCore, ANewPasswordStoreHasTheFileLayoutInItsOwnFile)
{
    auto store = make_store();
    ASSERT_TRUE(store);
    const WQ_path& path = store->path();
    const std::string name = utf8(path.file_name().get_text());
    ASSERT_EQ(name.size(), 42u);
    EXPECT_EQ(name.substr(38), ".wks");
    EXPECT_NE(WQ_guid(WQ_string(name.substr(0, 38).c_str())).is_zero(), true);
    EXPECT_EQ(store_world::names_in(world.c_drive + "/Stores"), std::vector<std::string>{name});

    parsed file(path.get_text());
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.children(u"KeyStore"), "Protection,Keys");
    EXPECT_EQ(file.children(u"KeyStore/Protection"), "KeySalt,Password,Recovery,History,Signature");
    EXPECT_EQ(file.children(u"KeyStore/Protection/Password"), "Verification,SessionKey,LastChanged");
    EXPECT_EQ(file.children(u"KeyStore/Protection/Recovery"), "SessionKey,RecoveryKey,RecoveryProvider");
    EXPECT_EQ(file.children(u"KeyStore/Protection/History"), "H1");
    EXPECT_EQ(file.text(u"KeyStore/Protection/Recovery/RecoveryKey"), utf8(recovery_key_text));
    EXPECT_EQ(file.text(u"KeyStore/Protection/Recovery/RecoveryProvider"), "{99999999-0000-0000-0000-000000000001}");
    const struct {
        const char16_t* path;
        size_t bytes;
    } sizes[] = {
        {u"KeyStore/Protection/KeySalt", 32},          {u"KeyStore/Protection/Password/Verification", 32},
        {u"KeyStore/Protection/Password/SessionKey", 32}, {u"KeyStore/Protection/Recovery/SessionKey", 32},
        {u"KeyStore/Protection/History/H1", 32},       {u"KeyStore/Protection/Signature", 20},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(utf8(s.path));
        WQ_secure_bytes bytes;
        ASSERT_TRUE(WQ_string(file.find(s.path)->get_text()).decode_base64(bytes, 0));
        EXPECT_EQ(bytes.size(), s.bytes);
    }
    // The verification data and the first history entry are the same
    // ciphertext of zeros under the same password.
    EXPECT_EQ(file.text(u"KeyStore/Protection/Password/Verification"), file.text(u"KeyStore/Protection/History/H1"));
    EXPECT_EQ(file.text(u"KeyStore/Protection/Password/LastChanged").size(), 19u);
}

TEST_F(StoreCore, KeysComeBackFromTheFileAsTheyWereWritten)
{
    YL_encryption_key plain = make_key(guid_n(1), u"Plain", 10);
    YL_encryption_key personal = make_key(guid_n(2), u"Personal", 20);
    personal.set_key_context(u"Dlk");
    personal.set_creation_time(u"2024-01-02 03:04:05");
    personal.set_inactivity_timeout(YL_timeout_infinite);
    YL_encryption_key other_context = make_key(guid_n(3), u"Other", 30);
    other_context.set_key_context(u"XYZ");
    other_context.set_inactivity_timeout(YL_timeout_default);
    YL_encryption_key timed = make_key(guid_n(4), u"Timed", 40);
    timed.set_inactivity_timeout(600);
    auto store = make_store({plain, personal, other_context, timed});
    ASSERT_TRUE(store);

    parsed file(store->path().get_text());
    ASSERT_TRUE(file.ok());
    WQ_xml_node* second = file.find(u"KeyStore/Keys")->get_child(1, u"Key");
    WQ_xml_node* info = second->get_child(0, u"KeyInfo");
    EXPECT_EQ(utf8(info->get_attribute_value(u"keyid")), utf8(WQ_guid(guid_n(2)).get_text()));
    EXPECT_EQ(utf8(info->get_attribute_value(u"algorithm")), "WQ12");
    EXPECT_EQ(utf8(info->get_attribute_value(u"strength")), "256");
    EXPECT_EQ(file.children(u"KeyStore/Keys/Key"), "KeyInfo,KeyData");
    std::string info_children;
    for (int i = 0; WQ_xml_node* child = info->get_child(i, nullptr); ++i)
        info_children += utf8(child->get_name()) + "=" + utf8(child->get_text()) + ";";
    EXPECT_EQ(info_children, "Name=Personal;InactivityTimeout=infinite;CreationTime=2024-01-02 03:04:05;PersonalKey=True;");
    WQ_xml_node* data = second->get_child(0, u"KeyData");
    EXPECT_EQ(utf8(data->get_attribute_value(u"public")), "false");
    EXPECT_EQ(utf8(data->get_attribute_value(u"dataformat")), "base64");
    WQ_secure_bytes encrypted;
    ASSERT_TRUE(WQ_string(data->get_child(0, u"Secret")->get_text()).decode_base64(encrypted, 0));
    EXPECT_EQ(encrypted.size(), 32u);
    EXPECT_NE(std::vector<uint8_t>(encrypted.begin(), encrypted.end()), secret_of(personal));
    WQ_xml_node* third_info = file.find(u"KeyStore/Keys")->get_child(2, u"Key")->get_child(0, u"KeyInfo");
    EXPECT_EQ(utf8(third_info->get_child(0, u"PersonalKey")->get_text()), "False");
    EXPECT_EQ(utf8(third_info->get_child(0, u"InactivityTimeout")->get_text()), "default");

    // Listed without a password: no secrets, the local provider, DLK only
    // for the personal key.
    lines.clear();
    std::unique_ptr<YL_key_store> listed(opener.open_store(store->path()));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->get_type(), 1u);
    YL_encryption_keys keys;
    ASSERT_TRUE(listed->get_public_keys(keys));
    ASSERT_EQ(keys.size(), 4u);
    const struct {
        const char16_t* name;
        const char16_t* context;
        DWORD timeout;
        bool has_timeout;
    } expected[] = {
        {u"Plain", nullptr, 0, false},
        {u"Personal", u"DLK", YL_timeout_infinite, true},
        {u"Other", nullptr, YL_timeout_default, true},
        {u"Timed", nullptr, 600, true},
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        const char16_t* name = nullptr;
        ASSERT_TRUE(keys[i].get_name(&name));
        EXPECT_EQ(utf8(name), utf8(expected[i].name));
        const YL_key_id* id = nullptr;
        ASSERT_TRUE(keys[i].get_key_id(&id));
        const char16_t* provider = nullptr;
        ASSERT_TRUE(id->get_provider_id(&provider));
        EXPECT_EQ(utf8(provider), "WqYlLocalProvider");
        const char16_t* context = nullptr;
        EXPECT_EQ(id->get_key_context(&context), expected[i].context != nullptr);
        if (expected[i].context) {
            EXPECT_EQ(utf8(context), utf8(expected[i].context));
        }
        DWORD timeout = 0;
        EXPECT_EQ(keys[i].get_inactivity_timeout(&timeout), expected[i].has_timeout);
        if (expected[i].has_timeout) {
            EXPECT_EQ(timeout, expected[i].timeout);
        }
        EXPECT_FALSE(keys[i].get_secret(nullptr));
    }
    EXPECT_FALSE(lines.saw("password_thread"));

    std::unique_ptr<YL_password_key_store> unlocked(opener.open_password_store(store->path(), password));
    ASSERT_TRUE(unlocked);
    YL_encryption_keys with_secrets;
    ASSERT_TRUE(unlocked->get_keys(with_secrets));
    ASSERT_EQ(with_secrets.size(), 4u);
    EXPECT_EQ(secret_of(with_secrets[0]), secret_of(plain));
    EXPECT_EQ(secret_of(with_secrets[1]), secret_of(personal));
    EXPECT_EQ(secret_of(with_secrets[3]), secret_of(timed));
    const char16_t* created = nullptr;
    ASSERT_TRUE(with_secrets[1].get_creation_time(&created));
    EXPECT_EQ(utf8(created), "2024-01-02 03:04:05");
    EXPECT_TRUE(lines.saw("YL_key_store::get_keys: Extracted key with id: '" + utf8(WQ_guid(guid_n(1)).get_text()) + "'\n"));
}

// What each file edit does to the two listings: keys 1, 2 and 3 are stored,
// the edit touches key 2.
TEST_F(StoreCore, TheReadingRulesDecideWhichKeysAreListedAndWhichUnlock)
{
    const struct {
        const char* name;
        std::function<void(WQ_xml_node* key)> change;
        size_t listed;    // by get_public_keys
        size_t unlocked;  // by get_keys
    } cases[] = {
        {"unchanged", [](WQ_xml_node*) {}, 3, 3},
        {"public TRUE", [](WQ_xml_node* k) { k->get_child(0, u"KeyData")->set_attribute(u"public", u"TRUE"); }, 3, 2},
        {"public missing", [](WQ_xml_node* k) { k->get_child(0, u"KeyData")->remove_attribute(u"public"); }, 3, 2},
        {"dataformat BASE64", [](WQ_xml_node* k) { k->get_child(0, u"KeyData")->set_attribute(u"dataformat", u"BASE64"); }, 3, 3},
        {"dataformat hex", [](WQ_xml_node* k) { k->get_child(0, u"KeyData")->set_attribute(u"dataformat", u"hex"); }, 3, 2},
        {"other keyid in KeyData",
         [](WQ_xml_node* k) { k->get_child(0, u"KeyData")->set_attribute(u"keyid", WQ_guid(guid_n(9)).get_text()); }, 3, 2},
        {"keyid in lower case", [](WQ_xml_node* k) {
             std::string id = utf8(WQ_guid(guid_n(2)).get_text());
             for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             k->get_child(0, u"KeyData")->set_attribute(u"keyid", wq::platform::from_utf8(id).c_str());
         }, 3, 3},
        {"no Secret", [](WQ_xml_node* k) { k->get_child(0, u"KeyData")->get_child(0, u"Secret")->destroy(); }, 3, 2},
        {"Secret of no base64 at all", [](WQ_xml_node* k) { k->get_child(0, u"KeyData")->get_child(0, u"Secret")->set_text(u"!!!!"); }, 3, 2},
        {"no KeyData", [](WQ_xml_node* k) { k->get_child(0, u"KeyData")->destroy(); }, 3, 2},
        {"no algorithm", [](WQ_xml_node* k) { k->get_child(0, u"KeyInfo")->remove_attribute(u"algorithm"); }, 2, 2},
        {"empty strength", [](WQ_xml_node* k) { k->get_child(0, u"KeyInfo")->set_attribute(u"strength", u""); }, 2, 2},
        {"keyid not a GUID", [](WQ_xml_node* k) { k->get_child(0, u"KeyInfo")->set_attribute(u"keyid", u"key-2"); }, 2, 2},
        {"keyid the reserved default",
         [](WQ_xml_node* k) { k->get_child(0, u"KeyInfo")->set_attribute(u"keyid", WQ_guid(YL_reserved_default_guid).get_text()); }, 2, 2},
        {"no KeyInfo", [](WQ_xml_node* k) { k->get_child(0, u"KeyInfo")->destroy(); }, 2, 2},
        {"stored twice", [](WQ_xml_node* k) {
             WQ_xml_node* keys = k->get_parent();
             keys->copy_children(k, keys->copy_node(k, keys), nullptr);
         }, 4, 4},
    };
    const std::vector<YL_encryption_key> keys = {make_key(guid_n(1), u"One", 1), make_key(guid_n(2), u"Two", 2),
                                                 make_key(guid_n(3), u"Three", 3)};
    auto store = make_store(keys);
    ASSERT_TRUE(store);
    const WQ_path path = store->path();
    const std::string original = wq::test::read_host_file(world.host(path.get_text()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wq::test::write_host_file(world.host(path.get_text()), original);
        edit_store_file(path, [&](WQ_xml_node* root) { c.change(root->find_path(u"KeyStore/Keys")->get_child(1, u"Key")); });
        std::unique_ptr<YL_key_store> listed(opener.open_store(path));
        ASSERT_TRUE(listed);
        YL_encryption_keys public_keys;
        listed->get_public_keys(public_keys);
        EXPECT_EQ(public_keys.size(), c.listed);
        std::unique_ptr<YL_password_key_store> unlocked(opener.open_password_store(path, password));
        ASSERT_TRUE(unlocked);
        YL_encryption_keys secret_keys;
        ASSERT_TRUE(unlocked->get_keys(secret_keys));
        ASSERT_EQ(secret_keys.size(), c.unlocked);
        for (const YL_encryption_key& k : secret_keys) {
            const GUID* g = k.guid();
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(secret_of(k), secret_of(keys[g->Data1 - 1]));
        }
    }
}

// A Key that does not read leaves the record it was read into as it was.
TEST_F(StoreCore, AKeyInfoThatDoesNotReadLeavesTheRecordAsItWas)
{
    const struct {
        const char* name;
        std::function<void(WQ_xml_node* info)> change;
    } cases[] = {
        {"no algorithm", [](WQ_xml_node* i) { i->remove_attribute(u"algorithm"); }},
        {"no strength", [](WQ_xml_node* i) { i->remove_attribute(u"strength"); }},
        {"keyid not a GUID", [](WQ_xml_node* i) { i->set_attribute(u"keyid", u"key-1"); }},
        {"keyid the reserved default",
         [](WQ_xml_node* i) { i->set_attribute(u"keyid", WQ_guid(YL_reserved_default_guid).get_text()); }},
        {"no KeyInfo", [](WQ_xml_node* i) { i->destroy(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        YL_key_store store(nullptr);
        const uint8_t session_key[32] = {9};
        ASSERT_TRUE(store.insert_key(make_key(guid_n(1), u"One", 1), session_key));
        WQ_xml_node* key = store.document()->get_root()->find_path(u"KeyStore/Keys/Key");
        c.change(key->get_child(0, u"KeyInfo"));
        YL_encryption_key record = make_key(guid_n(7), u"Kept", 7);
        EXPECT_FALSE(YL_read_key_info(key, record));
        const char16_t* name = nullptr;
        ASSERT_TRUE(record.get_name(&name));
        EXPECT_EQ(utf8(name), "Kept");
        EXPECT_EQ(secret_of(record), secret_of(make_key(guid_n(7), u"x", 7)));
    }
}

TEST_F(StoreCore, TimeoutsAndThePersonalMarkReadInAnyLetterCaseAndAreWrittenInOne)
{
    const struct {
        const char16_t* timeout;
        const char16_t* personal;
        bool has_timeout;
        DWORD value;
        const char* written;  // InactivityTimeout after the key is inserted again
        bool dlk;
    } cases[] = {
        {u"Infinite", u"TRUE", true, YL_timeout_infinite, "infinite", true},
        {u"DEFAULT", u"true", true, YL_timeout_default, "default", true},
        {u"  42 minutes", u"False", true, 42, "42", false},
        {u"-1", u"yes", true, YL_timeout_infinite, "infinite", false},
        {u"never", u"", false, 0, "(missing)", false},
    };
    auto store = make_store({make_key(guid_n(1), u"One", 1)});
    ASSERT_TRUE(store);
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.timeout));
        WQ_xml_node* info = store->document()->get_root()->find_path(u"KeyStore/Keys/Key/KeyInfo");
        for (const char16_t* name : {u"InactivityTimeout", u"PersonalKey"})
            if (WQ_xml_node* old = info->get_child(0, name)) old->destroy();
        info->add_child(u"InactivityTimeout")->set_text(c.timeout);
        info->add_child(u"PersonalKey")->set_text(c.personal);
        YL_encryption_keys keys;
        ASSERT_TRUE(store->get_public_keys(keys));
        DWORD timeout = 0;
        ASSERT_EQ(keys[0].get_inactivity_timeout(&timeout), c.has_timeout);
        if (c.has_timeout) {
            EXPECT_EQ(timeout, c.value);
        }
        const YL_key_id* id = nullptr;
        ASSERT_TRUE(keys[0].get_key_id(&id));
        const char16_t* context = nullptr;
        EXPECT_EQ(id->get_key_context(&context), c.dlk);
        ASSERT_TRUE(store->insert_key(keys[0], nullptr));
        WQ_xml_node* again = store->document()->get_root()->find_path(u"KeyStore/Keys/Key/KeyInfo");
        WQ_xml_node* written = again->get_child(0, u"InactivityTimeout");
        EXPECT_EQ(written ? utf8(written->get_text()) : std::string("(missing)"), c.written);
        WQ_xml_node* personal = again->get_child(0, u"PersonalKey");
        EXPECT_EQ(personal ? utf8(personal->get_text()) : std::string("(missing)"), c.dlk ? "True" : "(missing)");
    }
}

TEST_F(StoreCore, GetKeysWithoutAViableKeyFailsWithoutAskingForThePassword)
{
    YL_encryption_key key = make_key(guid_n(1), u"One", 1);
    auto store = make_store({key});
    ASSERT_TRUE(store);
    edit_store_file(store->path(), [](WQ_xml_node* root) {
        root->find_path(u"KeyStore/Keys/Key/KeyData")->set_attribute(u"public", u"true");
    });
    std::unique_ptr<YL_key_store> listed(opener.open_store(store->path()));
    ASSERT_TRUE(listed);
    lines.clear();
    YL_encryption_keys keys;
    EXPECT_FALSE(listed->get_keys(keys));
    EXPECT_TRUE(lines.saw("YL_key_store::get_keys: Found no viable keys!\n"));
    EXPECT_FALSE(lines.saw("password_thread"));
    EXPECT_TRUE(keys.empty());
    // Listing never needs the password.
    EXPECT_TRUE(listed->get_public_keys(keys));
    EXPECT_EQ(keys.size(), 1u);
}

TEST_F(StoreCore, InsertReplacesOnlyTheFirstKeyOfItsGuidAndAppendsTheNewOne)
{
    auto store = make_store({make_key(guid_n(1), u"First", 1), make_key(guid_n(2), u"Between", 2)});
    ASSERT_TRUE(store);
    // The file now holds key 1 twice.
    edit_store_file(store->path(), [](WQ_xml_node* root) {
        WQ_xml_node* keys = root->find_path(u"KeyStore/Keys");
        WQ_xml_node* first = keys->get_child(0, u"Key");
        WQ_xml_node* copy = keys->copy_node(first, keys);
        keys->copy_children(first, copy, nullptr);
        copy->find_path(u"KeyInfo/Name")->set_text(u"Second");
    });
    std::unique_ptr<YL_password_key_store> reopened(opener.open_password_store(store->path(), password));
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(reopened->insert_key(make_key(guid_n(1), u"Replacement", 7), nullptr));
    YL_encryption_keys keys;
    ASSERT_TRUE(reopened->get_keys(keys));
    std::string names;
    for (const YL_encryption_key& k : keys) {
        const char16_t* name = nullptr;
        k.get_name(&name);
        names += utf8(name) + ",";
    }
    EXPECT_EQ(names, "Between,Second,Replacement,");
    EXPECT_EQ(secret_of(keys[2]), secret_of(make_key(guid_n(1), u"x", 7)));
}

TEST_F(StoreCore, DeleteAndRenameFindKeysByGuid)
{
    auto store = make_store({make_key(guid_n(1), u"One", 1), make_key(guid_n(2), u"Two", 2)});
    ASSERT_TRUE(store);
    WQ_xml_doc* doc = store->document();
    auto text = [doc] {
        char16_t* serialised = doc->to_string();
        std::string out = utf8(serialised);
        doc->free_string(serialised);
        return out;
    };
    const std::string before = text();
    YL_key_id missing;
    missing.set_guid(guid_n(5));
    EXPECT_TRUE(store->delete_key(missing));
    EXPECT_EQ(text(), before);
    EXPECT_FALSE(store->rename_key(missing, u"Nope"));

    YL_key_id two;
    two.set_guid(guid_n(2));
    EXPECT_TRUE(store->rename_key(two, u"Renamed"));
    EXPECT_TRUE(lines.saw("YL_key_store::rename_key: Found key with matching ID, renaming node.\n"));
    YL_key_id one;
    one.set_guid(guid_n(1));
    EXPECT_TRUE(store->delete_key(one));
    EXPECT_TRUE(lines.saw("YL_key_store::delete_key: Found key with matching ID, removing node.\n"));
    YL_encryption_keys keys;
    ASSERT_TRUE(store->get_public_keys(keys));
    ASSERT_EQ(keys.size(), 1u);
    const char16_t* name = nullptr;
    ASSERT_TRUE(keys[0].get_name(&name));
    EXPECT_EQ(utf8(name), "Renamed");

    // A key without a Name cannot be renamed.
    store->document()->get_root()->find_path(u"KeyStore/Keys/Key/KeyInfo/Name")->destroy();
    EXPECT_FALSE(store->rename_key(two, u"Again"));
    // Without Keys at all.
    store->document()->get_root()->find_path(u"KeyStore/Keys")->destroy();
    EXPECT_TRUE(store->delete_key(two));
    EXPECT_FALSE(store->rename_key(two, u"Again"));
    EXPECT_TRUE(lines.saw("YL_key_store::delete_key: Unable to find keys at all, we are done.\n"));
}

TEST_F(StoreCore, OpeningRecognisesTheKindOnlyByTheExactNames)
{
    const std::u16string path = u"E:\\Stores\\{11111111-2222-3333-4444-555555555555}.wks";
    const std::string host = world.host(path);
    const std::string password_part = "<Password><Verification>AAAA</Verification></Password>";
    const struct {
        const char* name;
        std::string text;
        DWORD type;             // 0: refused
        const char* trace;      // the refusal's trace
    } cases[] = {
        {"Password", "<KeyStore><Protection>" + password_part + "</Protection><Keys/></KeyStore>", 1, ""},
        {"Recovery before Password",
         "<KeyStore><Protection><Recovery/>" + password_part + "</Protection></KeyStore>", 1, ""},
        {"lower-case password", "<KeyStore><Protection><password/></Protection></KeyStore>", 0,
         "YL_key_store::open_store: No matching key store type was found!\n"},
        {"no kind", "<KeyStore><Protection><Recovery/></Protection></KeyStore>", 0,
         "YL_key_store::open_store: No matching key store type was found!\n"},
        {"empty Protection", "<KeyStore><Protection/></KeyStore>", 0,
         "YL_key_store::open_store: No matching key store type was found!\n"},
        {"no Protection", "<KeyStore><Keys/></KeyStore>", 0,
         "YL_key_store::open_store: KeyStore node contained no 'Protection' node!\n"},
        {"no KeyStore", "<?xml version=\"1.0\"?><Other><Protection><Password/></Protection></Other>", 0,
         "YL_key_store::open_store: Key store contained no 'KeyStore' node!\n"},
        {"a declaration that closes itself",
         "<?xml version=\"1.0\"?/><KeyStore><Protection><Password/></Protection></KeyStore>", 0, "YL_key_store::open_store: "},
        {"not XML", "this is not a key store", 0, "YL_key_store::open_store: "},
        {"cut short", "<KeyStore><Protection><Password><Verifica", 0,
         "YL_key_store::open_store: Unable to load XML document from file!\n"},
        {"empty file", "", 0, "YL_key_store::open_store: Unable to load XML document from file!\n"},
        {"deep nesting", std::string(200000, '<'), 0, "YL_key_store::open_store: "},
        {"deeply nested elements",
         [] {
             std::string t = "<KeyStore><Protection><Password/></Protection><Keys>";
             for (int i = 0; i < 100000; ++i) t += "<a>";
             return t;
         }(),
         0, "YL_key_store::open_store: Unable to load XML document from file!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wq::test::write_host_file(host, c.text);
        lines.clear();
        std::unique_ptr<YL_key_store> store(opener.open_store(WQ_path(path)));
        if (c.type) {
            ASSERT_TRUE(store);
            EXPECT_EQ(store->get_type(), c.type);
        } else {
            EXPECT_FALSE(store);
            EXPECT_TRUE(lines.saw(c.trace)) << lines.all();
            // Nor does the kind asked for by name open it, and the file is
            // left as it was.
            std::unique_ptr<YL_password_key_store> forced(opener.open_password_store(WQ_path(path), nullptr));
            if (c.trace == std::string("YL_key_store::open_store: No matching key store type was found!\n") ||
                c.trace == std::string("YL_key_store::open_store: KeyStore node contained no 'Protection' node!\n")) {
                // The document is a store; only its kind is unknown.
            } else {
                EXPECT_FALSE(forced);
            }
            EXPECT_EQ(wq::test::read_host_file(host), c.text);
        }
    }
    fs::remove(host);
    lines.clear();
    EXPECT_FALSE(opener.open_store(WQ_path(path)));
    EXPECT_TRUE(lines.saw("YL_key_store::open_store: Key store file does not exist!\n"));
}

TEST_F(StoreCore, AFileLargerThanAnyStoreIsRefusedUnread)
{
    const std::u16string path = u"E:\\Stores\\{11111111-2222-3333-4444-555555555555}.wks";
    const std::string host = world.host(path);
    for (uint64_t size : {uint64_t{100} << 20, (uint64_t{4} << 30) + 1}) {
        SCOPED_TRACE(size);
        {
            std::ofstream out(host, std::ios::binary | std::ios::trunc);
            out << "<KeyStore><Protection><Password/></Protection>";
        }
        fs::resize_file(host, size);  // sparse: costs no disk
        lines.clear();
        EXPECT_FALSE(opener.open_store(WQ_path(path)));
        EXPECT_TRUE(lines.saw("YL_key_store::open_store: Key store file is larger than the limit of 67108864 bytes!\n"))
            << lines.all();
        EXPECT_FALSE(opener.open_password_store(WQ_path(path), nullptr));
    }
}

TEST_F(StoreCore, TheSessionCipherIsDeterministicAndTheRecoveryKeyUnwrapsTheSessionKey)
{
    auto store = make_store();
    ASSERT_TRUE(store);
    uint8_t session_key[32];
    ASSERT_TRUE(store->get_session_key(password, session_key));
    uint8_t a[48], b[48], plain[48];
    for (int i = 0; i < 48; ++i) plain[i] = a[i] = b[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(store->session_encrypt(a, sizeof a, session_key));
    ASSERT_TRUE(store->session_encrypt(b, sizeof b, nullptr));  // the store's own key
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::memcmp(a, plain, sizeof a), 0);
    ASSERT_TRUE(store->session_decrypt(a, sizeof a, nullptr));
    EXPECT_EQ(std::memcmp(a, plain, sizeof a), 0);

    uint8_t recovered[32];
    ASSERT_TRUE(store->get_recovery_session_key(recovered));
    EXPECT_EQ(std::memcmp(recovered, session_key, 32), 0);

    // The value is fixed, and the same on every platform.
    const uint8_t* value = YL_session_initialisation_value();
    session_value_generator generator(session_initialisation_seed);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(value[i], generator.next() & 0xff);
}

TEST_F(StoreCore, TheRecoveryUnwrapReportsEachMissingPiece)
{
    auto store = make_store();
    ASSERT_TRUE(store);
    WQ_xml_node* root = store->document()->get_root();
    const struct {
        const char* name;
        std::function<void()> change;
        const char* trace;
    } steps[] = {
        {"unknown recovery key", [&] { root->find_path(u"KeyStore/Protection/Recovery/RecoveryKey")->set_text(u"{00000000-0000-0000-0000-00000000000A}"); },
         "Failed to decrypt session key with recovery key!\n"},
        {"no RecoveryKey text", [&] { root->find_path(u"KeyStore/Protection/Recovery/RecoveryKey")->set_text(u""); },
         "Failed to get the recovery key ID!\n"},
        {"no RecoveryKey", [&] { root->find_path(u"KeyStore/Protection/Recovery/RecoveryKey")->destroy(); },
         "Failed to find the recovery key node!\n"},
        {"short session key", [&] { root->find_path(u"KeyStore/Protection/Recovery/SessionKey")->set_text(u"AAAA"); },
         "Session key is of wrong size!\n"},
        {"no session key text", [&] { root->find_path(u"KeyStore/Protection/Recovery/SessionKey")->set_text(u""); },
         "Session key node data missing!\n"},
        {"no session key", [&] { root->find_path(u"KeyStore/Protection/Recovery/SessionKey")->destroy(); },
         "Failed to find the recovery session key node!\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        lines.clear();
        uint8_t out[32];
        EXPECT_FALSE(store->get_recovery_session_key(out));
        EXPECT_TRUE(lines.saw(std::string("YL_key_store::get_recovery_session_key: ") + s.trace)) << lines.all();
    }
}

TEST_F(StoreCore, TheSignatureCoversPasswordAndHistoryTexts)
{
    auto store = make_store();
    ASSERT_TRUE(store);
    uint8_t session_key[32];
    ASSERT_TRUE(store->get_session_key(password, session_key));
    WQ_xml_node* root = store->document()->get_root();
    auto signature = [&] { return utf8(root->find_path(u"KeyStore/Protection/Signature")->get_text()); };
    const std::string created = signature();
    ASSERT_TRUE(store->update_signature(session_key));
    EXPECT_EQ(signature(), created);  // nothing changed, nor does the signature

    root->find_path(u"KeyStore/Protection/Password/LastChanged")->set_text(u"1999-12-31 23:59:59");
    ASSERT_TRUE(store->update_signature(session_key));
    const std::string changed = signature();
    EXPECT_NE(changed, created);
    // Attributes and other elements do not count; the history does.
    root->find_path(u"KeyStore/Protection/Password")->set_attribute(u"x", u"y");
    root->find_path(u"KeyStore/Protection/Recovery/RecoveryKey")->set_text(u"other");
    ASSERT_TRUE(store->update_signature(session_key));
    EXPECT_EQ(signature(), changed);
    root->find_path(u"KeyStore/Protection/History/H1")->set_text(u"AAAA");
    ASSERT_TRUE(store->update_signature(session_key));
    EXPECT_NE(signature(), changed);

    // The signature is the encrypted first 20 bytes of the SHA-1 digest of
    // the texts' UTF-16LE bytes.
    WQ_secure_bytes bytes;
    ASSERT_TRUE(WQ_string(wq::platform::from_utf8(signature()).c_str()).decode_base64(bytes, 0));
    ASSERT_EQ(bytes.size(), 20u);
    ASSERT_TRUE(Crypto_lib::lib_decrypt_buffer(session_key, YL_session_initialisation_value(), bytes.data(), 20));
    std::u16string text;
    for (const char16_t* p : {u"KeyStore/Protection/Password", u"KeyStore/Protection/History"}) {
        char16_t* all = root->find_path(p)->get_all_text();
        text += all;
        store->document()->free_string(all);
    }
    std::vector<uint8_t> le;
    for (char16_t c : text) {
        le.push_back(static_cast<uint8_t>(c));
        le.push_back(static_cast<uint8_t>(c >> 8));
    }
    size_t length = 0;
    auto digest = Crypto_lib::message_digest(le.data(), le.size(), &length);
    ASSERT_TRUE(digest);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::vector<uint8_t>(digest.get(), digest.get() + 20));

    root->find_path(u"KeyStore/Protection")->destroy();
    lines.clear();
    EXPECT_FALSE(store->update_signature(session_key));
    EXPECT_TRUE(lines.saw("YL_key_store::update_signature: Could not find any protection node!\n"));
}

TEST_F(StoreCore, GeneratedKeysAreCompleteButForTheirName)
{
    YL_encryption_key* raw = nullptr;
    ASSERT_TRUE(opener.generate_key(&raw, true));
    std::unique_ptr<YL_encryption_key> key(raw);
    const char16_t* text = nullptr;
    ASSERT_TRUE(key->get_algorithm(&text));
    EXPECT_EQ(utf8(text), "WQ12");
    DWORD strength = 0;
    ASSERT_TRUE(key->get_strength(&strength));
    EXPECT_EQ(strength, 256u);
    EXPECT_FALSE(key->get_name(&text));
    ASSERT_TRUE(key->get_creation_time(&text));
    EXPECT_EQ(utf8(text).size(), 19u);
    EXPECT_EQ(secret_of(*key).size(), 32u);
    const YL_key_id* id = nullptr;
    ASSERT_TRUE(key->get_key_id(&id));
    ASSERT_TRUE(id->get_guid());
    ASSERT_TRUE(id->get_provider_id(&text));
    EXPECT_EQ(utf8(text), "WqYlLocalProvider");
    ASSERT_TRUE(id->get_key_context(&text));
    EXPECT_EQ(utf8(text), "DLK");

    ASSERT_TRUE(opener.generate_key(&raw, false));
    std::unique_ptr<YL_encryption_key> plain(raw);
    ASSERT_TRUE(plain->get_key_id(&id));
    EXPECT_FALSE(id->get_key_context(&text));
    EXPECT_NE(std::memcmp(plain->guid(), key->guid(), sizeof(GUID)), 0);

    // Without the core service there are no random bytes.
    world.core->stop();
    world.core.reset();
    EXPECT_FALSE(opener.generate_key(&raw, false));
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(lines.saw("YL_key_store::generate_key: Failed to generate secret!\n"));
    // The user is told in a message box.
    EXPECT_EQ(world.user->windows_ended(), 1);
}

TEST_F(StoreCore, PoliciesComeFromTheContextElseTheCoreElseTheCatalogue)
{
    const std::u16string context =
        u"<context><policies><local_keys_recovery_key>{AAAAAAAA-0000-0000-0000-000000000000}</local_keys_recovery_key>"
        u"<password_reuse_threshold>5</password_reuse_threshold><password_minimum_length>many</password_minimum_length>"
        u"</policies></context>";
    YL_key_store with_context(context.c_str());
    const struct {
        const char16_t* name;
        const char* from_context;
        const char* from_core;
    } strings[] = {
        {u"local_keys_recovery_key", "{AAAAAAAA-0000-0000-0000-000000000000}", "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
        {u"local_keys_provider_id", "", "{99999999-0000-0000-0000-000000000001}"},
        {u"local_keys_key_context", "", ""},
        {u"tzak_authentication_option", "both", "both"},
    };
    for (const auto& s : strings) {
        SCOPED_TRACE(utf8(s.name));
        WQ_string out(u"before");
        EXPECT_EQ(utf8(with_context.get_policy_string(s.name, &out).get_text()), s.from_context);
        EXPECT_EQ(utf8(out.get_text()), s.from_context);
        EXPECT_EQ(utf8(opener.get_policy_string(s.name).get_text()), s.from_core);
    }
    DWORD out = 77;
    EXPECT_EQ(with_context.get_policy_dword(u"password_reuse_threshold", &out), 5u);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(with_context.get_policy_dword(u"password_minimum_length"), 7u);  // not a number: the default
    EXPECT_EQ(with_context.get_policy_dword(u"no_such_policy", &out), 0u);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(opener.get_policy_dword(u"password_reuse_threshold"), 24u);
    world.set_policies("<policies><password_reuse_threshold>2</password_reuse_threshold></policies>");
    EXPECT_EQ(opener.get_policy_dword(u"password_reuse_threshold"), 2u);
}

}  // namespace
}  // namespace keystore_test
