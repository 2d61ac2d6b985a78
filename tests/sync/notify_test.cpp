// Directory change notifications: which changes signal, re-arming, the
// folder's own removal, many at once, and refused requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/notify.h"
#include "platform/sync.h"
#include "tests/fixtures/sandbox.h"

using namespace wq::platform;
namespace fs = std::filesystem;

namespace {

// The box is declared before host because members are initialised in declaration order and host is
// filled by a call on box. Tests change folders through the host path and watch the same folders
// through their C: path.
struct watched_drive {
    wq::test::sandbox box;
    std::string host = box.add_drive('C');
    // Makes missing parents too, so "w/sub" works in one call, and accepts a folder that already
    // exists, so a test may call it again for the same name. The result is the host path, for use
    // with std::filesystem, not the path that watch takes.
    std::string folder(const std::string& name)
    {
        fs::create_directories(host + "/" + name);
        return host + "/" + name;
    }
};

// Watches the folder alone, without its subtree, and by default for folder names only. The check
// is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value, so
// a failed handle still reaches the caller. The caller closes the handle.
HANDLE watch(const char16_t* folder, DWORD filter = FILE_NOTIFY_CHANGE_DIR_NAME)
{
    HANDLE h = find_first_change_notification(folder, false, filter);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
}

}  // namespace

