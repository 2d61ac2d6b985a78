// The operations that change key stores, through the module against real
// files, yl-core and the driver communication stand-in: their result codes,
// their traces, the files they leave, and the update the core service sees.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/wq_guid.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/fixtures/syscall_fault.h"
#include "tests/management/operations_fixture.h"

namespace {

using namespace mgmt_test;
namespace fs = std::filesystem;

// The tests call a provider object with a drive and a password, then look past the result code at
// the disk: how many store files a folder has, whether their bytes changed, which keys they list.
// new_requests() hands over what yl-core was sent since the previous call, so a test calls it once
// to discard the setup's traffic and again to judge the step itself. Results mix positive Win32
// codes (2, 3, 80) with negative HRESULTs; SUCCEEDED() would accept the positive ones, so codes
// are compared exactly. unknown_key is passed where a key that was not added is needed.
constexpr GUID unknown_key = {0xDEADBEEF, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

using MgmtCreate = operations_world;

// A drive holds one store at a time: the second create is refused with 80, whatever its password,
// and must not touch the store that is there.
TEST_F(MgmtCreate, MakesTheFolderChainAndOneStoreOnlyWhereNoneIs)
{
    EXPECT_EQ(store_files(u"E:\\").size(), 0u);
    create_store(u"E:\\", u"first-pass1");
    ASSERT_EQ(store_files(u"E:\\").size(), 1u);
    EXPECT_TRUE(fs::is_directory(e_drive + "/Harlune/Velloria/Key Stores"));
    // Starts at 0, so the 1 expected below must have been written by the call. 1 is the kind
    // reported for a password store.
    LONG kind = 0;
    EXPECT_EQ(object->keystore_type(bstr(u"E:\\"), &kind), S_OK);
    EXPECT_EQ(kind, 1);

    const std::u16string path = store_path(u"E:\\");
    // Taken before the refused call. The count alone would not notice a store rewritten under the
    // same name.
    const std::string before = bytes_of(path);
    EXPECT_EQ(object->keystore_create(bstr(u"E:\\"), bstr(u"second-pass1")), 80);
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_create: File already exists!"));
    EXPECT_EQ(store_files(u"E:\\").size(), 1u);
    EXPECT_EQ(bytes_of(path), before);
    // Creating changes no keys: the core is not told.
    for (const std::string& request : new_requests()) EXPECT_EQ(request.find("reset_access_denied_cache"), std::string::npos);

    // On the profile drive the store goes below the application data.
    create_store(u"C:\\", u"profile-pass1");
    // rfind with position 0 matches only at the start, so this is a prefix test. The prefix ends
    // in an opening brace, where the store's file name begins.
    EXPECT_EQ(store_path(u"C:\\").rfind(u"C:\\Users\\user\\AppData\\Roaming\\Harlune\\Velloria\\Key Stores\\{", 0), 0u);
}

// Four causes with two results: a folder that cannot be made gives 3, and a store that cannot be
// made gives 0x80070057. The order matters, because F: is used for the null password before it is
// removed, and the policies are emptied last.
TEST_F(MgmtCreate, FailuresLeaveNoFile)
{
    // The key-store folder is a file: the folder cannot be made.
    wq::test::write_host_file(e_drive + "/Harlune/Velloria/Key Stores", "x");
    EXPECT_EQ(object->keystore_create(bstr(u"E:\\"), bstr(u"pass-word1")), 3);
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_create: Could not create target folder!"));
    // No password at all: the store refuses to be made.
    EXPECT_EQ(object->keystore_create(bstr(u"F:\\"), static_cast<BSTR>(nullptr)), static_cast<HRESULT>(0x80070057));
    // The refusal comes from the store and not from the folder step, so a leftover file would be
    // possible here; none may stay.
    EXPECT_EQ(store_files(u"F:\\").size(), 0u);
    // A vanished drive has no folder to make.
    root.remove_drive('F');
    EXPECT_EQ(object->keystore_create(bstr(u"F:\\"), bstr(u"pass-word1")), 3);
    // Without the recovery policy no password store can be made.
    core_test::write_document(root.path("core/policies.xml"), "<policies/>");
    // A new object is made after the policies were replaced, so the request does not go through
    // the one the earlier steps used.
    ref<YL_local_provider_com_i> fresh(create());
    EXPECT_EQ(fresh->keystore_create(bstr(u"C:\\"), bstr(u"pass-word1")), static_cast<HRESULT>(0x80070057));
    // C: was not used before in this test, so a file found here could only come from the refused
    // create.
    EXPECT_EQ(store_files(u"C:\\").size(), 0u);
}

// The counterpart of the null password, which is refused with 0x80070057: an empty string makes a
// store, and that store tells the empty password (1) from another one (0).
TEST_F(MgmtCreate, AnEmptyPasswordIsAPassword)
{
    create_store(u"E:\\", u"");
    EXPECT_EQ(object->keystore_verify_last_password(bstr(u"E:\\"), bstr(u"")), 1);
    EXPECT_EQ(object->keystore_verify_last_password(bstr(u"E:\\"), bstr(u"other")), 0);
}

using MgmtKinds = operations_world;

// keystore_type reports the kind of one drive's store, while keystore_drives filters the drives by
// a mask of kinds. E: has a real store, F: a .wks file that is none, and C: nothing until the last
// step.
TEST_F(MgmtKinds, TypeAndDrivesWithStoresByMask)
{
    create_store(u"E:\\", u"stick-pass1");
    wq::test::write_host_file(f_drive + "/Harlune/Velloria/Key Stores/{0}.wks", "not a key store");
    // A value the call would not produce for E:'s kind of store, so that a write on the failing
    // path shows.
    LONG kind = 7;
    EXPECT_EQ(object->keystore_type(bstr(u"F:\\"), &kind), static_cast<HRESULT>(0x80070057));
    EXPECT_EQ(kind, 7);
    EXPECT_EQ(object->keystore_type(bstr(u"C:\\"), &kind), 3);
    // E: does hold a store, so the null output pointer is the only reason for the failure.
    EXPECT_EQ(object->keystore_type(bstr(u"E:\\"), nullptr), E_POINTER);

    // An empty list is still S_OK, as the mask 2 shows, so the result code is checked here for
    // each mask and the callers compare only the drives.
    auto drives = [&](LONG mask) {
        bstr_holder out;
        EXPECT_EQ(object->keystore_drives(1, mask, out.receive()), S_OK);
        return drive_list(out.get());
    };
    // F: stays out even with -1, although it has a .wks file, because that file does not open as a
    // store.
    EXPECT_EQ(drives(-1), std::vector<std::u16string>{u"E:\\"});
    EXPECT_EQ(drives(1), std::vector<std::u16string>{u"E:\\"});
    EXPECT_EQ(drives(2), std::vector<std::u16string>{});
    // The mask is a set of bits: 3 is 1 | 2, so it still takes in E:'s store of kind 1, which 2
    // alone leaves out.
    EXPECT_EQ(drives(3), std::vector<std::u16string>{u"E:\\"});

    // On the profile drive any mask of -1 takes a .wks file on trust; a mask opens it.
    wq::test::write_host_file(c_drive + "/Users/user/AppData/Roaming/Harlune/Velloria/Key Stores/{0}.wks", "junk");
    EXPECT_EQ(drives(-1), (std::vector<std::u16string>{u"C:\\", u"E:\\"}));
    EXPECT_EQ(drives(1), std::vector<std::u16string>{u"E:\\"});
}

using MgmtKeys = operations_world;

TEST_F(MgmtKeys, CreateKeyAddsANamedKeyAndTellsTheCore)
{
    create_store(u"E:\\", u"stick-pass1");
    // Discards the requests that making the store caused, so that the list read below starts with
    // this key's.
    new_requests();
    // 30 is the inactivity timeout, read back from the file below; the last argument, 0, makes the
    // key not personal.
    ASSERT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"stick-pass1"), bstr(u"Holidays"), 30, 0), S_OK);
    const YL_encryption_keys keys = public_keys(store_path(u"E:\\"));
    ASSERT_EQ(keys.size(), 1u);
    const char16_t* name = nullptr;
    ASSERT_TRUE(keys[0].get_name(&name));
    EXPECT_EQ(std::u16string(name), u"Holidays");
    DWORD timeout = 0;
    ASSERT_TRUE(keys[0].get_inactivity_timeout(&timeout));
    EXPECT_EQ(timeout, 30u);
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_create_key[0](Password)"));

    const auto requests = new_requests();
    // Guards the index below: with fewer than two requests, the unsigned size() - 2 would wrap
    // round to a huge number.
    ASSERT_GE(requests.size(), 2u);
    // The order counts. The reset comes second to last and get_keys last, so the core drops its
    // remembered refusals before the keys are asked for.
    EXPECT_NE(requests[requests.size() - 2].find("reset_access_denied_cache"), std::string::npos);
    EXPECT_NE(requests[requests.size() - 2].find("WqYlLocalProvider"), std::string::npos);
    EXPECT_NE(requests.back().find("get_keys"), std::string::npos);
}

