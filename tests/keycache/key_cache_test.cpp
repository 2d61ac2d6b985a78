// The key cache end to end: a sandbox whose drive table gains and loses
// drives, key-store files on them, the drive-map messages posted by
// wq-volume-event, a running yl-core that hears of every change, and the
// driver communication stand-in's drive check.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

#include "keycache/key_cache.h"
#include "platform/child_process.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "standins/drivercom/drivercom_setup.h"
#include "tests/keycache/key_cache_fixture.h"
#include "tests/vault/vault_test_support.h"
#include "vault/driver_com.h"
#include "vault/vault_driver_com.h"

namespace keycache_test {
namespace {

namespace fs = std::filesystem;
using wq::platform::DRIVE_FIXED;
using wq::platform::DRIVE_REMOTE;
using wq::platform::DRIVE_REMOVABLE;

using KeyCache = key_cache_world;

// A driver result R as the channel reports it.
constexpr HRESULT JP_driver_result(uint32_t r) { return static_cast<HRESULT>(0x10000000u | r); }

std::vector<std::string> available(YL_key_cache& cache)
{
    YL_encryption_keys keys;
    cache.get_available_keys(keys);
    return guids_of(keys);
}

// Gives a file a last-write time of its own, whatever the clock's grain:
// a number of seconds after a fixed point.
void set_write_time(const std::string& path, int seconds)
{
    const fs::file_time_type base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    static const fs::file_time_type fixed = base;
    fs::last_write_time(path, fixed + std::chrono::seconds(seconds));
}

TEST_F(KeyCache, AnEntryBuiltForARoot)
{
    const std::string with_store = box.add_drive('E', DRIVE_REMOVABLE);
    const std::string store = put_store(store_folder(with_store), {key_guid('E', 1)});
    set_write_time(store, 4242);
    fs::create_directories(store_folder(box.add_drive('F', DRIVE_REMOVABLE)));
    fs::create_directories(box.add_drive('G', DRIVE_REMOVABLE) + "/Harlune");
    box.add_drive('H', DRIVE_REMOVABLE);
    wq::platform::find_data found;
    ASSERT_TRUE(wq::platform::find_first_file(u"E:\\Harlune\\Velloria\\Key Stores\\*.wks", found));

    const struct {
        const char16_t* root;
        bool active, dirty;
        const char16_t* store_path;
        const char16_t* watch_folder;
        uint64_t store_time;
    } cases[] = {
        {u"", false, false, u"", u"", 0},
        {u"Q:\\", false, false, u"", u"", 0},  // not in the drive table
        {u"E:\\", true, true, u"E:\\Harlune\\Velloria\\Key Stores\\{6D0F0C5E-0000-4000-8000-000000000001}.wks",
         u"E:\\Harlune\\Velloria\\Key Stores", found.last_write_time},
        {u"F:\\", true, false, u"", u"F:\\Harlune\\Velloria\\Key Stores", 0},
        {u"G:\\", true, false, u"", u"G:\\Harlune", 0},
        {u"H:\\", true, false, u"", u"H:\\", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wq::platform::to_utf8(c.root));
        const YL_key_cache_entry entry = YL_key_cache_entry::for_root(WQ_path(c.root));
        EXPECT_EQ(entry.active, c.active);
        EXPECT_EQ(entry.dirty, c.dirty);
        EXPECT_EQ(entry.root.view(), std::u16string_view(c.root));
        EXPECT_EQ(entry.store_path.view(), std::u16string_view(c.store_path));
        EXPECT_EQ(entry.watch_folder.view(), std::u16string_view(c.watch_folder));
        EXPECT_EQ(entry.store_time, c.store_time);
        EXPECT_TRUE(entry.keys.empty());
    }
    EXPECT_NE(found.last_write_time, 0u);

    // Keys are read on the first refresh; an entry without a store has none,
    // and an inactive one is never valid.
    YL_key_cache_entry entry = YL_key_cache_entry::for_root(WQ_path(u"E:\\"));
    EXPECT_TRUE(entry.refresh_keys());
    EXPECT_FALSE(entry.dirty);
    EXPECT_EQ(guids_of(entry.keys), guid_texts({key_guid('E', 1)}));
    YL_key_cache_entry folder_only = YL_key_cache_entry::for_root(WQ_path(u"F:\\"));
    EXPECT_FALSE(folder_only.refresh_keys());
    YL_key_cache_entry inactive;
    EXPECT_FALSE(inactive.refresh_keys());
}

TEST_F(KeyCache, InitialDrivesGiveTheirKeysInLetterOrder)
{
    const std::vector<GUID> profile_keys = {key_guid('C', 1), key_guid('C', 2)};
    const std::vector<GUID> stick_keys = {key_guid('E', 1)};
    put_store(profile_store_folder(), profile_keys);
    put_store(store_folder(box.add_drive('E', DRIVE_REMOVABLE)), stick_keys);
    // A floppy with a store never counts.
    put_store(store_folder(box.add_drive('A', DRIVE_REMOVABLE)), {key_guid('A', 1)});

    YL_key_cache cache;
    std::vector<std::string> expected = guid_texts(profile_keys);
    expected.push_back(guid_text(stick_keys[0]));
    EXPECT_EQ(available(cache), expected);
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Adding initial volume: 'C:\\'\n"));
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Adding initial volume: 'E:\\'\n"));
    EXPECT_FALSE(traces.has("Adding initial volume: 'A:\\'"));
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Adding directory change notification for folder: 'E:\\Harlune\\Velloria\\Key Stores'\n"));
    // Asking again reads nothing new and gives the same.
    EXPECT_EQ(available(cache), expected);
}

TEST_F(KeyCache, AStickPluggedInAndAnnouncedGivesItsKeysAndUnpluggedTakesThemAway)
{
    YL_key_cache cache;
    EXPECT_TRUE(available(cache).empty());
    const size_t resets_before = count_requests("reset_access_denied_cache");
    const size_t gets_before = count_requests("get_keys");

    const std::vector<GUID> keys = {key_guid('E', 1), key_guid('E', 2), key_guid('E', 3)};
    put_store(store_folder(box.add_drive('E', DRIVE_REMOVABLE)), keys);
    // Not announced yet: the cache does not search drives by itself.
    EXPECT_TRUE(available(cache).empty());

    announce(cache, "E:arrived");
    EXPECT_EQ(available(cache), guid_texts(keys));
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Added volume: 'E:\\'\n"));
    // The core service was told that local keys changed.
    EXPECT_EQ(count_requests("reset_access_denied_cache"), resets_before + 1);
    EXPECT_EQ(count_requests("get_keys"), gets_before + 1);
    bool named_provider = false;
    for (const std::string& line : requests())
        if (line.find("reset_access_denied_cache") != std::string::npos)
            named_provider = line.find("WqYlLocalProvider") != std::string::npos;
    EXPECT_TRUE(named_provider);

    box.remove_drive('E');
    announce(cache, "E:gone");
    EXPECT_TRUE(available(cache).empty());
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Removed volume: 'E:\\'\n"));
    EXPECT_EQ(count_requests("reset_access_denied_cache"), resets_before + 2);
}

TEST_F(KeyCache, MessagesThatReportNothingToActOnChangeNothing)
{
    YL_key_cache cache;
    const std::string stick = box.add_drive('F', DRIVE_REMOVABLE);
    put_store(store_folder(stick), {key_guid('F', 1)});
    put_store(store_folder(box.add_drive('B', DRIVE_REMOVABLE)), {key_guid('B', 1)});

    const struct {
        const char* what;
        std::vector<std::string> map;
    } cases[] = {
        {"departure of a drive never seen", {"change", "F:gone"}},
        {"drives A: and B: are not read", {"change", "A:arrived", "B:arrived"}},
        {"a byte that means nothing", {"change", "F:7"}},
        {"an arrival in the query's sense sent as a change", {"change", "F:2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        traces.clear();
        settle(cache, [&] { ASSERT_EQ(post(c.map), 0); });
        EXPECT_FALSE(traces.has(" volume: '"));
        EXPECT_TRUE(available(cache).empty());
    }
}

TEST_F(KeyCache, AQueryMessageIsAnsweredWithTheDoneEvent)
{
    YL_key_cache cache;
    put_store(store_folder(box.add_drive('G', DRIVE_REMOVABLE)), {key_guid('G', 1)});
    EXPECT_TRUE(available(cache).empty());

    std::string output;
    settle(cache, [&] { ASSERT_EQ(post({"query", "--timeout", "60000", "G:arrived"}, &output), 0); });
    EXPECT_EQ(output, "posted volume query: G:2\nvolume query done\n");
    EXPECT_EQ(available(cache), guid_texts({key_guid('G', 1)}));
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Signalling volume query done.\n"));

    // Gone in a query empties the entry even though the drive is still there.
    settle(cache, [&] { ASSERT_EQ(post({"query", "--timeout", "60000", "G:gone"}, &output), 0); });
    EXPECT_EQ(output, "posted volume query: G:1\nvolume query done\n");
    EXPECT_TRUE(available(cache).empty());
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Removed volume: 'G:\\'\n"));
}

TEST_F(KeyCache, AFixedDriveIsTakenOnlyWhenTheDriveCheckAllowsIt)
{
    put_store(store_folder(box.add_drive('D', DRIVE_FIXED)), {key_guid('D', 1)});
    yl_drivercom::drivercom_counters* counters = yl_drivercom::map_counters();
    ASSERT_NE(counters, nullptr);
    allow_drives(~(1u << 3));
    YL_key_cache cache;
    const uint32_t checks = yl_drivercom::read_counter(counters->drive_checks);

    announce(cache, "D:arrived");
    EXPECT_TRUE(available(cache).empty());
    EXPECT_FALSE(traces.has("Added volume: 'D:\\'"));
    EXPECT_EQ(yl_drivercom::read_counter(counters->drive_checks), checks + 1);

    allow_drives(1u << 3);
    announce(cache, "D:arrived");
    EXPECT_EQ(available(cache), guid_texts({key_guid('D', 1)}));
    EXPECT_TRUE(traces.has("Added volume: 'D:\\'"));
}

TEST_F(KeyCache, EligibilityOfAReportedDrive)
{
    box.add_drive('E', DRIVE_REMOVABLE);
    box.add_drive('D', DRIVE_FIXED);
    box.add_drive('N', DRIVE_REMOTE);
    JP_driver_com_i* driver = nullptr;
    ASSERT_EQ(JP_create_driver_com(&driver), S_OK);
    allow_drives((1u << 3) | (1u << 13));
    const struct {
        char16_t letter;
        bool with_driver;
        bool eligible;
    } cases[] = {
        {u'E', false, true},  {u'e', true, true},   {u'D', false, false}, {u'D', true, true},  {u'd', true, true},
        {u'N', true, false},  {u'F', true, false},  {u'@', true, false},  {u'[', true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.letter)) + (c.with_driver ? " with driver" : " without"));
        EXPECT_EQ(YL_key_cache::is_volume_eligible(c.letter, c.with_driver ? driver : nullptr), c.eligible);
    }
    driver->Release();
}

TEST_F(KeyCache, AReplacedStoreIsReadAgainAndAnUnchangedOneIsNot)
{
    const std::string folder = store_folder(box.add_drive('E', DRIVE_REMOVABLE));
    const std::string path = put_store(folder, {key_guid('E', 1)});
    set_write_time(path, 1000);
    YL_key_cache cache;
    EXPECT_EQ(available(cache), guid_texts({key_guid('E', 1)}));

    // New contents under the old time: the cache keeps what it read.
    put_store(folder, {key_guid('E', 2)});
    set_write_time(path, 1000);
    EXPECT_EQ(available(cache), guid_texts({key_guid('E', 1)}));

    // A newer file of the same name is read again.
    set_write_time(path, 2000);
    EXPECT_EQ(available(cache), guid_texts({key_guid('E', 2)}));

    // A store that no longer opens gives no keys and is tried again next time.
    wq::test::write_host_file(path, "not a key store");
    set_write_time(path, 3000);
    EXPECT_TRUE(available(cache).empty());
    put_store(folder, {key_guid('E', 3), key_guid('E', 4)});
    set_write_time(path, 3000);
    EXPECT_EQ(available(cache), guid_texts({key_guid('E', 3), key_guid('E', 4)}));

    // The store removed and another one put in its place.
    fs::remove(path);
    put_store(folder, {key_guid('E', 5)}, "{6D0F0C5E-0000-4000-8000-000000000002}.wks");
    EXPECT_EQ(available(cache), guid_texts({key_guid('E', 5)}));
    fs::remove(folder + "/{6D0F0C5E-0000-4000-8000-000000000002}.wks");
    EXPECT_TRUE(available(cache).empty());
}

// Once a store was read and found unchanged, the cache answers without
// looking at the drive again; whatever would change the answer of a look is
// still seen at the next call, with no message and no directory change.
TEST_F(KeyCache, ChangesBehindAnUnchangedStoreAreSeenOnTheNextCall)
{
    const struct {
        const char* what;
        std::function<void(const std::string& stick)> change;
        std::vector<GUID> keys;
    } cases[] = {
        {"nothing", [](const std::string&) {}, {key_guid('E', 1)}},
        {"another file on the drive",
         [](const std::string& stick) { wq::test::write_host_file(stick + "/notes.txt", "x"); },
         {key_guid('E', 1)}},
        {"the store replaced by a newer one",
         [this](const std::string& stick) {
             set_write_time(put_store(store_folder(stick), {key_guid('E', 2)}), 2000);
         },
         {key_guid('E', 2)}},
        {"a folder above the store renamed",
         [](const std::string& stick) { fs::rename(stick + "/Harlune", stick + "/Moved"); },
         {}},
        {"the stick pulled out of the drive table",
         [this](const std::string&) { box.remove_drive('E'); }, {}},
        {"the letter given to another stick",
         [this](const std::string&) {
             const std::string other = box.path("other-stick");
             set_write_time(put_store(store_folder(other), {key_guid('E', 3)}), 3000);
             box.add_drive('E', DRIVE_REMOVABLE, other);
         },
         {key_guid('E', 3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stick = box.add_drive('E', DRIVE_REMOVABLE, box.path(std::string("stick-") + c.what));
        set_write_time(put_store(store_folder(stick), {key_guid('E', 1)}), 1000);
        {
            YL_key_cache cache;
            // Read, then found unchanged, then answered from what is known.
            for (int call = 0; call < 3; ++call) ASSERT_EQ(available(cache), guid_texts({key_guid('E', 1)}));
            c.change(stick);
            EXPECT_EQ(available(cache), guid_texts(c.keys));
            EXPECT_EQ(available(cache), guid_texts(c.keys));
        }
        box.remove_drive('E');
    }
}

TEST_F(KeyCache, AKeyStoreFolderMadeOnADriveWithoutOneIsNoticed)
{
    const std::string stick = box.add_drive('E', DRIVE_REMOVABLE);
    YL_key_cache cache;
    EXPECT_TRUE(traces.has("Adding directory change notification for folder: 'E:\\'\n"));
    const size_t resets_before = count_requests("reset_access_denied_cache");

    // The folder tree is made aside and moved onto the drive in one step, as
    // one directory change.
    const std::string aside = box.path("aside/Harlune");
    put_store(aside + "/Velloria/Key Stores", {key_guid('E', 7)});
    settle(cache, [&] { fs::rename(aside, stick + "/Harlune"); });
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Directory change signalled. Updating appropriate entries.\n"));
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Reinitialized volume: 'E:\\'\n"));
    EXPECT_TRUE(traces.has("Adding directory change notification for folder: 'E:\\Harlune\\Velloria\\Key Stores'\n"));
    EXPECT_EQ(available(cache), guid_texts({key_guid('E', 7)}));
    // A directory change alone does not call the core service.
    EXPECT_EQ(count_requests("reset_access_denied_cache"), resets_before);
}

TEST_F(KeyCache, AProfileOnAShareStaysTheShareAfterADirectoryChange)
{
    const std::string share = box.add_share("server", "profiles");
    fs::create_directories(share + "/Users/user/AppData/Roaming");
    box.set_string(wq::platform::registry::root_key::current_user, wq::platform::shell_folders_key, u"AppData",
                   u"\\\\server\\profiles\\Users\\user\\AppData\\Roaming");
    YL_key_cache cache;
    EXPECT_TRUE(traces.has("Adding initial volume: '\\\\server\\profiles'\n"));
    EXPECT_TRUE(available(cache).empty());

    // The key-store folder appears below the roaming folder on the share,
    // which the cache watches in place of C:.
    const std::string aside = box.path("aside/Harlune");
    put_store(aside + "/Velloria/Key Stores", {key_guid('S', 1)});
    settle(cache, [&] { fs::rename(aside, share + "/Users/user/AppData/Roaming/Harlune"); });
    EXPECT_TRUE(traces.has("Reinitialized volume: '\\\\server\\profiles'\n"));
    EXPECT_EQ(available(cache), guid_texts({key_guid('S', 1)}));
}

TEST_F(KeyCache, AStoreFileAddedToAWatchedFolderAppearsOnTheNextCall)
{
    const std::string stick = box.add_drive('E', DRIVE_REMOVABLE);
    fs::create_directories(store_folder(stick));
    YL_key_cache cache;
    EXPECT_TRUE(available(cache).empty());
    const std::string path = put_store(store_folder(stick), {key_guid('E', 8)});
    set_write_time(path, 1000);
    EXPECT_EQ(available(cache), guid_texts({key_guid('E', 8)}));

    // The store found is read once: new contents under the time it had when
    // found are not read again.
    put_store(store_folder(stick), {key_guid('E', 9)});
    set_write_time(path, 1000);
    EXPECT_EQ(available(cache), guid_texts({key_guid('E', 8)}));
    set_write_time(path, 2000);
    EXPECT_EQ(available(cache), guid_texts({key_guid('E', 9)}));
}

TEST_F(KeyCache, KeysThatTwoDrivesHoldAppearTwice)
{
    put_store(store_folder(box.add_drive('E', DRIVE_REMOVABLE)), {key_guid('X', 1)});
    put_store(store_folder(box.add_drive('F', DRIVE_REMOVABLE)), {key_guid('X', 1)});
    YL_key_cache cache;
    EXPECT_EQ(available(cache), guid_texts({key_guid('X', 1), key_guid('X', 1)}));
}

TEST_F(KeyCache, StoppingEndsTheThreadAndLeavesNothingOpen)
{
    put_store(store_folder(box.add_drive('E', DRIVE_REMOVABLE)), {key_guid('E', 1)});
    yl_drivercom::drivercom_counters* counters = yl_drivercom::map_counters();
    ASSERT_NE(counters, nullptr);
    // A first cache lets a sanitizer start its own helper thread, which stays.
    { YL_key_cache warm_up; }
    traces.clear();
    const uint32_t begins = yl_drivercom::read_counter(counters->begins);
    const uint32_t ends = yl_drivercom::read_counter(counters->ends);
    auto threads = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    };
    const auto threads_before = threads();
    {
        YL_key_cache cache;
        EXPECT_TRUE(named_objects_remain());
        announce(cache, "E:arrived");
        EXPECT_EQ(yl_drivercom::read_counter(counters->begins), begins + 1);
    }
    EXPECT_FALSE(named_objects_remain());
    // The cache thread has ended, and with its last notification closed so
    // has the platform's notification watcher.
    EXPECT_EQ(threads(), threads_before);
    EXPECT_EQ(yl_drivercom::read_counter(counters->ends), ends + 1);
    const std::string all = traces.all();
    const size_t stop = all.find("YL_key_cache::cache_thread: Stop event signalled. Exiting loop.\n");
    const size_t exit = all.find("YL_key_cache::cache_thread: Exit!\n");
    ASSERT_NE(stop, std::string::npos);
    ASSERT_NE(exit, std::string::npos);
    EXPECT_LT(stop, exit);
    EXPECT_NE(all.find("YL_key_cache::cache_thread[0](Enter)\n"), std::string::npos);
    EXPECT_NE(all.find("YL_key_cache::~YL_key_cache[0]\n"), std::string::npos);
}

TEST_F(KeyCache, UnloadKeysAsksTheVaultToUnloadEveryAvailableKey)
{
    put_store(profile_store_folder(), {key_guid('C', 1)});
    put_store(store_folder(box.add_drive('E', DRIVE_REMOVABLE)), {key_guid('E', 1), key_guid('E', 2)});
    YL_key_cache cache;
    // Without the vault nothing can be unloaded.
    EXPECT_FALSE(cache.unload_keys());

    auto vault = wq::platform::child_process::start(YL_VAULT_PROGRAM, {});
    std::string line;
    ASSERT_TRUE(vault && vault->read_line(line) && line == "ready") << "yl-vault did not start";
    // The vault holds the three keys and one the cache does not know.
    {
        JP_vault_driver_com channel;
        for (const GUID& g : {key_guid('C', 1), key_guid('E', 1), key_guid('E', 2), key_guid('Z', 9)}) {
            const YL_encryption_key key = wq::test::make_key(g);
            ASSERT_EQ(channel.load_lkey(&key), JP_driver_result(0));
        }
    }
    traces.clear();
    EXPECT_TRUE(cache.unload_keys());
    for (const GUID& g : {key_guid('C', 1), key_guid('E', 1), key_guid('E', 2)})
        EXPECT_TRUE(traces.has("JP_vault_driver_com::unload_lkey: Unloading key with id " + guid_text(g) + "\n"))
            << guid_text(g);
    JP_vault_driver_com channel;
    EXPECT_EQ(channel.simple_command(), JP_driver_result(1));  // the vault counts the keys it still holds
    // Unloaded already: the vault refuses, and the cache says so.
    EXPECT_FALSE(cache.unload_keys());
}

// ---- a wait that fails ----

std::atomic<int> failures_left{0};

DWORD failing_wait(DWORD count, const HANDLE* handles)
{
    if (failures_left.fetch_sub(1) > 0) {
        wq::platform::set_last_error(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitForMultipleObjects(count, handles, 0, INFINITE);
}

class KeyCacheFailingWait : public key_cache_world {
 protected:
    ~KeyCacheFailingWait() override { YL_key_cache::set_wait_function(nullptr); }
};

TEST_F(KeyCacheFailingWait, BacksOffAndThenWaitsAgain)
{
    failures_left = 2;
    YL_key_cache::set_wait_function(&failing_wait);
    YL_key_cache cache;
    // Answered only once the thread waits for real again.
    std::string output;
    ASSERT_EQ(post({"query", "--timeout", "60000"}, &output), 0);
    EXPECT_EQ(output, "posted volume query: (empty map)\nvolume query done\n");
    const std::string all = traces.all();
    const size_t first = all.find("YL_key_cache::cache_thread: Waiting for events failed; trying again in 100 ms.\n");
    const size_t second = all.find("YL_key_cache::cache_thread: Waiting for events failed; trying again in 200 ms.\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(all.find("trying again in 400 ms"), std::string::npos);
}

TEST_F(KeyCacheFailingWait, StopsWhileBackingOff)
{
    failures_left = INT_MAX;
    YL_key_cache::set_wait_function(&failing_wait);
    {
        YL_key_cache cache;
    }
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Waiting for events failed; trying again in 100 ms.\n"));
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Stop event signalled. Exiting loop.\n"));
    EXPECT_TRUE(traces.has("YL_key_cache::cache_thread: Exit!\n"));
}

// ---- callers on other threads ----

TEST_F(KeyCache, CallersAndTheThreadShareTheEntries)
{
    const std::vector<GUID> profile_keys = {key_guid('C', 1)};
    put_store(profile_store_folder(), profile_keys);
    const std::string stick = box.add_drive('E', DRIVE_REMOVABLE);
    put_store(store_folder(stick), {key_guid('E', 1), key_guid('E', 2)});
    YL_key_cache cache;

    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            while (!done) {
                YL_encryption_keys keys;
                cache.get_available_keys(keys);
                // Either the stick is in or it is not; never half of it.
                if (keys.size() != 1 && keys.size() != 3) ++odd;
            }
        });
    for (int round = 0; round < 5; ++round) {
        announce(cache, "E:gone");  // the drive is still there: rebuilt as it is
        box.remove_drive('E');
        announce(cache, "E:gone");
        box.add_drive('E', DRIVE_REMOVABLE, stick);
        announce(cache, "E:arrived");
    }
    done = true;
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(available(cache).size(), 3u);
}

}  // namespace
}  // namespace keycache_test
