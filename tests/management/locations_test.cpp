// Where a drive's key store lives: the folder rules on the profile drive, on
// removable drives and on a profile kept on a network share, the first .wks
// of the folder, and the list of candidate drives.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "tests/management/management_fixture.h"

namespace {

using namespace mgmt_test;
namespace fs = std::filesystem;

class Locations : public management_world {
 protected:
    Locations() : object(create()) {}

    std::u16string folder_of(const char16_t* drive, HRESULT expected = S_OK)
    {
        bstr_holder out;
        EXPECT_EQ(object->keystore_folder(bstr(drive), out.receive()), expected);
        return text_of(out.get());
    }
    HRESULT path_of(const char16_t* drive, std::u16string& path)
    {
        bstr_holder out;
        const HRESULT hr = object->keystore_path(bstr(drive), out.receive());
        path = text_of(out.get());
        return hr;
    }
    std::vector<std::u16string> drives(BOOL only_with_store, LONG mask)
    {
        bstr_holder out;
        EXPECT_EQ(object->keystore_drives(only_with_store, mask, out.receive()), S_OK);
        return drive_list(out.get());
    }
    // Makes an empty file (or a folder) at a logical path, with its parents.
    void make_file(const std::u16string& logical_path, const std::string& bytes = "x")
    {
        wq::test::write_host_file(host(logical_path), bytes);
    }

    ref<YL_local_provider_com_i> object;
};

TEST_F(Locations, FolderIsBelowTheApplicationDataOnTheProfileDriveAndBelowTheRootElsewhere)
{
    root.add_drive('E', 2);
    const std::u16string app_data = u"C:\\Users\\user\\AppData\\Roaming";
    const struct {
        const char16_t* drive;
        std::u16string folder;
    } cases[] = {
        {u"C:\\", app_data + u"\\Harlune\\Velloria\\Key Stores"},
        {u"c:\\", app_data + u"\\Harlune\\Velloria\\Key Stores"},
        {u"C:", app_data + u"\\Harlune\\Velloria\\Key Stores"},
        {u"E:\\", u"E:\\Harlune\\Velloria\\Key Stores"},
        {u"E:", u"E:\\Harlune\\Velloria\\Key Stores"},
        // Not a prefix that ends on a separator: "C:\Users\user\AppData\Roa" is not the profile.
        {u"C:\\Users\\user\\AppData\\Roa", u"C:\\Users\\user\\AppData\\Roa\\Harlune\\Velloria\\Key Stores"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wq::platform::to_utf8(c.drive));
        EXPECT_EQ(folder_of(c.drive), c.folder);
    }
}

TEST_F(Locations, TheOlderFolderNameWinsWhereverItExists)
{
    root.add_drive('E', 2);
    fs::create_directories(host(u"E:\\") + "/Wequin/Ylvane/Key Stores");
    fs::create_directories(host(u"E:\\") + "/Harlune/Velloria/Key Stores");
    EXPECT_EQ(folder_of(u"E:\\"), u"E:\\Wequin\\Ylvane\\Key Stores");
    // The store lies in the newer folder, which is not looked at.
    make_file(u"E:\\Harlune\\Velloria\\Key Stores\\{A}.wks");
    std::u16string path;
    EXPECT_EQ(path_of(u"E:\\", path), 3);
    EXPECT_EQ(path, u"");
    fs::create_directories(host(u"C:\\Users\\user\\AppData\\Roaming") + "/Wequin/Ylvane/Key Stores");
    EXPECT_EQ(folder_of(u"C:\\"), u"C:\\Users\\user\\AppData\\Roaming\\Wequin\\Ylvane\\Key Stores");
}

TEST_F(Locations, AProfileOnANetworkShareKeepsItsStoresBelowTheApplicationData)
{
    root.add_share("server", "profiles");
    root.set_string(registry::root_key::current_user, wq::platform::shell_folders_key, u"AppData",
                    u"\\\\server\\profiles\\user\\AppData");
    EXPECT_EQ(folder_of(u"\\\\server\\profiles"), u"\\\\server\\profiles\\user\\AppData\\Harlune\\Velloria\\Key Stores");
    EXPECT_EQ(folder_of(u"C:\\"), u"C:\\Harlune\\Velloria\\Key Stores");
    // The share's root heads the drive list as the profile drive.
    const auto listed = drives(0, -1);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0], u"\\\\server\\profiles");
}