// The personal flag is not read back as such. It shows in the key's id, whose context is DLK.
TEST_F(MgmtKeys, APersonalKeyCarriesTheDefaultLocalKeyContext)
{
    create_store(u"E:\\", u"stick-pass1");
    add_key(u"E:\\", u"stick-pass1", u"Mine", 1);
    const YL_encryption_keys keys = public_keys(store_path(u"E:\\"));
    ASSERT_EQ(keys.size(), 1u);
    const YL_key_id* id = nullptr;
    ASSERT_TRUE(keys[0].get_key_id(&id));
    const char16_t* context = nullptr;
    ASSERT_TRUE(id->get_key_context(&context));
    EXPECT_EQ(std::u16string(context), u"DLK");
}

TEST_F(MgmtKeys, AWrongPasswordOrNoStoreChangesNothing)
{
    // Runs before E: has a store, which gives 2. Once a store exists, a wrong or null password
    // gives 0x80004005 instead.
    EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"x"), bstr(u"k"), 0, 0), 2);
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_create_key: File not found!"));
    create_store(u"E:\\", u"stick-pass1");
    const std::u16string path = store_path(u"E:\\");
    const std::string before = bytes_of(path);
    new_requests();
    // The store refuses a wrong password, so the new key cannot be put in.
    EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"wrong-pass1"), bstr(u"k"), 0, 0),
              static_cast<HRESULT>(0x80004005));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_create_key: Unable to insert key into store!"));
    EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), static_cast<BSTR>(nullptr), bstr(u"k"), 0, 0),
              static_cast<HRESULT>(0x80004005));
    EXPECT_EQ(bytes_of(path), before);
    // Looks for the reset alone and does not demand silence, since a failed attempt may send the
    // core other requests.
    for (const std::string& request : new_requests()) EXPECT_EQ(request.find("reset_access_denied_cache"), std::string::npos);
    // The certificate form on a password store finds no certificate to unwrap with.
    EXPECT_NE(object->keystore_create_key(bstr(u"E:\\"), bstr(u"k"), 0, 0), S_OK);
    EXPECT_EQ(bytes_of(path), before);
}

