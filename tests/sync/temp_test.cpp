// The user's temporary folder and the files opened in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/temp.h"
#include "tests/fixtures/sandbox.h"

using namespace wq::platform;
namespace fs = std::filesystem;

namespace {

// Mode 0600, the exact permissions expected of a file in the temporary folder.
constexpr fs::perms owner_rw = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace

// The path is returned with a trailing slash, so callers can append a file name directly. Masking
// with perms::all keeps the nine rwx bits, and the comparison then demands exactly 0700.
TEST(TempFolder, IsTheUsersOwnFolderInTheSandbox)
{
    wq::test::sandbox box;
    std::string folder;
    ASSERT_TRUE(user_temp_folder(folder));
    EXPECT_EQ(folder, box.path("tmp/" + std::to_string(current_uid()) + "/"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// This test changes variables of the whole process, so its checks are EXPECTs: an ASSERT would
// return early and skip the restore at the end.
TEST(TempFolder, OutsideASandboxItLivesBelowTmpdir)
{
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path base = fs::temp_directory_path() / ("wq-temp-test-" + std::to_string(current_process_id()));
    fs::create_directories(base);
    ::unsetenv(sandbox_variable);
    const char* before = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string saved = before ? before : "";
    ::setenv("TMPDIR", base.c_str(), 1);
    std::string folder;
    EXPECT_TRUE(user_temp_folder(folder));
    EXPECT_EQ(folder, base.string() + "/wq-" + std::to_string(current_uid()) + "/");
    // The tests after this one make their sandboxes below TMPDIR.
    if (before)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    fs::remove_all(base);
}

// The folder is prepared by hand before the first request, so user_temp_folder meets an existing
// one. Opening a file fails along with it, since the file would live in that folder.
TEST(TempFolder, AFolderOthersMayWriteOrALinkIsRefused)
{
    wq::test::sandbox box;
    std::string folder = box.path("tmp/" + std::to_string(current_uid()));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    std::string out;
    EXPECT_FALSE(user_temp_folder(out));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(temp_file::open_for_append(u"x.txt").valid());

    // The folder is empty, so a plain remove frees its name for the link. The link leads to a real
    // directory, so it does not fail merely for dangling.
    fs::remove(folder);
    fs::create_directories(box.path("elsewhere"));
    fs::create_directory_symlink(box.path("elsewhere"), folder);
    EXPECT_FALSE(user_temp_folder(out));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
}

// The two opens tell apart a file that was made from one that was found: created() is true only
// for the first. "ab" and then "cd" must read back as "abcd", so the second open neither truncates
// nor overwrites.
TEST(TempFile, IsMadeOwnerOnlyAndAppendedTo)
{
    wq::test::sandbox box;
    temp_file first = temp_file::open_for_append(u"log.txt");
    ASSERT_TRUE(first.valid());
    EXPECT_TRUE(first.created());
    EXPECT_TRUE(first.write("ab", 2));
    first.close();
    temp_file second = temp_file::open_for_append(u"log.txt");
    ASSERT_TRUE(second.valid());
    EXPECT_FALSE(second.created());
    EXPECT_TRUE(second.write("cd", 2));
    second.close();
    std::string path = box.path("tmp/" + std::to_string(current_uid()) + "/log.txt");
    EXPECT_EQ(wq::test::read_host_file(path), "abcd");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, owner_rw);

    // A file someone made readable to others is closed to them again.
    fs::permissions(path, fs::perms::all);
    // Opening alone brings the mode from 0777 back to 0600; nothing is written. The temporary
    // object is gone by the end of this statement.
    EXPECT_TRUE(temp_file::open_for_append(u"log.txt").valid());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, owner_rw);
}

// A symbolic or hard link would let an append land in a file outside the folder. The target is
// therefore read back at the end and must still hold "keep".
TEST(TempFile, LinksFoldersAndOddNamesAreRefused)
{
    wq::test::sandbox box;
    std::string folder;
    ASSERT_TRUE(user_temp_folder(folder));
    std::string target = box.path("target");
    wq::test::write_host_file(target, "keep");
    fs::create_symlink(target, folder + "link.txt");
    fs::create_hard_link(target, folder + "hard.txt");
    fs::create_directory(folder + "dir.txt");
    // Entries that exist but are not acceptable give ERROR_ACCESS_DENIED. Names with a separator,
    // "..", and the empty name are refused as names, with ERROR_INVALID_NAME.
    const struct {
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {u"link.txt", ERROR_ACCESS_DENIED}, {u"hard.txt", ERROR_ACCESS_DENIED}, {u"dir.txt", ERROR_ACCESS_DENIED},
        {u"a/b.txt", ERROR_INVALID_NAME},   {u"..", ERROR_INVALID_NAME},       {u"", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        temp_file f = temp_file::open_for_append(c.name);
        EXPECT_FALSE(f.valid());
        EXPECT_EQ(get_last_error(), c.error);
    }
    EXPECT_EQ(wq::test::read_host_file(target), "keep");
}
