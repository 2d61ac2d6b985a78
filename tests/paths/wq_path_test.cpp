// WQ_path's algebra by tables, and its file-system questions on a sandbox drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "foundation/wq_path.h"
#include "platform/com.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"

using wq::platform::to_utf8;
using wq::test::sandbox;
using wq::test::write_host_file;
namespace fs = std::filesystem;

namespace {

std::string text(const WQ_string& s) { return s.is_null() ? "<null>" : to_utf8(s.view()); }

const char16_t* const null_text = nullptr;

}  // namespace

TEST(WQ_path, Join)
{
    const struct {
        const char16_t* a;
        const char16_t* b;
        const char16_t* out;
    } cases[] = {
        {u"C:\\a", u"b", u"C:\\a\\b"},
        {u"C:\\a\\", u"\\b", u"C:\\a\\b"},
        {u"C:\\a\\", u"b", u"C:\\a\\b"},
        {u"C:\\a", u"\\b", u"C:\\a\\b"},
        {u"", u"b", u"b"},
        {null_text, u"b", u"b"},
        {u"C:\\a", null_text, u"C:\\a"},
        {u"C:\\a", u"", u"C:\\a\\"},
        {u"a\\.\\b", u"c\\\\d", u"a\\.\\b\\c\\\\d"},  // nothing else is normalised
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text(WQ_string(c.a)) + " + " + text(WQ_string(c.b)));
        EXPECT_EQ(text(WQ_path(c.a).join(WQ_path(c.b))), text(WQ_string(c.out)));
        WQ_path in_place(c.a);
        EXPECT_EQ(text(in_place.append(WQ_path(c.b))), text(WQ_string(c.out)));
    }
    EXPECT_EQ(text(WQ_path(u"C:\\k\\x").concat(WQ_string(u".wks"))), "C:\\k\\x.wks");

    // A path joined onto itself in place, in each way the two halves meet.
    const struct {
        const char16_t* in;
        const char16_t* out;
    } self_cases[] = {
        {u"a", u"a\\a"}, {u"a\\", u"a\\a\\"}, {u"\\a", u"\\a\\a"}, {u"\\", u"\\"}, {u"", u""},
    };
    for (const auto& c : self_cases) {
        SCOPED_TRACE(text(WQ_string(c.in)));
        WQ_path self(c.in);
        EXPECT_EQ(text(self.append(self)), text(WQ_string(c.out)));
        EXPECT_EQ(text(WQ_path(c.in).join(WQ_path(c.in))), text(WQ_string(c.out)));
    }
}

TEST(WQ_path, Parent)
{
    const struct {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"C:\\a", u"C:\\"},         {u"C:\\", u""},          {u"C:", u""},
        {u"a", u""},                 {u"\\\\server\\share\\x", u"\\\\server\\share"},
        {u"C:/a/b", u"C:/a"},        {u"C:\\a\\b\\", u"C:\\a\\b"}, {u"\\a", u""},
        {u"\\\\server\\share", u""}, {u"", u""},              {null_text, u""},
        {u"a\\b", u"a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text(WQ_string(c.in)));
        EXPECT_EQ(text(WQ_path(c.in).parent()), text(WQ_string(c.out)));
    }
}

