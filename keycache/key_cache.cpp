// The key cache, its entries and the watcher thread.
#include "keycache/key_cache.h"

#include <algorithm>
#include <vector>

#include "core_client/yl_core_com.h"
#include "foundation/trace.h"
#include "keycache/store_access.h"
#include "keycache/volume_messages.h"
#include "platform/com.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/notify.h"
#include "vault/driver_com.h"
#include "vault/vault_driver_com.h"

namespace {

constexpr const char16_t* thread_name = u"YL_key_cache::cache_thread";

// Drives A: and B: are never looked at.
constexpr DWORD first_drive = 2;

// Wait positions of the stop event and the two messages; notifications follow.
constexpr DWORD stop_position = 0;
constexpr DWORD change_position = 1;
constexpr DWORD query_position = 2;
constexpr DWORD first_notification_position = 3;

// Pacing of a wait that keeps failing: the first retry after 100 ms, then
// twice as long each time, at most 10 s apart.
constexpr DWORD first_back_off_ms = 100;
constexpr DWORD longest_back_off_ms = 10000;

DWORD wait_for_any(DWORD count, const HANDLE* handles) { return WaitForMultipleObjects(count, handles, 0, INFINITE); }

// "X:\" for a drive index.
WQ_path drive_root(DWORD index)
{
    const char16_t text[] = {static_cast<char16_t>(u'A' + index), u':', u'\\', 0};
    return WQ_path(text);
}

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// The last-write time of a file by a directory search for its name.
bool last_write_time(const WQ_path& file, uint64_t& time)
{
    wq::platform::find_data found;
    if (!wq::platform::find_first_file(file.view(), found)) return false;
    time = found.last_write_time;
    return true;
}

// The key-store folder when it exists, otherwise its nearest existing ancestor.
WQ_path folder_to_watch(const WQ_path& folder) { return folder.exists() ? folder : folder.existing_parent(); }

}  // namespace

// ---- entries ----

YL_key_cache_entry::YL_key_cache_entry() = default;

YL_key_cache_entry::~YL_key_cache_entry() = default;

YL_key_cache_entry YL_key_cache_entry::for_root(const WQ_path& root)
{
    YL_key_cache_entry entry;
    entry.root = root;
    if (!root.exists()) return entry;
    WQ_path found;
    if (YL_cache_keystore_path(root, found)) {
        entry.active = true;
        entry.dirty = true;
        entry.store_path = found;
        entry.watch_folder = found.parent();
        last_write_time(found, entry.store_time);  // left 0 when the search fails
        return entry;
    }
    WQ_path folder;
    if (YL_cache_keystore_folder(root, folder)) {
        entry.active = true;
        entry.watch_folder = folder_to_watch(folder);
    }
    return entry;
}

bool YL_key_cache_entry::refresh_keys()
{
    wq::platform::file_watch::catch_up();
    bool looked = false;
    return refresh_caught_up(looked);
}

bool YL_key_cache_entry::refresh_caught_up(bool& looked)
{
    looked = false;
    if (!active) return false;
    if (!dirty && unchanged_since_ && unchanged_since_->unchanged()) return true;
    looked = true;
    if (!dirty) {
        unchanged_since_.reset();
        uint64_t time = 0;
        if (store_path.has_text()) {
            // Placed before the look, so that whatever changes after it is seen.
            auto watch = std::make_shared<const wq::platform::file_watch>(store_path.view());
            if (store_path.exists() && last_write_time(store_path, time)) {
                if (time == store_time) {
                    if (watch->placed()) unchanged_since_ = std::move(watch);
                    return true;
                }
                store_time = time;
            }
        }
        dirty = true;
    }
    if (!store_path.exists()) {
        WQ_path found, folder;
        if (YL_cache_keystore_path(root, found)) {
            store_path = found;
            watch_folder = found.parent();
            // Taken before the file is read, as when an entry is built: the
            // next call then reads it again only when it changed.
            store_time = 0;
            last_write_time(found, store_time);
        } else if (YL_cache_keystore_folder(root, folder)) {
            store_path = WQ_path(u"");
            watch_folder = folder_to_watch(folder);
        }
    }
    if (store_path.exists()) {
        keys.clear();
        if (YL_cache_read_public_keys(store_path, keys)) dirty = false;
    }
    return !dirty;
}

// ---- the cache ----

std::atomic<YL_key_cache::wait_function> YL_key_cache::wait_{&wait_for_any};

void YL_key_cache::set_wait_function(wait_function wait) { wait_.store(wait ? wait : &wait_for_any); }

// Holds the cache's lock for a scope (no time-out).
class YL_key_cache::lock_holder {
 public:
    explicit lock_holder(WQ_mutex& lock) : lock_(lock) { lock_.lock(INFINITE, nullptr); }
    ~lock_holder() { lock_.unlock(); }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

 private:
    WQ_mutex& lock_;
};