// Both drives have a store with one key each, so the answer has to come from comparing GUIDs and
// not from finding a store.
TEST_F(MgmtKeys, FindKeyListsTheDrivesThatHoldItAndLeavesTheOutputAloneOtherwise)
{
    create_store(u"E:\\", u"stick-pass1");
    create_store(u"F:\\", u"other-pass1");
    const GUID key = add_key(u"E:\\", u"stick-pass1", u"Shared");
    add_key(u"F:\\", u"other-pass1", u"Other");
    bstr_holder found;
    ASSERT_EQ(object->keystore_find_key(key, found.receive()), S_OK);
    EXPECT_EQ(drive_list(found.get()), std::vector<std::u16string>{u"E:\\"});

    // A raw BSTR and no holder, because the value is only a marker: it points at no string and
    // must never be freed.
    BSTR untouched = reinterpret_cast<BSTR>(0x1234);
    EXPECT_EQ(object->keystore_find_key(unknown_key, &untouched), 3);
    EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1234));
    // The key exists on E:, so E_POINTER can only be about the missing output.
    EXPECT_EQ(object->keystore_find_key(key, nullptr), E_POINTER);
}

TEST_F(MgmtKeys, AStickThatFailsWhileTheStoreIsWrittenKeepsThePreviousStore)
{
    create_store(u"E:\\", u"stick-pass1");
    add_key(u"E:\\", u"stick-pass1", u"Before");
    const std::u16string path = store_path(u"E:\\");
    // Taken after the key Before was added, so equal bytes at the end mean that this key is still
    // in the store too.
    const std::string before = bytes_of(path);
    new_requests();
    {
        // Every rename on the drive fails, as on a stick pulled mid-write.
        wq::test::scoped_syscall_fault fault(&wq::test::sys_calls::renameat, 1, EIO, true);
        EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"stick-pass1"), bstr(u"Lost"), 0, 0),
                  static_cast<HRESULT>(0x80004005));
        // Shows that a rename was reached. Without it, a failure for some earlier reason would
        // pass the test as well.
        EXPECT_GE(fault.calls(), 1);
    }
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_create_key: Unable to persist storage!"));
    EXPECT_EQ(bytes_of(path), before);
    // Cuts the file name out of the logical path, from behind the last backslash. The folder must
    // list just this name, so no second .wks file is left from the broken write.
    EXPECT_EQ(store_files(u"E:\\"), std::vector<std::string>{wq::platform::to_utf8(path.substr(path.rfind(u'\\') + 1))});
    for (const std::string& request : new_requests()) EXPECT_EQ(request.find("reset_access_denied_cache"), std::string::npos);
}