TEST_F(Locations, ANullOrEmptyDriveIsRefused)
{
    for (const char16_t* drive : {static_cast<const char16_t*>(nullptr), u""}) {
        folder_of(drive, E_INVALIDARG);
        std::u16string path;
        EXPECT_EQ(path_of(drive, path), E_INVALIDARG);
    }
    EXPECT_EQ(object->keystore_folder(bstr(u"C:\\"), nullptr), E_POINTER);
    EXPECT_EQ(object->keystore_path(bstr(u"C:\\"), nullptr), E_POINTER);
    EXPECT_EQ(object->keystore_drives(0, -1, nullptr), E_POINTER);
}

TEST_F(Locations, PathIsTheFirstWksTheFolderSearchReturns)
{
    root.add_drive('E', 2);
    std::u16string path;
    // No folder at all, then an empty folder, then one with other files only.
    EXPECT_EQ(path_of(u"E:\\", path), 3);
    fs::create_directories(host(u"E:\\") + "/Harlune/Velloria/Key Stores");
    EXPECT_EQ(path_of(u"E:\\", path), 3);
    make_file(u"E:\\Harlune\\Velloria\\Key Stores\\notes.txt");
    make_file(u"E:\\Harlune\\Velloria\\Key Stores\\old.wks.bak");
    EXPECT_EQ(path_of(u"E:\\", path), 3);

    make_file(u"E:\\Harlune\\Velloria\\Key Stores\\{1}.wks");
    make_file(u"E:\\Harlune\\Velloria\\Key Stores\\{2}.WKS");
    wq::platform::find_data first;
    ASSERT_TRUE(wq::platform::find_first_file(u"E:\\Harlune\\Velloria\\Key Stores\\*.wks", first));
    EXPECT_EQ(path_of(u"E:\\", path), S_OK);
    EXPECT_EQ(path, u"E:\\Harlune\\Velloria\\Key Stores\\" + first.name);
    EXPECT_EQ(path_of(u"E:", path), S_OK);
    EXPECT_EQ(path, u"E:\\Harlune\\Velloria\\Key Stores\\" + first.name);
}

TEST_F(Locations, AKeyStoreFolderThatIsAFileHoldsNoStore)
{
    root.add_drive('E', 2);
    make_file(u"E:\\Harlune\\Velloria\\Key Stores");
    EXPECT_EQ(folder_of(u"E:\\"), u"E:\\Harlune\\Velloria\\Key Stores");
    std::u16string path;
    EXPECT_EQ(path_of(u"E:\\", path), 3);
}

TEST_F(Locations, AVanishedDriveHoldsNoStore)
{
    root.add_drive('E', 2);
    make_file(u"E:\\Harlune\\Velloria\\Key Stores\\{1}.wks");
    root.remove_drive('E');
    std::u16string path;
    EXPECT_EQ(path_of(u"E:\\", path), 3);
}

TEST_F(Locations, DriveListHasTheProfileFirstThenTheRemovableDrivesThatAreThere)
{
    // The profile on a fixed D:, a stick on E:, a floppy on A:, a fixed F:,
    // a CD on G:, a removable H: whose medium is gone.
    root.add_profile_drive('D');
    root.add_drive('A', 2);
    root.add_drive('B', 2);
    root.add_drive('E', 2);
    root.add_drive('F', 3);
    root.add_drive('G', 5);
    const std::string h = root.add_drive('H', 2);
    fs::remove_all(h);
    root.add_drive('K', 2);
    EXPECT_EQ(drives(0, -1), (std::vector<std::u16string>{u"D:\\", u"E:\\", u"K:\\"}));
    // Without any store, asking for drives with one lists none.
    EXPECT_EQ(drives(1, -1), std::vector<std::u16string>{});
    // The list form: each root and its NUL, one more NUL, all counted.
    bstr_holder out;
    ASSERT_EQ(object->keystore_drives(0, -1, out.receive()), S_OK);
    EXPECT_EQ(text_of(out.get()), std::u16string(u"D:\\\0E:\\\0K:\\\0\0", 13));

    // A removable profile drive is listed twice.
    root.add_profile_drive('K');
    root.set_dword(registry::root_key::local_machine, wq::platform::drive_types_key, u"K:", 2);
    EXPECT_EQ(drives(0, -1), (std::vector<std::u16string>{u"K:\\", u"E:\\", u"K:\\"}));
}

}  // namespace
