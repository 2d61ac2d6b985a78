// The operations whose password stores ask for their password by
// themselves (delete, rename, export, import, change of password): the
// prompt's scripted user answers them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/wq_guid.h"
#include "platform/ui.h"
#include "tests/management/operations_fixture.h"

namespace {

using namespace mgmt_test;
namespace fs = std::filesystem;

// A test first queues the simulated user's answers with user_types and then calls the operation,
// which takes them when the store asks for its password. The script has to be set before the call,
// because the prompt comes up inside it. The effect is then read back from the store files and
// from the requests yl-core received. unknown_key is passed where a key that was not added is
// needed.
constexpr GUID unknown_key = {0xDEADBEEF, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// Adds the scripted prompt to the operations world. The backend is chosen by an environment
// variable, which belongs to the whole process, so the destructor has to undo it for the tests
// that follow.
class prompted_world : public operations_world {
 protected:
    prompted_world() { ::setenv("WQ_UI_BACKEND", "scripted", 1); }
    ~prompted_world() override
    {
        // Clears answers that a test did not use up, so that they cannot reach a later prompt.
        wq::platform::set_ui_script("");
        ::unsetenv("WQ_UI_BACKEND");
    }
    // The user types these passwords, in order, at the prompts that come.
    static void user_types(std::initializer_list<const char*> passwords)
    {
        std::string script;
        // Each password becomes two script lines: for a and b the script is "type a", "key enter",
        // "type b", "key enter".
        for (const char* p : passwords) script += std::string("type ") + p + "\nkey enter\n";
        // An empty list does not mean an empty password: it presses escape, which cancels the
        // prompt.
        wq::platform::set_ui_script(script.empty() ? "key escape\n" : script);
    }
};

using MgmtPromptedKeys = prompted_world;

// Each operation asks for the password itself, so a script is set before each one. One key is
// renamed and the other deleted, and a single key with the new name must remain.
TEST_F(MgmtPromptedKeys, DeleteAndRenameUnlockTheStoreAndTellTheCore)
{
    create_store(u"E:\\", u"stick-pass1");
    const GUID first = add_key(u"E:\\", u"stick-pass1", u"First");
    const GUID second = add_key(u"E:\\", u"stick-pass1", u"Second");
    // Adding the two keys told the core as well; those requests must not count among the resets
    // below.
    new_requests();
    user_types({"stick-pass1"});
    ASSERT_EQ(object->keystore_rename_key(bstr(u"E:\\"), first, bstr(u"Renamed")), S_OK);
    user_types({"stick-pass1"});
    ASSERT_EQ(object->keystore_delete_key(bstr(u"E:\\"), second), S_OK);
    const YL_encryption_keys keys = public_keys(store_path(u"E:\\"));
    ASSERT_EQ(keys.size(), 1u);
    const char16_t* name = nullptr;
    ASSERT_TRUE(keys[0].get_name(&name));
    EXPECT_EQ(std::u16string(name), u"Renamed");
    size_t resets = 0;
    // Adds 1 for each request that contains the reset. The total of 2 is one for the rename and
    // one for the delete.
    for (const std::string& request : new_requests()) resets += request.find("reset_access_denied_cache") != std::string::npos;
    EXPECT_EQ(resets, 2u);
}

// The code tells how far a call got: 0x80070057 when the store was not unlocked, whether by wrong
// passwords or by cancelling, and 0x80004005 when it was unlocked but the rename found no such
// key.
TEST_F(MgmtPromptedKeys, AFailedUnlockOrAnUnknownKeyLeavesTheStoreAsItWas)
{
    create_store(u"E:\\", u"stick-pass1");
    add_key(u"E:\\", u"stick-pass1", u"Only");
    const std::string before = bytes_of(store_path(u"E:\\"));
    user_types({"wrong", "wrong", "wrong"});
    EXPECT_EQ(object->keystore_delete_key(bstr(u"E:\\"), unknown_key), static_cast<HRESULT>(0x80070057));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_delete_key: Unable to authenticate!"));
    user_types({});
    EXPECT_EQ(object->keystore_rename_key(bstr(u"E:\\"), unknown_key, bstr(u"x")), static_cast<HRESULT>(0x80070057));
    // Renaming a key the store does not hold fails; deleting one is no change at all.
    user_types({"stick-pass1"});
    EXPECT_EQ(object->keystore_rename_key(bstr(u"E:\\"), unknown_key, bstr(u"x")), static_cast<HRESULT>(0x80004005));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_rename_key: Unable to rename key!"));
    EXPECT_EQ(bytes_of(store_path(u"E:\\")), before);
    // F: has no store, which gives 2, as keystore_create_key does.
    EXPECT_EQ(object->keystore_delete_key(bstr(u"F:\\"), unknown_key), 2);
}

using MgmtExportImport = prompted_world;

// Follows one key through three stores: out of E: into a file with its own password, from there
// into a new store on F:, and then into a store that already exists on C:. Its GUID must stay the
// same, while its personal context must be gone from the file.
TEST_F(MgmtExportImport, AnExportedKeyImportsOnAnotherDriveWithoutItsPersonalMark)
{
    create_store(u"E:\\", u"stick-pass1");
    const GUID personal = add_key(u"E:\\", u"stick-pass1", u"Mine", 1);
    // A second key, so that the single key in the exported file shows that the others are not
    // copied along.
    add_key(u"E:\\", u"stick-pass1", u"Other");
    new_requests();
    user_types({"stick-pass1"});
    ASSERT_EQ(object->keystore_export_key(bstr(u"E:\\"), personal, bstr(u"C:\\mine.wks"), bstr(u"export-pass2")), S_OK);
    // Exporting changes no store: the core is not told.
    for (const std::string& request : new_requests()) EXPECT_EQ(request.find("reset_access_denied_cache"), std::string::npos);
    const YL_encryption_keys exported = public_keys(u"C:\\mine.wks");
    ASSERT_EQ(exported.size(), 1u);
    const YL_key_id* id = nullptr;
    ASSERT_TRUE(exported[0].get_key_id(&id));
    const char16_t* context = nullptr;
    // Passes when there is no context, a null one or an empty one; the string is read only after
    // the pointer was checked.
    EXPECT_FALSE(id->get_key_context(&context) && context && *context);

    // Only the source asks. The new store on F: is made with the password passed in the call.
    user_types({"export-pass2"});
    ASSERT_EQ(object->keystore_import(bstr(u"F:\\"), bstr(u"C:\\mine.wks"), bstr(u"other-pass3")), S_OK);
    const YL_encryption_keys imported = public_keys(store_path(u"F:\\"));
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_TRUE(WQ_guid(*imported[0].guid()).equals(WQ_guid(personal)));
    // The new store opens with its own password.
    EXPECT_EQ(object->keystore_create_key(bstr(u"F:\\"), bstr(u"other-pass3"), bstr(u"New"), 0, 0), S_OK);

    // Into the existing store: the source's and then the target's password.
    create_store(u"C:\\", u"profile-pass4");
    // The null password below means the existing store, so both stores ask. The source asks first,
    // and swapped answers would unlock neither.
    user_types({"export-pass2", "profile-pass4"});
    ASSERT_EQ(object->keystore_import(bstr(u"C:\\"), bstr(u"C:\\mine.wks"), static_cast<BSTR>(nullptr)), S_OK);
    EXPECT_EQ(public_keys(store_path(u"C:\\")).size(), 1u);
}

// Two of the three failures return the same 0x80004005, so the trace tells them apart: the key was
// not found after an unlock, or the keys could not be read at all.
TEST_F(MgmtExportImport, AnExportOfAnUnknownKeyOrOverAFileWritesNothing)
{
    create_store(u"E:\\", u"stick-pass1");
    add_key(u"E:\\", u"stick-pass1", u"Only");
    user_types({"stick-pass1"});
    EXPECT_EQ(object->keystore_export_key(bstr(u"E:\\"), unknown_key, bstr(u"C:\\none.wks"), bstr(u"x")),
              static_cast<HRESULT>(0x80004005));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_export_key: Unable to find given key!"));
    EXPECT_FALSE(fs::exists(c_drive + "/none.wks"));
    // A file already at the export path is the caller's and stays as it was.
    wq::test::write_host_file(c_drive + "/taken.wks", "the user's own file");
    // Copies the GUID within this statement, because the list of keys it is read from is a
    // temporary that ends with it.
    const GUID only = *public_keys(store_path(u"E:\\"))[0].guid();
    user_types({"stick-pass1"});
    // The key exists and the password is right, so the occupied path is what causes the refusal.
    EXPECT_EQ(object->keystore_export_key(bstr(u"E:\\"), only, bstr(u"C:\\taken.wks"), bstr(u"x")),
              static_cast<HRESULT>(0x80070057));
    EXPECT_EQ(bytes_of(u"C:\\taken.wks"), "the user's own file");
    // A cancelled unlock: the keys cannot be read.
    user_types({});
    EXPECT_EQ(object->keystore_export_key(bstr(u"E:\\"), unknown_key, bstr(u"C:\\none.wks"), bstr(u"x")),
              static_cast<HRESULT>(0x80004005));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_export_key: Unable to extract keys!"));
    EXPECT_FALSE(fs::exists(c_drive + "/none.wks"));
}

using MgmtChangeToken = prompted_world;

// The prompt supplies the old password and the call the new one. Afterwards the path, the file
// count and the key Kept must be unchanged, and only the password differs.
TEST_F(MgmtChangeToken, APasswordStoreIsChangedInPlace)
{
    create_store(u"E:\\", u"stick-pass1");
    add_key(u"E:\\", u"stick-pass1", u"Kept");
    const std::u16string path = store_path(u"E:\\");
    user_types({"stick-pass1"});
    ASSERT_EQ(object->keystore_change_token(bstr(u"E:\\"), bstr(u"stick-pass2")), S_OK);
    EXPECT_EQ(store_path(u"E:\\"), path);
    EXPECT_EQ(store_files(u"E:\\").size(), 1u);
    EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"stick-pass2"), bstr(u"After"), 0, 0), S_OK);
    // Kept and After: the change lost no key, and the new password was accepted for adding one.
    EXPECT_EQ(public_keys(path).size(), 2u);
    // The old password is now in the history and was the last one before.
    EXPECT_EQ(object->keystore_verify_password_history(bstr(u"E:\\"), bstr(u"stick-pass1")), 1);
    EXPECT_EQ(object->keystore_verify_last_password(bstr(u"E:\\"), bstr(u"stick-pass2")), 1);
    EXPECT_EQ(object->keystore_verify_last_password(bstr(u"E:\\"), bstr(u"stick-pass1")), 0);

    // A cancelled unlock changes nothing.
    const std::string before = bytes_of(path);
    user_types({});
    EXPECT_EQ(object->keystore_change_token(bstr(u"E:\\"), bstr(u"stick-pass3")), static_cast<HRESULT>(0x80004005));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_change_token: Unable to change passwords for the key store!"));
    EXPECT_EQ(bytes_of(path), before);
}

}  // namespace