TEST(WQ_path, NamesAndRoots)
{
    const struct {
        const char16_t* in;
        const char16_t* file;
        const char16_t* base;
        const char16_t* root;
        bool is_root;
    } cases[] = {
        {u"C:\\a\\b.ylkey", u"b.ylkey", u"b", u"C:\\", false},
        {u"C:\\", u"", u"", u"C:\\", true},
        {u"C:", u"", u"", u"C:", true},
        {u"e:\\", u"", u"", u"e:\\", true},
        {u"C:rel\\x.y.z", u"x.y.z", u"x.y", u"C:", false},
        {u"\\\\server\\share", u"", u"", u"\\\\server\\share", true},
        {u"\\\\server\\share\\k\\s.wks", u"s.wks", u"s", u"\\\\server\\share", false},
        {u"\\\\server\\share\\", u"", u"", u"\\\\server\\share", false},
        {u"\\", u"", u"", u"\\", true},
        {u"\\x\\y", u"y", u"y", u"\\", false},
        {u"name", u"name", u"name", u"", false},
        {u"archive.tar.gz", u"archive.tar.gz", u"archive.tar", u"", false},
        {u"", u"", u"", u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text(WQ_string(c.in)));
        WQ_path p(c.in);
        EXPECT_EQ(text(p.file_name()), text(WQ_string(c.file)));
        EXPECT_EQ(text(p.base_name()), text(WQ_string(c.base)));
        EXPECT_EQ(text(p.root()), text(WQ_string(c.root)));
        EXPECT_EQ(p.is_root(), c.is_root);
    }
    // A bare drive is recorded as root and folder without asking the file system.
    WQ_path drive(u"Q:");
    EXPECT_FALSE(drive.is_file());
    EXPECT_EQ(drive.properties(), 0x0006);
}

TEST(WQ_path, IsBelow)
{
    const struct {
        const char16_t* path;
        const char16_t* folder;
        bool below;
    } cases[] = {
        {u"C:\\a\\b", u"C:\\a", true},   {u"C:\\a\\b", u"C:\\a\\", true}, {u"c:\\A\\b", u"C:\\a", true},
        {u"C:\\ab", u"C:\\a", false},    {u"C:\\a", u"C:\\a", false},     {u"C:\\a\\", u"C:\\a", true},
        {u"C:\\a", u"C:\\a\\b", false},  {u"C:\\x", u"C:\\", true},       {null_text, u"C:\\", false},
        {u"C:\\x", null_text, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text(WQ_string(c.path)) + " below " + text(WQ_string(c.folder)));
        EXPECT_EQ(WQ_path(c.path).is_below(WQ_path(c.folder)), c.below);
    }
}

TEST(WQ_path, OrderingPutsKeyFilesFirst)
{
    const struct {
        const char16_t* a;
        const char16_t* b;
        bool less;
    } cases[] = {
        {u"C:\\k\\x.ylkey", u"C:\\k\\x.txt", true},
        {u"C:\\k\\x.txt", u"C:\\k\\x.ylkey", false},
        {u"C:\\k\\x.YLKEY", u"C:\\k\\x.txt", true},
        {u"C:\\k\\a\\z", u"C:\\k\\a-b", true},
        {u"C:\\k\\a-b", u"C:\\k\\a\\z", false},
        {u"C:\\k\\a", u"C:\\k\\ab", true},
        {u"C:\\k\\B", u"C:\\k\\a", true},  // case-sensitive code units
        {u"", u"a", true},
        {u"a", u"", false},
        {u"", u"", false},
        {u"x.ylkey", u"x.ylkey", false},  // never before itself
        {u"x.ylkey", u"x.YLKEY", false},
        {u"x.YLKEY", u"x.ylkey", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text(WQ_string(c.a)) + " < " + text(WQ_string(c.b)));
        EXPECT_EQ(WQ_path(c.a).less(WQ_path(c.b)), c.less);
    }
    std::vector<WQ_path> list = {WQ_path(u"C:\\k\\x.txt"), WQ_path(u"C:\\k\\a-b"), WQ_path(u"C:\\k\\x.ylkey"),
                                 WQ_path(u"C:\\k\\a\\z"), WQ_path(u"C:\\k\\x.ylkey")};
    std::sort(list.begin(), list.end(), WQ_path_less());
    std::vector<std::string> sorted;
    for (const auto& p : list) sorted.push_back(text(p));
    EXPECT_EQ(sorted, (std::vector<std::string>{"C:\\k\\a\\z", "C:\\k\\a-b", "C:\\k\\x.ylkey", "C:\\k\\x.ylkey",
                                                "C:\\k\\x.txt"}));
}