YL_key_cache::YL_key_cache()
    : lock_(nullptr, false, false),
      stop_(nullptr, false, true),
      stopped_(nullptr, false, true),
      volume_change_message_(YL_volume_change_message_name, YL_drive_map_size, false, true),
      volume_query_message_(YL_volume_query_message_name, YL_drive_map_size, false, true),
      volume_query_done_(YL_volume_query_done_event_name, false, false),
      ready_(nullptr, false, true)
{
    trace_function(u"YL_key_cache::YL_key_cache", 0);
    ready_.reset();
    // Without a thread nobody would set the ready event: the cache then
    // answers from its (empty) entries and watches nothing.
    try {
        thread_ = std::thread(&YL_key_cache::thread_procedure, this);
    } catch (const std::system_error&) {
        trace(u"YL_key_cache::YL_key_cache", u"Unable to start the key cache thread!\n");
        return;
    }
    ready_.wait(INFINITE);
}

YL_key_cache::~YL_key_cache()
{
    trace_function(u"YL_key_cache::~YL_key_cache", 0);
    stop_.set();
    if (thread_.joinable()) {
        stopped_.wait(INFINITE);
        thread_.join();
    }
    lock_holder hold(lock_);
    for (YL_key_cache_entry& entry : entries_) entry = YL_key_cache_entry();
    available_.clear();
}

void YL_key_cache::get_available_keys(YL_encryption_keys& keys)
{
    trace_function(u"YL_key_cache::get_available_keys", 0);
    lock_holder hold(lock_);
    wq::platform::file_watch::catch_up();
    bool answers[entry_count] = {};
    bool same = available_known_;
    for (DWORD i = first_drive; i < entry_count; ++i) {
        bool looked = false;
        answers[i] = entries_[i].refresh_caught_up(looked);
        if (looked || answers[i] != available_answers_[i]) same = false;
    }
    // Entries that neither looked at their store nor changed their answer
    // hold the keys they gave last time, so the list is the last one.
    if (!same) {
        available_.clear();
        for (DWORD i = first_drive; i < entry_count; ++i) {
            available_answers_[i] = answers[i];
            if (answers[i])
                for (const YL_encryption_key& key : entries_[i].keys) available_.add(key);
        }
        available_known_ = true;
    }
    keys = available_;
}

bool YL_key_cache::unload_keys()
{
    YL_encryption_keys keys;
    get_available_keys(keys);
    JP_vault_driver_com channel;
    bool all = true;
    for (const YL_encryption_key& key : keys) {
        const GUID* guid = key.guid();
        if (!guid || FAILED(channel.unload_lkey(guid))) all = false;
    }
    return all;
}

bool YL_key_cache::is_volume_eligible(char16_t letter, JP_driver_com_i* driver)
{
    letter = upper(letter);
    if (letter < u'A' || letter > u'Z') return false;
    WQ_path root = drive_root(static_cast<DWORD>(letter - u'A'));
    if (wq::platform::get_drive_type(root.view()) == wq::platform::DRIVE_REMOVABLE) return true;
    if (root.is_network()) return false;
    return JP_drive_may_hold_key_stores(driver, static_cast<DWORD>(letter - u'A'));
}

int YL_key_cache::thread_procedure(YL_key_cache* cache)
{
    cache->cache_thread();
    return 0;
}

void YL_key_cache::take_initial_volumes()
{
    WQ_paths drives;
    if (!YL_cache_keystore_drives(drives)) return;
    lock_holder hold(lock_);
    for (const WQ_path& drive : drives) {
        trace(thread_name, u"Adding initial volume: '%s'\n", drive.get_text());
        if (!drive.has_text()) continue;
        // A profile on a network share (a root beginning with a backslash)
        // takes the place of C:.
        const char16_t first = drive.get_text()[0];
        int index = first == u'\\' ? 2 : static_cast<int>(upper(first)) - u'A';
        if (index >= 0 && index < static_cast<int>(entry_count)) entries_[index] = YL_key_cache_entry::for_root(drive);
    }
}

void YL_key_cache::handle_volume_message(WQ_message_event& message, bool query)
{
    uint8_t map[YL_drive_map_size] = {};
    const uint8_t cleared[YL_drive_map_size] = {};
    if (!message.take(map, cleared, sizeof map, 0, YL_drive_map_size)) {
        // A message that cannot be read must not stay signalled and wake
        // the thread again at once.
        message.reset();
        return;
    }
    const uint8_t arrived = YL_drive_map_value(query, true);
    const uint8_t gone = YL_drive_map_value(query, false);
    lock_holder hold(lock_);
    for (DWORD i = first_drive; i < entry_count; ++i) {
        const bool arrival = map[i] == arrived && is_volume_eligible(static_cast<char16_t>(u'A' + i), driver_);
        const bool departure = map[i] == gone && entries_[i].active;
        if (!arrival && !departure) continue;
        WQ_path root = drive_root(i);
        trace(thread_name, u"%s volume: '%s'\n", arrival ? u"Added" : u"Removed", root.get_text());
        // A change message rebuilds a departed drive from its root (which is
        // then gone); a query message empties its entry.
        entries_[i] = YL_key_cache_entry::for_root(arrival || !query ? root : WQ_path(u""));
    }
}

