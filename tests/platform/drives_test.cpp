// The drive table, drive types, path translation and special folders, on a
// sandbox root with real folders and links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"

using namespace wq::platform;
using wq::test::sandbox;
namespace fs = std::filesystem;

TEST(Drives, LogicalDriveListHasTheTableInLetterOrder)
{
    sandbox box;
    box.add_drive('E', DRIVE_REMOVABLE);
    box.add_profile_drive('C');
    fs::create_directory_symlink(box.path("nowhere"), box.path("dosdevices/h:"));  // no medium
    fs::create_directories(box.path("dosdevices/i:"));                             // not a link
    box.add_share("srv", "keys");

    std::u16string expected(u"C:\\\0E:\\\0H:\\\0\0", 13);
    EXPECT_EQ(logical_drive_strings(), expected);

    char16_t buffer[32];
    EXPECT_EQ(get_logical_drive_strings(5, buffer), 13u);  // too small: the size needed
    EXPECT_EQ(get_logical_drive_strings(0, nullptr), 13u);
    EXPECT_EQ(get_logical_drive_strings(32, buffer), 12u);
    EXPECT_EQ(std::u16string(buffer, 13), expected);

    box.remove_drive('H');
    EXPECT_EQ(logical_drive_strings(), std::u16string(u"C:\\\0E:\\\0\0", 9));
}

TEST(Drives, DriveTypesComeFromTheSettingsStore)
{
    sandbox box;
    box.add_drive('C', DRIVE_FIXED);
    box.add_drive('E', DRIVE_REMOVABLE);
    box.add_drive('F', DRIVE_CDROM);
    box.add_drive('G', 9);  // not a drive type
    box.add_drive('K');
    registry::delete_value(registry::root_key::local_machine, drive_types_key, u"K:");
    box.add_share("srv", "keys");
    fs::current_path(box.root());

    const struct {
        const char16_t* root;
        UINT type;
    } cases[] = {
        {u"C:\\", DRIVE_FIXED},          {u"e:\\", DRIVE_REMOVABLE},        {u"E:", DRIVE_REMOVABLE},
        {u"E:/", DRIVE_REMOVABLE},       {u"F:\\", DRIVE_CDROM},            {u"G:\\", DRIVE_UNKNOWN},
        {u"K:\\", DRIVE_FIXED},          {u"Q:\\", DRIVE_NO_ROOT_DIR},      {u"C:\\a\\", DRIVE_NO_ROOT_DIR},
        {u"Z:\\", DRIVE_FIXED},          {u"\\\\srv\\keys\\", DRIVE_REMOTE}, {u"\\\\SRV\\Keys", DRIVE_REMOTE},
        {u"\\\\srv\\other\\", DRIVE_NO_ROOT_DIR}, {u"\\\\srv", DRIVE_NO_ROOT_DIR}, {u"", DRIVE_FIXED},
        {u"1:\\", DRIVE_NO_ROOT_DIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.root));
        EXPECT_EQ(get_drive_type(c.root), c.type);
    }
}