using MgmtPasswords = operations_world;

// Both checks answer 1 for a match and 0 for none, so here 0, the value of S_OK, means that the
// password differs. The current password counts as part of the history from the moment the store
// is made.
TEST_F(MgmtPasswords, LastPasswordAndHistory)
{
    create_store(u"E:\\", u"first-pass1");
    EXPECT_EQ(object->keystore_verify_last_password(bstr(u"E:\\"), bstr(u"first-pass1")), 1);
    EXPECT_TRUE(traced("Verification Failed : New Password matches the last password !"));
    EXPECT_EQ(object->keystore_verify_last_password(bstr(u"E:\\"), bstr(u"other-pass1")), 0);
    EXPECT_EQ(object->keystore_verify_password_history(bstr(u"E:\\"), bstr(u"first-pass1")), 1);
    EXPECT_EQ(object->keystore_verify_password_history(bstr(u"E:\\"), bstr(u"other-pass1")), 0);
    // No store: 2; a file that is no store: 0x80070057.
    EXPECT_EQ(object->keystore_verify_last_password(bstr(u"F:\\"), bstr(u"x")), 2);
    EXPECT_EQ(object->keystore_verify_password_history(bstr(u"F:\\"), bstr(u"x")), 2);
    wq::test::write_host_file(f_drive + "/Harlune/Velloria/Key Stores/{0}.wks", "<nothing/>");
    EXPECT_EQ(object->keystore_verify_last_password(bstr(u"F:\\"), bstr(u"x")), static_cast<HRESULT>(0x80070057));
}

using MgmtRecover = operations_world;