void YL_key_cache::handle_directory_change(DWORD drive_index)
{
    trace(thread_name, u"Directory change signalled. Updating appropriate entries.\n");
    lock_holder hold(lock_);
    YL_key_cache_entry& entry = entries_[drive_index];
    if (entry.store_path.exists()) return;
    // Rebuilt from the entry's own root, so a profile on a network share in
    // place of C: stays that share.
    WQ_path root = entry.root.has_text() ? entry.root : drive_root(drive_index);
    trace(thread_name, u"Reinitialized volume: '%s'\n", root.get_text());
    entry = YL_key_cache_entry::for_root(root);
}

bool YL_key_cache::back_off(DWORD& delay_ms)
{
    trace_last_error(thread_name);
    trace(thread_name, u"Waiting for events failed; trying again in %u ms.\n", static_cast<unsigned>(delay_ms));
    DWORD waited = WaitForSingleObject(stop_.get_handle(), delay_ms);
    delay_ms = std::min(delay_ms * 2, longest_back_off_ms);
    if (waited == WAIT_TIMEOUT) return false;
    if (waited == WAIT_OBJECT_0) {
        trace(thread_name, u"Stop event signalled. Exiting loop.\n");
    } else {
        trace_last_error(thread_name);
        trace(thread_name, u"The stop event cannot be waited on. Exiting loop.\n");
    }
    return true;
}

void YL_key_cache::cache_thread()
{
    // The activity calls and the driver communication object need COM on
    // this thread before anything else.
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    trace_function(thread_name, 0, u"%s", u"Enter");
    activity_begin();
    take_initial_volumes();
    JP_create_driver_com(&driver_);
    {
        YL_core_com core(YL_core_com::user_mode);
        watch(core);
    }
    if (driver_) {
        driver_->Release();
        driver_ = nullptr;
    }
    stopped_.set();
    activity_end();
    trace(thread_name, u"Exit!\n");
    if (com) CoUninitialize();
}

void YL_key_cache::watch(YL_core_com& core)
{
    std::vector<HANDLE> handles = {stop_.get_handle(), volume_change_message_.get_handle(),
                                   volume_query_message_.get_handle()};
    std::vector<DWORD> watched_drives;
    auto release_notifications = [&] {
        for (size_t i = first_notification_position; i < handles.size(); ++i) FindCloseChangeNotification(handles[i]);
        handles.resize(first_notification_position);
        watched_drives.clear();
    };
    DWORD back_off_ms = first_back_off_ms;

    for (;;) {
        {
            lock_holder hold(lock_);
            for (DWORD i = first_drive; i < entry_count; ++i) {
                if (!entries_[i].active) continue;
                HANDLE notification =
                    FindFirstChangeNotificationW(entries_[i].watch_folder.get_text(), 0, FILE_NOTIFY_CHANGE_DIR_NAME);
                if (notification == INVALID_HANDLE_VALUE) continue;
                handles.push_back(notification);
                watched_drives.push_back(i);
                trace(thread_name, u"Adding directory change notification for folder: '%s'\n",
                      entries_[i].watch_folder.get_text());
            }
        }

        ready_.set();
        trace(thread_name, u"Waiting for multiple events...\n");
        const DWORD result = wait_.load()(static_cast<DWORD>(handles.size()), handles.data());
        const DWORD position = result - WAIT_OBJECT_0;
        bool update_provider = true;
        bool signal_done = false;

        if (position == stop_position) {
            trace(thread_name, u"Stop event signalled. Exiting loop.\n");
            break;
        } else if (position == change_position) {
            handle_volume_message(volume_change_message_, false);
        } else if (position == query_position) {
            handle_volume_message(volume_query_message_, true);
            signal_done = true;
        } else if (position >= first_notification_position && position < handles.size()) {
            handle_directory_change(watched_drives[position - first_notification_position]);
            update_provider = false;
        } else if (back_off(back_off_ms)) {
            // Looping at once would spin this thread and call the core
            // service without pause while the wait keeps failing.
            break;
        }
        if (position < handles.size()) back_off_ms = first_back_off_ms;

        if (handles.size() > first_notification_position) {
            trace(thread_name, u"Releasing change notifications...\n");
            release_notifications();
        }
        if (signal_done) {
            trace(thread_name, u"Signalling volume query done.\n");
            volume_query_done_.set();
        }
        if (update_provider) {
            core.reset_access_denied_cache(YL_local_provider_id);
            YL_encryption_keys* keys = nullptr;
            if (SUCCEEDED(core.get_keys(&keys))) delete keys;
        }
    }
    release_notifications();
}