TEST(WQ_paths, MultiStringRoundTrip)
{
    WQ_paths list(u"a\0b\0\0");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(text(list[0]), "a");
    EXPECT_EQ(text(list[1]), "b");
    char16_t* multi = list.to_multi_string();
    EXPECT_EQ(std::u16string(multi, 5), std::u16string(u"a\0b\0\0", 5));
    WQ_free_text(multi);
    BSTR b = list.to_bstr();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);
    EXPECT_EQ(std::u16string(b, 5), std::u16string(u"a\0b\0\0", 5));
    SysFreeString(b);

    EXPECT_TRUE(list.contains(u"A"));
    EXPECT_FALSE(list.contains(u"c"));
    EXPECT_FALSE(list.contains(nullptr));
    list.add(WQ_string(u"a"));
    EXPECT_EQ(list.size(), 3u);  // duplicates are kept
    WQ_paths copy(list);
    EXPECT_EQ(copy.size(), 3u);
    list.clear();
    BSTR empty = list.to_bstr();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 1u);
    EXPECT_EQ(empty[0], u'\0');
    SysFreeString(empty);

    EXPECT_TRUE(WQ_paths(nullptr).empty());
    EXPECT_TRUE(WQ_paths(u"").empty());
    // A list from outside is read no further than its length.
    const char16_t unterminated[] = {u'C', u':', u'\\', u'x', u'y'};
    WQ_paths bounded(unterminated, 4);
    ASSERT_EQ(bounded.size(), 1u);
    EXPECT_EQ(text(bounded[0]), "C:\\x");
}

struct WQ_path_files : ::testing::Test {
    sandbox box;
    std::string c = box.add_profile_drive('C');
};

TEST_F(WQ_path_files, ExistsAndFileEncryptionErrors)
{
    write_host_file(c + "/k/mine.wks", "x");
    write_host_file(c + "/k/theirs.wks", "y");
    ASSERT_TRUE(wq::platform::set_file_error_mark(u"C:\\k\\theirs.wks", 6004));
    ASSERT_TRUE(wq::platform::set_file_error_mark(u"C:\\k\\mine.wks", 5));  // not a file-encryption error? still an error
    ASSERT_TRUE(wq::platform::set_file_error_mark(u"C:\\k\\mine.wks", 0));

    EXPECT_TRUE(WQ_path(u"C:\\k\\mine.wks").exists());
    EXPECT_TRUE(WQ_path(u"C:\\k\\theirs.wks").exists());
    EXPECT_FALSE(WQ_path(u"C:\\k\\none.wks").exists());
    EXPECT_FALSE(WQ_path(u"").exists());
    write_host_file(c + "/k/denied.wks", "z");
    ASSERT_TRUE(wq::platform::set_file_error_mark(u"C:\\k\\denied.wks", 5));
    EXPECT_FALSE(WQ_path(u"C:\\k\\denied.wks").exists());  // only 6000-6199 count

    EXPECT_EQ(text(WQ_path(u"C:\\k\\a\\b\\c.wks").existing_parent()), "C:\\k");
    EXPECT_EQ(text(WQ_path(u"Q:\\a\\b").existing_parent()), "");
    EXPECT_EQ(text(WQ_path(u"C:\\a").existing_parent()), "C:\\");
}

