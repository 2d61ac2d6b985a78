// The key cache: for every drive letter what is known of the key store on
// that drive, the public keys read from it, and the watcher thread that keeps
// this current from the drive-map messages of the product's other components
// and from directory changes in the key-store folders.
//
// Locking: one lock, the cache's own, guards the 26 entries. The watcher
// thread holds it while it handles one message or notification and never
// while it waits; get_available_keys holds it for the whole refresh, opening
// and reading key-store files included. No other lock is taken under it
// except those of the calls it makes (key stores, the management object).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "foundation/wq_path.h"
#include "foundation/wq_sync.h"
#include "keystore/password_key_store.h"
#include "keystore/key_records.h"
#include "platform/file_watch.h"
#include "platform/sync.h"
#include "platform/types.h"

struct JP_driver_com_i;
class YL_core_com;

// What the cache knows of one drive. The cache never changes an entry field
// by field: it assigns a freshly built entry (for_root) or a default one;
// only refresh_keys, on the entry itself, moves it between dirty and clean.
class YL_key_cache_entry {
 public:
    // Inactive: empty paths, no keys, time 0.
    YL_key_cache_entry();
    YL_key_cache_entry(const YL_key_cache_entry&) = default;
    YL_key_cache_entry& operator=(const YL_key_cache_entry&) = default;
    virtual ~YL_key_cache_entry();

    // The entry for a drive root: active and dirty when the drive holds a
    // key store, active and clean when it has (or may get) a key-store folder
    // but no store, inactive when the root does not exist. An empty root
    // gives an inactive entry.
    static YL_key_cache_entry for_root(const WQ_path& root);

    // True when keys holds the store's public keys as they are now: a clean
    // entry whose store file kept its last-write time answers at once; a new
    // or changed file is read again (no password is ever asked for). A store
    // that cannot be opened leaves the entry dirty, to be tried next time.
    bool refresh_keys();

    bool active = false;
    bool dirty = false;
    WQ_path root;
    WQ_path store_path;
    WQ_path watch_folder;
    YL_encryption_keys keys;
    uint64_t store_time = 0;

 private:
    friend class YL_key_cache;

    // refresh_keys once the file watches have taken in the changes so far;
    // looked is false when the entry answered from what it knew (inactive,
    // or clean with its store unchanged), its keys untouched.
    bool refresh_caught_up(bool& looked);

    // Placed before the store file was last found with store_time: while it
    // reports no change, looking again would find the same, and a clean
    // entry answers without touching the file system.
    std::shared_ptr<const wq::platform::file_watch> unchanged_since_;
};

class YL_key_cache : public YL_exempter {
 public:
    static constexpr DWORD entry_count = 26;

    // Starts the watcher thread and returns once it has taken in the initial
    // drives and watches them.
    YL_key_cache();
    // Stops the thread and waits for it.
    virtual ~YL_key_cache();
    YL_key_cache(const YL_key_cache&) = delete;
    YL_key_cache& operator=(const YL_key_cache&) = delete;

    // Unloads every available key from the vault driver (unload_lkey with its
    // GUID) through a channel made for the call. True when every unload
    // succeeded (an empty list included).
    virtual bool unload_keys();

    // The public keys of drives C: to Z:, in letter order, refreshed where a
    // store changed. keys is emptied first; a key that two drives hold
    // appears twice.
    void get_available_keys(YL_encryption_keys& keys);

    // Whether the drive reported in a message may hold key stores: a
    // removable drive always; a network location never; any other drive when
    // the driver communication object's drive check says so (never without
    // the object).
    static bool is_volume_eligible(char16_t letter, JP_driver_com_i* driver);

    // The event the thread sets each time it is about to wait, with fresh
    // change notifications in place. Tests reset it before they cause a
    // change and wait on it to know that the change was handled.
    WQ_event& ready_event() { return ready_; }

    // The wait of the watcher thread (WaitForMultipleObjects over its
    // handles, any one, no time-out); tests put in one that fails.
    using wait_function = DWORD (*)(DWORD count, const HANDLE* handles);
    static void set_wait_function(wait_function wait);

 private:
    class lock_holder;

    static int thread_procedure(YL_key_cache* cache);
    void cache_thread();
    // The loop of waits and passes, until the stop event.
    void watch(YL_core_com& core);
    void take_initial_volumes();
    // Handles one drive-map message; true when it was read.
    void handle_volume_message(WQ_message_event& message, bool query);
    void handle_directory_change(DWORD drive_index);
    // After a failed wait: waits on the stop event alone for the back-off
    // time; true when the thread is to leave (stopped, or the stop event
    // itself cannot be waited on).
    bool back_off(DWORD& delay_ms);

    WQ_mutex lock_;
    YL_key_cache_entry entries_[entry_count];  // guarded by lock_
    // The list get_available_keys gave last, and each entry's answer then.
    YL_encryption_keys available_;               // guarded by lock_
    bool available_answers_[entry_count] = {};   // guarded by lock_
    bool available_known_ = false;               // guarded by lock_
    std::thread thread_;
    WQ_event stop_;
    WQ_event stopped_;
    WQ_message_event volume_change_message_;
    WQ_message_event volume_query_message_;
    WQ_event volume_query_done_;
    WQ_event ready_;
    JP_driver_com_i* driver_ = nullptr;  // the thread's only

    static std::atomic<wait_function> wait_;
};
