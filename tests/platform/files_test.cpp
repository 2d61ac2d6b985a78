// File and folder operations by logical path on real files in a sandbox drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"
#include "tests/fixtures/syscall_fault.h"

using namespace wq::platform;
using wq::test::read_host_file;
using wq::test::sandbox;
using wq::test::write_host_file;
namespace fs = std::filesystem;

namespace {

// Exercises the file and folder calls by preparing real files on the host with std::filesystem,
// then making the call with a logical path and checking its answer, the last error and what is
// left on the host. The fixture gives a test a new sandbox and a folder for drive C; that folder
// comes from the sandbox, so box must stay declared before c. The last error is shared state, so
// it is read right after the call it belongs to. The last test builds its own sandbox because it
// needs a drive folder reached through a link.
struct drive_c : ::testing::Test {
    sandbox box;
    std::string c = box.add_drive('C');
};

// Opens an existing file by logical path and returns what a single read delivers, at most 4096
// bytes, so it suits only small test files. A failed open comes back as text holding the error
// number, which lets a caller compare an error the way it compares contents.
std::string read_logical(std::u16string_view path)
{
    file f = file::open(path, access_read, share_read, disposition::open_existing);
    if (!f.valid()) return "<error " + std::to_string(get_last_error()) + ">";
    std::string bytes(4096, '\0');
    DWORD done = 0;
    f.read(bytes.data(), static_cast<DWORD>(bytes.size()), &done);
    bytes.resize(done);
    return bytes;
}

}  // namespace

using Files = drive_c;