TEST(ChangeNotification, FolderNamesSignalTheFolderFilterAndFileNamesTheFileFilter)
{
    watched_drive d;
    std::string folder = d.folder("w");
    HANDLE dirs = watch(u"C:\\w");
    HANDLE files = watch(u"C:\\w", FILE_NOTIFY_CHANGE_FILE_NAME);

    // Events reach the notifications in order, so once the file notification
    // has seen the file, the folder notification has seen it too.
    wq::test::write_host_file(folder + "/a.txt", "x");
    // This wait has no time limit because the event arrives asynchronously. It also makes the
    // zero-timeout check on the next line meaningful, since that one only polls.
    EXPECT_EQ(wait_for_single_object(files, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single_object(dirs, 0), WAIT_TIMEOUT);

    fs::create_directory(folder + "/sub");
    EXPECT_EQ(wait_for_single_object(dirs, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single_object(dirs, 0), WAIT_OBJECT_0) << "a wait does not clear it";
    // Re-arming is what clears the signal: no further change has come in, so the poll that follows
    // times out.
    EXPECT_TRUE(find_next_change_notification(dirs));
    EXPECT_EQ(wait_for_single_object(dirs, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(find_close_change_notification(files));
    EXPECT_TRUE(find_close_change_notification(dirs));
}

// Both "old" and "gone" are made before the watch starts, so their own creation cannot end the
// first wait.
TEST(ChangeNotification, EachFolderNameChangeSignals)
{
    watched_drive d;
    std::string folder = d.folder("w");
    fs::create_directory(folder + "/old");
    fs::create_directory(folder + "/gone");
    HANDLE dirs = watch(u"C:\\w");
    // The lambdas capture nothing, which lets them convert to plain function pointers. The folder
    // is therefore passed in as an argument.
    const struct {
        const char* what;
        void (*change)(const std::string&);
    } cases[] = {
        {"made", [](const std::string& f) { fs::create_directory(f + "/made"); }},
        {"removed", [](const std::string& f) { fs::remove(f + "/gone"); }},
        {"renamed", [](const std::string& f) { fs::rename(f + "/old", f + "/new"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(folder);
        EXPECT_EQ(wait_for_single_object(dirs, INFINITE), WAIT_OBJECT_0);
        // Without re-arming, the signal of this case would still be there and would end the next
        // case's wait before its own change was seen.
        EXPECT_TRUE(find_next_change_notification(dirs));
    }
    find_close_change_notification(dirs);
}

TEST(ChangeNotification, AChangeWhileSignalledSatisfiesTheWaitAfterReArming)
{
    // The usual loop waits, rescans the folder, then re-arms: a change made
    // during the rescan must end the next wait, not be lost.
    watched_drive d;
    std::string folder = d.folder("w");
    std::string marker = d.folder("marker");
    HANDLE dirs = watch(u"C:\\w");
    // A second notification on an unrelated folder serves as a fence. It can be waited for without
    // a limit, so dirs can then be polled with timeout 0 and no sleep is needed.
    HANDLE later = watch(u"C:\\marker");
    fs::create_directory(folder + "/first");
    EXPECT_EQ(wait_for_single_object(dirs, INFINITE), WAIT_OBJECT_0);
    fs::create_directory(folder + "/during the rescan");
    // Events arrive in order: once the marker is seen, so is the change before it.
    fs::create_directory(marker + "/x");
    EXPECT_EQ(wait_for_single_object(later, INFINITE), WAIT_OBJECT_0);

    // The first re-arm finds the change made during the rescan and leaves the handle signalled.
    // The second finds nothing left and clears it, so one remembered change ends one further wait
    // and no more.
    EXPECT_TRUE(find_next_change_notification(dirs));
    EXPECT_EQ(wait_for_single_object(dirs, 0), WAIT_OBJECT_0) << "the change made while signalled was lost";
    EXPECT_TRUE(find_next_change_notification(dirs));
    EXPECT_EQ(wait_for_single_object(dirs, 0), WAIT_TIMEOUT);
    find_close_change_notification(later);
    find_close_change_notification(dirs);
}

// The new folder lies directly in w/sub but two levels below w. The wait on sub comes first, as it
// shows that the event was delivered before top is polled for having stayed silent.
TEST(ChangeNotification, TheSubtreeIsNotWatched)
{
    watched_drive d;
    std::string folder = d.folder("w/sub");
    HANDLE top = watch(u"C:\\w");
    HANDLE sub = watch(u"C:\\w\\sub");
    fs::create_directory(folder + "/deeper");
    EXPECT_EQ(wait_for_single_object(sub, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single_object(top, 0), WAIT_TIMEOUT);
    find_close_change_notification(sub);
    find_close_change_notification(top);
}

// The folder's own name is an entry of its parent, not of the folder itself, so this is a case
// apart from the removal of a child. The handle outlives the folder and still has to be closed.
TEST(ChangeNotification, RemovingTheWatchedFolderSignals)
{
    watched_drive d;
    std::string folder = d.folder("w");
    HANDLE dirs = watch(u"C:\\w");
    fs::remove(folder);
    EXPECT_EQ(wait_for_single_object(dirs, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(find_close_change_notification(dirs));
}

// The second pass watches the same 24 folders again, after every handle of the first has been
// closed.
TEST(ChangeNotification, TwentyFourFoldersInOneWaitAndAgainAfterClosingThemAll)
{
    watched_drive d;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<HANDLE> handles;
        for (int i = 0; i < 24; ++i) {
            std::string name = "f" + std::to_string(i);
            d.folder(name);
            // The names are plain ASCII, "f0" to "f23", so copying them char by char gives correct
            // UTF-16.
            std::u16string logical = u"C:\\" + std::u16string(name.begin(), name.end());
            handles.push_back(watch(logical.c_str()));
        }
        // The pass number keeps the names apart, x0 and then x1. With one fixed name the second
        // pass would create nothing, and its wait would have no event to end it.
        fs::create_directory(d.host + "/f17/x" + std::to_string(pass));
        EXPECT_EQ(wait_for_multiple_objects(24, handles.data(), INFINITE), WAIT_OBJECT_0 + 17);
        for (HANDLE h : handles) EXPECT_TRUE(find_close_change_notification(h));
    }
}

TEST(ChangeNotification, RefusedRequests)
{
    watched_drive d;
    d.folder("w");
    wq::test::write_host_file(d.host + "/file.txt", "x");
    // A missing last component gives ERROR_FILE_NOT_FOUND, while a missing parent, or a file in
    // place of the folder, gives ERROR_PATH_NOT_FOUND. ERROR_SUCCESS marks the one row that must
    // yield a handle.
    const struct {
        const char16_t* folder;
        bool subtree;
        DWORD filter;
        DWORD error;
    } cases[] = {
        {u"C:\\missing", false, FILE_NOTIFY_CHANGE_DIR_NAME, ERROR_FILE_NOT_FOUND},
        {u"C:\\missing\\deeper", false, FILE_NOTIFY_CHANGE_DIR_NAME, ERROR_PATH_NOT_FOUND},
        {u"C:\\file.txt", false, FILE_NOTIFY_CHANGE_DIR_NAME, ERROR_PATH_NOT_FOUND},
        {u"C:\\w", true, FILE_NOTIFY_CHANGE_DIR_NAME, ERROR_NOT_SUPPORTED},
        {u"C:\\w", false, 0x10, ERROR_INVALID_PARAMETER},
        {u"C:\\w", false, 0, ERROR_INVALID_PARAMETER},
        {u"C:\\..\\..\\..", false, FILE_NOTIFY_CHANGE_DIR_NAME, ERROR_SUCCESS},   // stays at the root
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder, c.folder + std::char_traits<char16_t>::length(c.folder)));
        HANDLE h = find_first_change_notification(c.folder, c.subtree, c.filter);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
            find_close_change_notification(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(get_last_error(), c.error);
        }
    }
    // An open handle of the wrong kind is refused by both calls with ERROR_INVALID_HANDLE, just as
    // a bad handle would be.
    HANDLE event = create_event(u"", false, false);
    EXPECT_FALSE(find_next_change_notification(event));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(find_close_change_notification(event));
    EXPECT_TRUE(close_handle(event));   // still open: the refused close left it alone
}