TEST_F(WQ_path_files, CreateDirectories)
{
    write_host_file(c + "/file", "x");
    const struct {
        const char16_t* path;
        bool made;
    } cases[] = {
        {u"C:\\Users\\user\\AppData\\Roaming\\Harlune\\Velloria\\Key Stores", true},
        {u"C:\\new\\with\\trailing\\", true},
        {u"C:\\Users", true},  // exists already
        {u"C:\\", true},
        {u"C:\\file", false},  // a file
        {u"C:\\file\\sub", false},
        {u"relative", false},  // one relative component has no parent to make
        {u"Q:\\x", false},
        {u"", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(text(WQ_string(t.path)));
        EXPECT_EQ(WQ_path(t.path).create_directories(), t.made);
    }
    EXPECT_TRUE(fs::is_directory(c + "/Users/user/AppData/Roaming/Harlune/Velloria/Key Stores"));
    EXPECT_TRUE(fs::is_directory(c + "/new/with/trailing"));
}

TEST_F(WQ_path_files, AnswersAreCachedUntilTheTextChanges)
{
    fs::create_directories(c + "/dir");
    write_host_file(c + "/file", "x");
    WQ_path folder(u"C:\\dir");
    EXPECT_FALSE(folder.is_file());
    EXPECT_TRUE(WQ_path(u"C:\\file").is_file());
    EXPECT_TRUE(WQ_path(u"C:\\missing").is_file());
    fs::remove(c + "/dir");
    write_host_file(c + "/dir", "now a file");
    EXPECT_FALSE(folder.is_file());  // still the cached answer
    WQ_path copy(folder);
    EXPECT_FALSE(copy.is_file());
    folder.assign(u"C:\\dir");
    EXPECT_TRUE(folder.is_file());  // asked again
    folder = WQ_path(u"C:\\");
    EXPECT_EQ(folder.properties() & 0x3, 0);
}

TEST_F(WQ_path_files, NetworkPathsAndEquivalence)
{
    box.add_drive('N', wq::platform::DRIVE_REMOTE);
    box.add_drive('E', wq::platform::DRIVE_REMOVABLE);
    const struct {
        const char16_t* path;
        bool network;
    } cases[] = {
        {u"\\\\server\\share\\x", true}, {u"N:\\keys", true}, {u"C:\\keys", false},
        {u"E:\\", false},                {u"relative", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(text(WQ_string(t.path)));
        EXPECT_EQ(WQ_path(t.path).is_network(), t.network);
    }

    write_host_file(c + "/k/s.wks", "x");
    fs::current_path(c + "/k");
    const struct {
        const char16_t* a;
        const char16_t* b;
        bool same;
    } pairs[] = {
        {u"C:\\k\\s.wks", u"c:\\K\\S.WKS", true},
        {u"C:\\k\\..\\k\\s.wks", u"C:\\k\\s.wks", true},
        {u"s.wks", u"C:\\k\\s.wks", false},  // different roots
        {u"C:\\k\\s.wks", u"E:\\k\\s.wks", false},
        {u"C:\\k\\.\\s.wks", u"C:\\k\\s.wks", true},
        {null_text, null_text, true},
        {null_text, u"C:\\k", false},
    };
    for (const auto& t : pairs) {
        SCOPED_TRACE(text(WQ_string(t.a)) + " ~ " + text(WQ_string(t.b)));
        EXPECT_EQ(WQ_path(t.a).equivalent(WQ_path(t.b)), t.same);
    }
    EXPECT_EQ(text(WQ_path(u"s.wks").full_path()), "C:\\k\\s.wks");
    EXPECT_EQ(text(WQ_path(u"").full_path()), "");
    EXPECT_EQ(text(WQ_path(u"C:\\k\\none.wks").long_path()), "C:\\k\\none.wks");
}

TEST_F(WQ_path_files, SpecialFolderAndModuleConstructors)
{
    EXPECT_EQ(text(WQ_path(wq::platform::CSIDL_APPDATA, false)), "C:\\Users\\user\\AppData\\Roaming");
    EXPECT_EQ(text(WQ_path(wq::platform::CSIDL_LOCAL_APPDATA, false).join(WQ_path(u"Harlune\\TULO"))),
              "C:\\Users\\user\\AppData\\Local\\Harlune\\TULO");
    EXPECT_EQ(text(WQ_path(99, false)), "");

    std::u16string logical;
    ASSERT_TRUE(wq::platform::host_to_logical(WQ_TEST_MODULE, logical));
    wq::platform::module_handle module = wq::platform::load_library(logical);
    ASSERT_NE(module, nullptr);
    WQ_path own(module);
    EXPECT_EQ(text(own), to_utf8(logical));
    EXPECT_EQ(text(own.file_name()), "wq_test_module.so");
    EXPECT_EQ(text(own.parent().join(WQ_path(u"wq_test_module.so"))), to_utf8(logical));
    EXPECT_TRUE(own.exists());
    wq::platform::free_library(module);
    int not_a_module = 0;
    EXPECT_EQ(text(WQ_path(static_cast<wq::platform::module_handle>(&not_a_module))), "");
}