TEST(Drives, LogicalPathsTranslateBelowTheirDrive)
{
    sandbox box;
    std::string c = box.add_drive('C');
    std::string share = box.add_share("srv", "keys");
    fs::create_directory_symlink("../drives/C", box.path("dosdevices/d:"));  // relative, as dosdevices has them

    const struct {
        std::u16string logical;
        std::string host;  // "" when it fails
        DWORD error;
    } cases[] = {
        {u"C:\\a\\b", c + "/a/b", 0},
        {u"c:/a/./b/../x", c + "/a/x", 0},
        {u"C:\\..\\..\\etc\\passwd", c + "/etc/passwd", 0},  // ".." never climbs above the root
        {u"C:", c, 0},
        {u"C:\\", c, 0},
        {u"C:\\key.wks. ", c + "/key.wks", 0},
        {u"D:\\x", box.path("dosdevices/../drives/C/x"), 0},
        {u"\\\\srv\\keys\\f.wks", share + "/f.wks", 0},
        {u"\\\\?\\C:\\long", c + "/long", 0},
        {u"\\\\?\\UNC\\srv\\keys\\f", share + "/f", 0},
        {u"Z:\\usr\\lib", "/usr/lib", 0},
        {u"\\\\nosrv\\x\\f", "", ERROR_BAD_NETPATH},
        {u"\\\\srv\\..\\f", "", ERROR_BAD_NETPATH},
        {u"Q:\\x", "", ERROR_PATH_NOT_FOUND},
        {u"\\\\.\\GvdTULOV", "", ERROR_FILE_NOT_FOUND},
        {u"C:\\a<b", "", ERROR_INVALID_NAME},
        {u"C:\\a:stream", "", ERROR_INVALID_NAME},
        {std::u16string(u"C:\\a\0b", 6), "", ERROR_INVALID_NAME},
        {u"C:\\\xd800x", "", ERROR_INVALID_NAME},
        {u"C:\\" + std::u16string(40000, u'a'), "", ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(to_utf8(t.logical.substr(0, 60)));
        std::string host;
        bool ok = logical_to_host(t.logical, host);
        EXPECT_EQ(ok, !t.host.empty());
        if (ok)
            EXPECT_EQ(host, t.host);
        else
            EXPECT_EQ(get_last_error(), t.error);
    }
}

TEST(Drives, FullPathNamesFollowTheCurrentDirectory)
{
    sandbox box;
    std::string c = box.add_drive('C');
    box.add_drive('E', DRIVE_REMOVABLE);
    fs::create_directories(c + "/work");
    fs::current_path(c + "/work");

    std::u16string here;
    ASSERT_TRUE(get_current_directory(here));
    EXPECT_EQ(here, u"C:\\work");

    const struct {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"x.wks", u"C:\\work\\x.wks"},
        {u"..\\y", u"C:\\y"},
        {u"..\\..\\..\\y", u"C:\\y"},
        {u"\\z", u"C:\\z"},
        {u"C:rel", u"C:\\work\\rel"},
        {u"E:rel", u"E:\\rel"},
        {u"e:", u"E:\\"},
        {u"C:\\a\\..\\..\\b", u"C:\\b"},
        {u"C:\\a\\\\b\\", u"C:\\a\\b\\"},
        {u"C:/a/b.", u"C:\\a\\b"},
        {u"C:\\a\\.\\", u"C:\\a\\"},
        {u"\\\\srv\\share\\a\\..\\..", u"\\\\srv\\share"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(to_utf8(t.in));
        std::u16string full;
        ASSERT_TRUE(get_full_path_name(t.in, full));
        EXPECT_EQ(full, t.out);
    }
    std::u16string full;
    EXPECT_FALSE(get_full_path_name(u"", full));
    EXPECT_FALSE(get_full_path_name(u"\\\\srv", full));
}

TEST(Drives, HostPathsMapToTheClosestDrive)
{
    sandbox box;
    std::string c = box.add_drive('C');
    std::string e = box.add_drive('E', DRIVE_REMOVABLE, c + "/mnt/stick");  // a drive inside another
    fs::create_directories(c + "/Users/a b");

    const struct {
        std::string host;
        const char16_t* logical;  // null when it fails
    } cases[] = {
        {c, u"C:\\"},
        {c + "/Users/a b", u"C:\\Users\\a b"},
        {c + "/Users/./a b/../a b", u"C:\\Users\\a b"},
        {c + "/not/yet/there", u"C:\\not\\yet\\there"},
        {e + "/Key Stores", u"E:\\Key Stores"},
        {"/usr/lib", u"Z:\\usr\\lib"},
        {"/", u"Z:\\"},
        {c + "/back\\slash", nullptr},
        {c + "/bad\xff" "utf8", nullptr},
        {c + "/colon:name", nullptr},
        {c + "/trailing.", nullptr},  // would name "trailing"
        {c + "/trailing /x", nullptr},
        {c + "/tab\tname", nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.host);
        std::u16string logical;
        ASSERT_EQ(host_to_logical(t.host, logical), t.logical != nullptr);
        if (t.logical)
            EXPECT_EQ(logical, t.logical);
        else
            EXPECT_EQ(get_last_error(), ERROR_INVALID_NAME);
    }
    fs::current_path(c + "/Users");
    std::u16string logical;
    ASSERT_TRUE(host_to_logical("a b", logical));
    EXPECT_EQ(logical, u"C:\\Users\\a b");
}

TEST(Drives, SpecialFoldersFromSettingsOrXdgFolders)
{
    sandbox box;
    std::string c = box.add_profile_drive('C');
    const struct {
        int csidl;
        const char16_t* path;
    } set[] = {
        {CSIDL_APPDATA, u"C:\\Users\\user\\AppData\\Roaming"},
        {CSIDL_LOCAL_APPDATA, u"C:\\Users\\user\\AppData\\Local"},
        {CSIDL_PROGRAM_FILES_COMMON, u"C:\\Program Files\\Common Files"},
    };
    for (const auto& s : set) {
        SCOPED_TRACE(s.csidl);
        std::u16string path;
        ASSERT_TRUE(get_special_folder_path(s.csidl, false, path));
        EXPECT_EQ(path, s.path);
    }

    // Without a setting: the XDG folder, through the drive table.
    ASSERT_EQ(registry::delete_value(registry::root_key::current_user, shell_folders_key, u"AppData"), ERROR_SUCCESS);
    ::setenv("XDG_CONFIG_HOME", (c + "/home/me/.config").c_str(), 1);
    std::u16string path;
    ASSERT_TRUE(get_special_folder_path(CSIDL_APPDATA, false, path));
    EXPECT_EQ(path, u"C:\\home\\me\\.config");
    EXPECT_FALSE(fs::exists(c + "/home/me/.config"));
    ASSERT_TRUE(get_special_folder_path(CSIDL_APPDATA, true, path));
    EXPECT_TRUE(fs::is_directory(c + "/home/me/.config"));

    box.set_string(registry::root_key::current_user, shell_folders_key, u"Local AppData", u"Q:\\nowhere");
    EXPECT_FALSE(get_special_folder_path(CSIDL_LOCAL_APPDATA, true, path));
    EXPECT_FALSE(get_special_folder_path(5, false, path));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);

    std::u16string temp;
    ASSERT_TRUE(get_temp_path(temp));
    EXPECT_EQ(temp.back(), u'\\');
    std::string host;
    ASSERT_TRUE(logical_to_host(temp, host));
    EXPECT_EQ(fs::path(host).parent_path(), fs::path(box.path("tmp")));
}

TEST(Drives, UnusableTableEntriesFailClearly)
{
    sandbox box;
    std::string c = box.add_drive('C');
    wq::test::write_host_file(box.path("afile"), "x");
    fs::create_symlink(box.path("afile"), box.path("dosdevices/f:"));
    fs::create_directory_symlink(box.path("gone"), box.path("dosdevices/h:"));
    fs::create_directories(box.path("dosdevices/i:"));

    const struct {
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {u"F:\\x", ERROR_NOT_READY},  // a drive that is a file
        {u"F:\\", ERROR_NOT_READY},
        {u"H:\\", ERROR_NOT_READY},   // a drive without its folder
        {u"H:\\x\\y", ERROR_NOT_READY},
        {u"I:\\x", ERROR_NOT_READY},  // an entry that is no link
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(to_utf8(t.path));
        EXPECT_EQ(get_file_attributes(t.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(get_last_error(), t.error);
        EXPECT_FALSE(file::open(t.path, access_read, share_read, disposition::open_existing).valid());
        EXPECT_EQ(get_last_error(), t.error);
    }
}
