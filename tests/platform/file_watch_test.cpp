// File watches on real folders of a sandbox's drives: every change that can
// alter what a look at the file finds is reported, changes elsewhere are
// not, and what cannot be watched for sure is never reported unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/drives.h"
#include "platform/file_watch.h"
#include "platform/files.h"
#include "tests/fixtures/sandbox.h"

using namespace wq::platform;
using wq::test::sandbox;
using wq::test::write_host_file;
namespace fs = std::filesystem;

namespace {

constexpr const char16_t* store = u"E:\\Keys\\Store\\s.wks";

// Drive E: with E:\Keys\Store\s.wks and an unrelated folder E:\Other,
// which also holds a second name (a hard link) of the file.
struct watched_drive {
    sandbox box;
    std::string drive;
    watched_drive() : drive(box.add_drive('E', DRIVE_REMOVABLE))
    {
        write_host_file(drive + "/Keys/Store/s.wks", "<KeyStore/>");
        fs::create_directories(drive + "/Other");
        fs::create_hard_link(drive + "/Keys/Store/s.wks", drive + "/Other/alias");
    }
};

bool unchanged_now(const file_watch& watch)
{
    file_watch::catch_up();
    return watch.unchanged();
}

}  // namespace

TEST(FileWatch, ReportsWhatCanChangeALookAtTheFileAndNothingElse)
{
    const struct {
        const char* what;
        std::function<void(watched_drive&)> change;
        bool unchanged;
    } cases[] = {
        {"nothing", [](watched_drive&) {}, true},
        {"a file elsewhere on the drive", [](watched_drive& d) { write_host_file(d.drive + "/Other/x", "x"); }, true},
        {"a folder made beside the way", [](watched_drive& d) { fs::create_directory(d.drive + "/Keys2"); }, true},
        {"another drive added", [](watched_drive& d) { d.box.add_drive('F'); }, true},
        {"the file written in place",
         [](watched_drive& d) { std::ofstream(d.drive + "/Keys/Store/s.wks", std::ios::app) << "more"; }, false},
        {"the file written through its other name",
         [](watched_drive& d) { std::ofstream(d.drive + "/Other/alias", std::ios::app) << "more"; }, false},
        {"the file replaced by a newer one",
         [](watched_drive& d) {
             write_host_file(d.drive + "/Keys/Store/new", "<KeyStore/>");
             fs::rename(d.drive + "/Keys/Store/new", d.drive + "/Keys/Store/s.wks");
         },
         false},
        {"the file's time set",
         [](watched_drive& d) {
             struct utimbuf times = {1000000, 1000000};
             ASSERT_EQ(::utime((d.drive + "/Keys/Store/s.wks").c_str(), &times), 0);
         },
         false},
        {"the file marked as encrypted for someone else",
         [](watched_drive&) { ASSERT_TRUE(set_file_error_mark(store, 6002)); }, false},
        {"the file removed", [](watched_drive& d) { fs::remove(d.drive + "/Keys/Store/s.wks"); }, false},
        {"a file made beside it (a search ignores case)",
         [](watched_drive& d) { write_host_file(d.drive + "/Keys/Store/S.WKS", "x"); }, false},
        {"a folder on the way renamed", [](watched_drive& d) { fs::rename(d.drive + "/Keys", d.drive + "/Moved"); }, false},
        {"a folder on the way closed to its owner",
         [](watched_drive& d) { fs::permissions(d.drive + "/Keys", fs::perms::none); }, false},
        {"the drive's own folder renamed on the host",
         [](watched_drive& d) { fs::rename(d.drive, d.drive + "-moved"); }, false},
        {"the drive unplugged", [](watched_drive& d) { d.box.remove_drive('E'); }, false},
        {"the drive letter given to another folder",
         [](watched_drive& d) { d.box.add_drive('E', DRIVE_REMOVABLE, d.box.path("other-stick")); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        watched_drive d;
        file_watch watch(store);
        ASSERT_TRUE(watch.placed());
        EXPECT_TRUE(unchanged_now(watch));
        c.change(d);
        EXPECT_EQ(unchanged_now(watch), c.unchanged);
        // A change stays reported.
        EXPECT_EQ(unchanged_now(watch), c.unchanged);
        std::error_code ignored;  // lets the sandbox remove a folder closed above
        fs::permissions(d.drive + "/Keys", fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

TEST(FileWatch, WhatCannotBeWatchedForSureIsNeverUnchanged)
{
    watched_drive d;
    fs::create_directory_symlink(d.drive + "/Keys", d.drive + "/Linked");
    fs::create_symlink(d.drive + "/Keys/Store/s.wks", d.drive + "/Keys/Store/link.wks");
    d.box.add_share("srv", "keys");
    const char16_t* paths[] = {
        u"\\\\srv\\keys\\s.wks",          // a share
        u"Keys\\Store\\s.wks",            // relative
        u"E:\\",                          // a root, not a file
        u"E:\\Linked\\Store\\s.wks",      // a link on the way
        u"E:\\Keys\\Store\\link.wks",     // the file is a link
        u"E:\\Missing\\s.wks",            // a folder on the way is missing
        u"Q:\\Keys\\s.wks",               // no such drive
    };
    for (const char16_t* path : paths) {
        SCOPED_TRACE(testing::Message() << std::string(path, path + std::char_traits<char16_t>::length(path)));
        file_watch watch(path);
        EXPECT_FALSE(watch.placed());
        EXPECT_FALSE(unchanged_now(watch));
    }
}

TEST(FileWatch, AnotherPlatformRootChangesEveryWatch)
{
    watched_drive d;
    file_watch watch(store);
    ASSERT_TRUE(unchanged_now(watch));
    {
        sandbox inner;  // puts its own root, and so its own drive table, in force
        EXPECT_FALSE(unchanged_now(watch));
    }
}

TEST(FileWatch, AnOverflowingQueueChangesEveryWatch)
{
    watched_drive d;
    file_watch watch(store);
    ASSERT_TRUE(watch.placed());
    // The platform root is a folder on the way to the drive table: names made
    // there are queued for the watch but do not concern it...
    for (int i = 0; i < 10; ++i) write_host_file(d.box.path("noise-" + std::to_string(i)), "");
    ASSERT_TRUE(unchanged_now(watch));
    // ...until more of them come than the system keeps.
    long limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    // A name renamed back and forth: no two queued events alike, so none
    // are merged.
    const std::string a = d.box.path("noise-a"), b = d.box.path("noise-b");
    write_host_file(a, "");
    for (long i = 0; i <= limit; ++i) {
        if (i % 2 == 0)
            fs::rename(a, b);
        else
            fs::rename(b, a);
    }
    EXPECT_FALSE(unchanged_now(watch));
    // A watch placed afterwards starts afresh.
    file_watch again(store);
    EXPECT_TRUE(unchanged_now(again));
}

TEST(FileWatch, WatchesPlacedAndAskedFromSeveralThreads)
{
    watched_drive d;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                file_watch watch(store);
                EXPECT_TRUE(watch.placed());
                file_watch::catch_up();
                (void)watch.unchanged();  // other threads' changes may touch it
            }
        });
    for (int i = 0; i < 50; ++i) write_host_file(d.drive + "/Other/x" + std::to_string(i), "x");
    for (auto& t : threads) t.join();
    file_watch watch(store);
    EXPECT_TRUE(unchanged_now(watch));
}