// The caller gives only the new password. The key added before must survive, which the count of 1
// shows; the count of 2 later is that key plus After, since Never was refused.
TEST_F(MgmtRecover, ANewPasswordThroughTheRecoveryKey)
{
    create_store(u"E:\\", u"lost-pass1");
    add_key(u"E:\\", u"lost-pass1", u"Keep me");
    new_requests();
    ASSERT_EQ(object->keystore_recover(bstr(u"E:\\"), bstr(u"found-pass1")), S_OK);
    EXPECT_EQ(public_keys(store_path(u"E:\\")).size(), 1u);
    // The new password opens the store, the old one no longer does.
    EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"found-pass1"), bstr(u"After"), 0, 0), S_OK);
    EXPECT_EQ(object->keystore_create_key(bstr(u"E:\\"), bstr(u"lost-pass1"), bstr(u"Never"), 0, 0),
              static_cast<HRESULT>(0x80004005));
    EXPECT_EQ(public_keys(store_path(u"E:\\")).size(), 2u);
    const auto requests = new_requests();
    ASSERT_GE(requests.size(), 2u);
    // The list was emptied just before the recovery, and the reset has to be the first request
    // after that.
    EXPECT_NE(requests[0].find("reset_access_denied_cache"), std::string::npos);
}

TEST_F(MgmtRecover, ACertificateOnAPasswordStoreIsRefused)
{
    create_store(u"E:\\", u"lost-pass1");
    const std::string before = bytes_of(store_path(u"E:\\"));
    VARIANT certificate;
    VariantInit(&certificate);
    // Only the type is set, to choose the certificate form of the call; no certificate is put into
    // the variant.
    certificate.vt = VT_BYREF;
    EXPECT_EQ(object->keystore_recover(bstr(u"E:\\"), certificate), static_cast<HRESULT>(0x80004005));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_recover: Unable to recover key store!"));
    EXPECT_EQ(bytes_of(store_path(u"E:\\")), before);
    EXPECT_EQ(object->keystore_recover(bstr(u"F:\\"), bstr(u"x")), 2);
}

using MgmtImport = operations_world;

// The password argument chooses the target: null means the store already on the drive, and any
// string, even an empty one, means a new store. The first needs a store to be there (2 without
// one), the second needs none (80 with one).
TEST_F(MgmtImport, TargetRulesAndASourceThatIsNoStore)
{
    create_store(u"E:\\", u"stick-pass1");
    const std::u16string source = store_path(u"E:\\");
    // Null password: the drive's existing store, which F: does not have.
    EXPECT_EQ(object->keystore_import(bstr(u"F:\\"), bstr(source), static_cast<BSTR>(nullptr)), 2);
    // An empty password is a password: a new store, and E: has one.
    EXPECT_EQ(object->keystore_import(bstr(u"E:\\"), bstr(source), bstr(u"")), 80);
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_import: File already exist!"));

    // A source that is no store: the new target made for it goes again.
    wq::test::write_host_file(c_drive + "/notes.wks", "not a store");
    EXPECT_EQ(object->keystore_import(bstr(u"F:\\"), bstr(u"C:\\notes.wks"), bstr(u"new-pass1")),
              static_cast<HRESULT>(0x80070057));
    EXPECT_TRUE(traced("YL_local_provider_com::keystore_import: Unable to import keys!"));
    // The target is made before the source proves unreadable, so it has to be removed again on
    // this path.
    EXPECT_EQ(store_files(u"F:\\").size(), 0u);
    // So a second import is not refused for a store the first one left.
    EXPECT_EQ(object->keystore_import(bstr(u"F:\\"), bstr(u"C:\\missing.wks"), bstr(u"new-pass1")),
              static_cast<HRESULT>(0x80070057));
    // A missing source ends as an unreadable one does, with the same code and no store left on the
    // drive.
    EXPECT_EQ(store_files(u"F:\\").size(), 0u);
}

}  // namespace