TEST_F(Files, AttributesOfFoldersAndFiles)
{
    fs::create_directories(c + "/dir");
    write_host_file(c + "/file.txt", "x");
    write_host_file(c + "/ro.txt", "x");
    fs::permissions(c + "/ro.txt", fs::perms::owner_read);
    write_host_file(c + "/.hidden", "x");
    // The logical path is 3 + 200 + 1 + 100 = 304 characters, over MAX_PATH, while both names stay
    // under the 255 bytes a Linux file system commonly allows. The same folder is made on the
    // host, so the refusal can only come from the length of the path, not from a missing folder.
    std::u16string deep = u"C:\\" + std::u16string(200, u'd') + u"\\" + std::u16string(100, u'e');
    fs::create_directories(c + "/" + std::string(200, 'd') + "/" + std::string(100, 'e'));

    // Two kinds of not found are kept apart: a missing last name gives ERROR_FILE_NOT_FOUND, while
    // a missing folder, or a file standing where a folder is needed, gives ERROR_PATH_NOT_FOUND.
    const struct {
        std::u16string path;
        DWORD attributes;
        DWORD error;
    } cases[] = {
        {u"C:\\", FILE_ATTRIBUTE_DIRECTORY, 0},
        {u"C:", FILE_ATTRIBUTE_DIRECTORY, 0},
        {u"C:\\dir", FILE_ATTRIBUTE_DIRECTORY, 0},
        {u"C:\\dir\\", FILE_ATTRIBUTE_DIRECTORY, 0},
        {u"C:\\file.txt", FILE_ATTRIBUTE_ARCHIVE, 0},
        {u"C:/file.txt", FILE_ATTRIBUTE_ARCHIVE, 0},
        {u"C:\\ro.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0},
        {u"C:\\.hidden", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, 0},
        {u"C:\\missing.txt", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {u"C:\\missing\\x.txt", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {u"C:\\file.txt\\x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {deep, INVALID_FILE_ATTRIBUTES, ERROR_FILENAME_EXCED_RANGE},  // past MAX_PATH
        {u"\\\\?\\" + deep, FILE_ATTRIBUTE_DIRECTORY, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(to_utf8(t.path.substr(0, 40)));
        EXPECT_EQ(get_file_attributes(t.path), t.attributes);
        if (t.attributes == INVALID_FILE_ATTRIBUTES) {
            EXPECT_EQ(get_last_error(), t.error);
        }
    }
}

// A mark set on a path makes the attribute and open calls fail with the marked number, while the
// file itself and its place in a search stay as they were.
TEST_F(Files, FileEncryptionErrorAnswersButLeavesTheFileAlone)
{
    write_host_file(c + "/theirs.wks", "secret of someone else");
    ASSERT_TRUE(set_file_error_mark(u"C:\\theirs.wks", 6002));

    EXPECT_EQ(get_file_attributes(u"C:\\theirs.wks"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(get_last_error(), 6002u);
    // create_always and truncate_existing would empty the file if they got as far as opening it.
    // The contents check after the loop therefore shows that the mark is honoured before the file
    // is touched.
    for (disposition how : {disposition::open_existing, disposition::create_always, disposition::truncate_existing}) {
        file f = file::open(u"C:\\theirs.wks", access_read | access_write, share_read, how);
        EXPECT_FALSE(f.valid());
        EXPECT_EQ(get_last_error(), 6002u);
    }
    EXPECT_EQ(read_host_file(c + "/theirs.wks"), "secret of someone else");
    find_data found;
    EXPECT_TRUE(find_first_file(u"C:\\*.wks", found));  // a search still lists it
    EXPECT_EQ(found.name, u"theirs.wks");

    ASSERT_TRUE(set_file_error_mark(u"C:\\theirs.wks", 0));
    EXPECT_EQ(get_file_attributes(u"C:\\theirs.wks"), FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(Files, PathsThatLeaveTheDriveAreRefused)
{
    std::string outside = box.path("outside");
    write_host_file(outside + "/secret.txt", "outside");
    fs::create_directories(c + "/real");
    write_host_file(c + "/real/inside.txt", "inside");
    fs::create_directory_symlink(outside, c + "/abs");           // absolute link out
    fs::create_directory_symlink("../../outside", c + "/rel");   // relative link out
    fs::create_symlink(outside + "/secret.txt", c + "/file-link.txt");
    fs::create_directory_symlink("real", c + "/inner");          // stays inside

    for (const char16_t* path : {u"C:\\abs\\secret.txt", u"C:\\rel\\secret.txt", u"C:\\abs", u"C:\\file-link.txt"}) {
        SCOPED_TRACE(to_utf8(path));
        EXPECT_EQ(get_file_attributes(path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
        EXPECT_FALSE(file::open(path, access_read, share_read, disposition::open_existing).valid());
    }
    // The last name does not exist yet, so the refusal has to come from the folder part of the
    // path. Creating the file first and checking afterwards would leave new.txt outside, which is
    // looked for below.
    EXPECT_FALSE(file::open(u"C:\\abs\\new.txt", access_write, share_read, disposition::create_always).valid());
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(create_directory(u"C:\\rel\\made"));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(delete_file(u"C:\\abs\\secret.txt"));
    write_host_file(c + "/real/moved.txt", "m");
    // The first pair would carry a file out of the drive and the second would bring one in, so
    // both ends of a move must be checked. Replacing is allowed, which rules out an existing
    // target as the reason for a refusal.
    for (const auto& [from, to] : {std::pair{u"C:\\real\\moved.txt", u"C:\\abs\\moved.txt"},
                                   std::pair{u"C:\\rel\\secret.txt", u"C:\\real\\secret.txt"}}) {
        SCOPED_TRACE(to_utf8(from) + " -> " + to_utf8(to));
        EXPECT_FALSE(move_file(from, to, true));
        EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    }
    find_data found;
    EXPECT_FALSE(find_first_file(u"C:\\abs\\*", found));
    EXPECT_FALSE(fs::exists(outside + "/new.txt"));
    EXPECT_FALSE(fs::exists(outside + "/made"));
    EXPECT_FALSE(fs::exists(outside + "/moved.txt"));
    EXPECT_TRUE(fs::exists(outside + "/secret.txt"));

    // The control case: a link whose target lies inside the drive still works, so a layer that
    // refused links outright would fail here.
    EXPECT_EQ(read_logical(u"C:\\inner\\inside.txt"), "inside");
    EXPECT_EQ(get_file_attributes(u"C:\\inner"), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Files, CreateDeleteAndMove)
{
    EXPECT_TRUE(create_directory(u"C:\\Key Stores"));
    EXPECT_FALSE(create_directory(u"C:\\Key Stores"));
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(create_directory(u"C:\\a\\b"));
    EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(create_directory(u"C:\\"));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    // The path is 3 + 250 = 253 characters, still under MAX_PATH, but Windows limits a new
    // folder's path to 248 so that an 8.3 file name fits below it. The general length check alone
    // would let this one through.
    EXPECT_FALSE(create_directory(u"C:\\" + std::u16string(250, u'x')));
    EXPECT_EQ(get_last_error(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_TRUE(fs::is_directory(c + "/Key Stores"));

    write_host_file(c + "/Key Stores/a.wks", "a");
    write_host_file(c + "/b.wks", "b");
    write_host_file(c + "/ro.wks", "r");
    // On Linux, removing a file needs write permission on its folder, not on the file. The refusal
    // expected below for ro.wks therefore has to come from a check of the file's own permissions.
    fs::permissions(c + "/ro.wks", fs::perms::owner_read);
    std::string e = box.add_drive('E', DRIVE_REMOVABLE);

    EXPECT_FALSE(remove_directory(u"C:\\Key Stores"));
    EXPECT_EQ(get_last_error(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(remove_directory(u"C:\\b.wks"));
    EXPECT_EQ(get_last_error(), ERROR_DIRECTORY);
    EXPECT_FALSE(delete_file(u"C:\\Key Stores"));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(delete_file(u"C:\\ro.wks"));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(delete_file(u"C:\\none.wks"));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);

    EXPECT_FALSE(move_file(u"C:\\b.wks", u"C:\\Key Stores\\a.wks", false));
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(move_file(u"C:\\b.wks", u"E:\\b.wks", true));
    EXPECT_EQ(get_last_error(), ERROR_NOT_SAME_DEVICE);
    write_host_file(e + "/x.wks", "x");
    // With its folder gone the drive is still configured, and the expected error is
    // ERROR_NOT_READY, not the path error that a missing folder on a present drive gives.
    fs::remove_all(e);  // the medium is taken out
    EXPECT_FALSE(move_file(u"E:\\x.wks", u"E:\\y.wks", true));
    EXPECT_EQ(get_last_error(), ERROR_NOT_READY);
    EXPECT_TRUE(move_file(u"C:\\b.wks", u"C:\\Key Stores\\a.wks", true));
    EXPECT_EQ(read_host_file(c + "/Key Stores/a.wks"), "b");
    EXPECT_FALSE(fs::exists(c + "/b.wks"));

    EXPECT_TRUE(delete_file(u"C:\\Key Stores\\a.wks"));
    EXPECT_TRUE(remove_directory(u"C:\\Key Stores"));
    EXPECT_FALSE(fs::exists(c + "/Key Stores"));
}

TEST_F(Files, FindFirstFileAnswersTheFirstMatchInListingOrder)
{
    fs::create_directories(c + "/ks/sub");
    for (const char* name : {"b.wks", "A.WKS", "notes.txt", "x.wks.bak", "noext"}) write_host_file(c + "/ks/" + name, name);
    // Directory order is unspecified and differs between file systems, so the expected first match
    // cannot be written into the table. The listing is taken once, and the folder must not change
    // between it and the searches compared with it.
    std::vector<std::string> listing;  // the platform's own order
    for (const auto& entry : fs::directory_iterator(c + "/ks")) listing.push_back(entry.path().filename().string());

    // Matching ignores case and covers the whole name, so *.wks takes A.WKS but not x.wks.bak. The
    // pattern *.* also takes names without a dot, such as noext. For *s*b* a b must follow an s:
    // sub and x.wks.bak fit, while in b.wks the only b comes before the s.
    const struct {
        const char16_t* pattern;
        std::set<std::string> matching;
    } cases[] = {
        {u"C:\\ks\\*.wks", {"b.wks", "A.WKS"}},
        {u"C:\\ks\\?.wks", {"b.wks", "A.WKS"}},
        {u"C:\\ks\\*.txt", {"notes.txt"}},
        {u"C:\\ks\\*.*", {".", "..", "b.wks", "A.WKS", "notes.txt", "x.wks.bak", "noext", "sub"}},
        {u"C:\\ks\\NOTES.TXT", {"notes.txt"}},
        {u"C:/ks/*ext", {"noext"}},
        {u"C:\\ks\\*s*b*", {"x.wks.bak", "sub"}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(to_utf8(t.pattern));
        find_data found;
        ASSERT_TRUE(find_first_file(t.pattern, found));
        if (t.matching.count(".")) {
            // std::filesystem leaves "." and ".." out of its listing, so only
            // membership can be checked where they match.
            EXPECT_EQ(t.matching.count(to_utf8(found.name)), 1u);
            continue;
        }
        std::string first;
        for (const auto& name : listing)
            if (first.empty() && t.matching.count(name)) first = name;
        EXPECT_EQ(to_utf8(found.name), first);
    }
    find_data dot;
    // A last part of one dot names the folder itself and is answered under that name, also where
    // no wildcard is given.
    ASSERT_TRUE(find_first_file(u"C:\\ks\\.", dot));
    EXPECT_EQ(dot.name, u".");
    EXPECT_EQ(dot.attributes, FILE_ATTRIBUTE_DIRECTORY);

    find_data found;
    ASSERT_TRUE(find_first_file(u"C:\\*", found));
    EXPECT_NE(found.name, u".");  // a root lists no "." or ".."
    EXPECT_FALSE(find_first_file(u"C:\\ks\\*.key", found));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(find_first_file(u"C:\\none\\*.wks", found));
    EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
    // After the trailing separator the pattern is empty. The folder exists, so this counts as a
    // file not found, not as a path not found.
    EXPECT_FALSE(find_first_file(u"C:\\ks\\", found));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, FindFirstFileSkipsNamesNoLogicalPathCarries)
{
    // Host names that Windows cannot hold: a logical path would name another
    // file ("x.wks." is "x.wks") or none at all.
    for (const char* name : {"x.wks.", "x.wks ", "a:b.wks", "q?.wks", "tab\t.wks", "lt<.wks"})
        write_host_file(c + "/odd/" + name, "odd");
    find_data found;
    // The pattern fits each of the six host names as plain text, so ERROR_FILE_NOT_FOUND can only
    // mean that they were passed over.
    EXPECT_FALSE(find_first_file(u"C:\\odd\\*wks*", found));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    write_host_file(c + "/odd/z.wks", "z");
    ASSERT_TRUE(find_first_file(u"C:\\odd\\*wks*", found));
    EXPECT_EQ(found.name, u"z.wks");
}

TEST_F(Files, FindFirstFileGivesTheLastWriteTimeAsAFileTime)
{
    write_host_file(c + "/store.wks", "12345");
    // 2020-01-01 00:00:00 UTC is 132223104000000000 in 100-ns steps since 1601.
    auto when = std::chrono::sys_seconds{std::chrono::seconds{1577836800}};
    fs::last_write_time(c + "/store.wks", std::chrono::file_clock::from_sys(when));
    find_data found;
    ASSERT_TRUE(find_first_file(u"C:\\*.wks", found));
    // 1577836800 s since 1970 plus the 11644473600 s between 1601 and 1970 make 13222310400 s;
    // times 10000000 steps a second this is the expected number.
    EXPECT_EQ(found.last_write_time, 132223104000000000ull);
    EXPECT_EQ(found.size, 5u);
    EXPECT_EQ(found.attributes, FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(Files, OpenDispositions)
{
    write_host_file(c + "/old.txt", "old contents");
    fs::create_directories(c + "/dir");
    // The target lies inside the drive, so the refusal in the table below is about a link as the
    // last name, not about leaving the drive.
    fs::create_symlink(c + "/old.txt", c + "/link.txt");

    file f = file::open(u"C:\\old.txt", access_write, share_read, disposition::create_always);
    ASSERT_TRUE(f.valid());
    // The open succeeds and still sets ERROR_ALREADY_EXISTS: that is how a caller learns that
    // create_always emptied an existing file, and created() agrees by answering false.
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(f.created());
    DWORD done = 0;
    ASSERT_TRUE(f.write("new", 3, &done));
    f.close();
    // If the old bytes had only been overwritten and not cut off first, the file would now read
    // "new contents".
    EXPECT_EQ(read_host_file(c + "/old.txt"), "new");

    f = file::open(u"C:\\fresh.txt", access_read | access_write, share_read, disposition::open_always);
    ASSERT_TRUE(f.valid());
    EXPECT_TRUE(f.created());
    EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
    ASSERT_TRUE(f.write("abcdef", 6, &done));
    ASSERT_TRUE(f.seek_to(2));
    // Cuts at the current position: six bytes were written and the seek went to 2, so two remain.
    ASSERT_TRUE(f.truncate_here());
    uint64_t size = 0;
    ASSERT_TRUE(f.size(&size));
    EXPECT_EQ(size, 2u);
    f.close();
    EXPECT_EQ(fs::status(c + "/fresh.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const struct {
        const char16_t* path;
        disposition how;
        DWORD error;
    } failures[] = {
        {u"C:\\old.txt", disposition::create_new, ERROR_FILE_EXISTS},
        {u"C:\\none.txt", disposition::open_existing, ERROR_FILE_NOT_FOUND},
        {u"C:\\none\\x.txt", disposition::create_always, ERROR_PATH_NOT_FOUND},
        {u"C:\\none.txt", disposition::truncate_existing, ERROR_FILE_NOT_FOUND},
        {u"C:\\dir", disposition::open_existing, ERROR_ACCESS_DENIED},
        {u"C:\\link.txt", disposition::open_existing, ERROR_CANT_RESOLVE_FILENAME},  // a final link is not followed
    };
    for (const auto& t : failures) {
        SCOPED_TRACE(to_utf8(t.path));
        EXPECT_FALSE(file::open(t.path, access_read | access_write, share_read, t.how).valid());
        EXPECT_EQ(get_last_error(), t.error);
    }
}

TEST_F(Files, LongPathNamesNeedAnExistingPath)
{
    write_host_file(c + "/Key Stores/x.wks", "x");
    std::u16string out;
    ASSERT_TRUE(get_long_path_name(u"C:\\Key Stores\\x.wks", out));
    EXPECT_EQ(out, u"C:\\Key Stores\\x.wks");
    EXPECT_FALSE(get_long_path_name(u"C:\\Key Stores\\y.wks", out));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, InjectedFailuresAreReported)
{
    {
        wq::test::scoped_syscall_fault fault(&sys_calls::write, 1, ENOSPC);
        file f = file::open(u"C:\\x.txt", access_write, share_read, disposition::create_always);
        ASSERT_TRUE(f.valid());
        // Starts at 7 so that the check for 0 proves the failed write stored a count and did not
        // just leave the variable alone.
        DWORD done = 7;
        EXPECT_FALSE(f.write("abc", 3, &done));
        EXPECT_EQ(get_last_error(), ERROR_DISK_FULL);
        EXPECT_EQ(done, 0u);
    }
    {
        wq::test::scoped_syscall_fault fault(&sys_calls::mkdirat, 1, EACCES);
        EXPECT_FALSE(create_directory(u"C:\\d"));
        EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    }
    {
        wq::test::scoped_syscall_fault fault(&sys_calls::list_directory, 1, EIO);
        find_data found;
        EXPECT_FALSE(find_first_file(u"C:\\*", found));
        EXPECT_EQ(get_last_error(), ERROR_READ_FAULT);
    }
    {
        // Interrupted calls are retried, not reported.
        wq::test::scoped_syscall_fault fault(&sys_calls::read, 1, EINTR);
        write_host_file(c + "/y.txt", "yes");
        EXPECT_EQ(read_logical(u"C:\\y.txt"), "yes");
    }
}

TEST_F(Files, AFifoInAFilesPlaceIsRefusedWithoutHanging)
{
    // Nobody ever opens the other end: an opener that did not check the type
    // without blocking would hang here for ever.
    fs::create_directories(c + "/lib");
    ASSERT_EQ(::mkfifo((c + "/fifo.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((c + "/lib/module.so").c_str(), 0600), 0);
    // Opening a FIFO for reading without blocking succeeds at once, while opening it for writing
    // with no reader fails. The access modes therefore reach the refusal in different ways, and
    // the read case needs a look at the file type.
    for (unsigned access : {unsigned{access_read}, unsigned{access_write}, unsigned{access_read | access_write}}) {
        SCOPED_TRACE(access);
        EXPECT_FALSE(file::open(u"C:\\fifo.txt", access, share_read, disposition::open_existing).valid());
    }
    EXPECT_FALSE(file::open(u"C:\\fifo.txt", access_write, share_read, disposition::open_always).valid());
    EXPECT_EQ(load_library(u"C:\\lib\\module.so"), nullptr);

    // The settings store: a FIFO as the machine hive, and as a writer's
    // temporary and lock files.
    std::string hive = machine_hive_file();
    fs::remove(hive);   // the drive table's settings: the drive is not needed any more
    ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0);
    std::u16string text;
    EXPECT_NE(registry::read_string(registry::root_key::local_machine, u"Software", u"x", text), ERROR_SUCCESS);
    fs::remove(hive);
    for (const char* suffix : {".tmp", ".lock"}) {
        SCOPED_TRACE(suffix);
        fs::remove(hive + suffix);
        ASSERT_EQ(::mkfifo((hive + suffix).c_str(), 0600), 0);
        EXPECT_NE(registry::write_dword(registry::root_key::local_machine, u"Software", u"x", 1), ERROR_SUCCESS);
        // The writer must fail without deleting or replacing what stands in its way; the test
        // removes the FIFO itself.
        EXPECT_EQ(fs::status(hive + suffix).type(), fs::file_type::fifo);
        fs::remove(hive + suffix);
    }
    EXPECT_EQ(registry::write_dword(registry::root_key::local_machine, u"Software", u"x", 1), ERROR_SUCCESS);
}

TEST(FileLinks, AbsoluteLinksThatStayInsideTheDriveAreFollowed)
{
    // The drive's folder is configured through an alias; absolute links may
    // name it by the alias or by its real path.
    sandbox box;
    std::string real = box.path("home/user");
    fs::create_directories(real + "/dotfiles/config/app");
    write_host_file(real + "/dotfiles/config/app/settings.txt", "kept");
    fs::create_directory_symlink(box.path("home"), box.path("alias"));
    // The configured path goes through the alias link, so its text differs from the real path
    // home/user. Link targets have to be recognised in both spellings.
    box.add_drive('D', 3, box.path("alias/user"));
    write_host_file(box.path("outside/secret.txt"), "outside");
    fs::create_directory_symlink(real + "/dotfiles/config", real + "/.config");                 // real path
    fs::create_directory_symlink(box.path("alias/user/dotfiles"), real + "/dots");              // configured path
    fs::create_directory_symlink(real + "/.config", real + "/again");                           // to a link
    // The target starts with the drive folder's own path, then two steps up leave home/user and
    // end at outside. Comparing only the start of the text would accept it.
    fs::create_directory_symlink(real + "/../../outside", real + "/dotdot-out");                // leaves by ".."
    fs::create_directory_symlink(box.path("outside"), real + "/abs-out");                       // leaves outright
    fs::create_directory_symlink(real + "/dotfiles/../../../outside", real + "/inner-dotdot-out");
    fs::create_directory_symlink(real + "/loop", real + "/loop");

    for (const char16_t* path : {u"D:\\.config\\app\\settings.txt", u"D:\\dots\\config\\app\\settings.txt",
                                 u"D:\\again\\app\\settings.txt", u"D:\\.config\\app\\..\\app\\settings.txt"}) {
        SCOPED_TRACE(to_utf8(path));
        EXPECT_EQ(read_logical(path), "kept");
        EXPECT_EQ(get_file_attributes(path) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
    EXPECT_EQ(get_file_attributes(u"D:\\.config\\app"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(create_directory(u"D:\\.config\\made"));
    EXPECT_TRUE(fs::is_directory(real + "/dotfiles/config/made"));
    // The link again leads to .config and on to dotfiles/config, so the file lands in the made
    // folder just created through the other link; this step depends on that one.
    file created = file::open(u"D:\\again\\made\\new.txt", access_write, share_read, disposition::create_new);
    EXPECT_TRUE(created.valid());
    EXPECT_TRUE(fs::exists(real + "/dotfiles/config/made/new.txt"));
    find_data found;
    EXPECT_TRUE(find_first_file(u"D:\\.config\\app\\*.txt", found));

    for (const char16_t* path : {u"D:\\dotdot-out\\secret.txt", u"D:\\abs-out\\secret.txt",
                                 u"D:\\inner-dotdot-out\\secret.txt"}) {
        SCOPED_TRACE(to_utf8(path));
        EXPECT_EQ(read_logical(path), "<error 5>");
        EXPECT_EQ(get_file_attributes(path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    }
    EXPECT_FALSE(create_directory(u"D:\\abs-out\\made"));
    EXPECT_FALSE(fs::exists(box.path("outside/made")));
    // The link points to itself, so the walk must stop and fail instead of following it without
    // end.
    EXPECT_EQ(get_file_attributes(u"D:\\loop\\x"), INVALID_FILE_ATTRIBUTES);
}
