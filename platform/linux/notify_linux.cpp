// Linux side of platform/notify.h: one inotify instance and one watcher
// thread per process; each notification is a futex word the watcher bumps.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/linux/host_path.h"
#include "platform/linux/kernel_object.h"
#include "platform/notify.h"

namespace wq::platform {

namespace {

using detail::kernel_object;
using detail::take_result;

// Turns files and folders appearing, vanishing or being renamed directly inside a folder into a
// waitable handle. Opening a handle registers its object with the hub, which puts an inotify watch
// on the folder and starts the watcher thread when the first object arrives. The thread reads
// events and raises the futex word of each object whose filter matches, and waits sleep on that
// word until it leaves zero. Re-arming lowers the word again. Destroying an object takes it out of
// the hub, and the last one to go stops the thread, so that must never happen with the state lock
// held.
constexpr uint32_t name_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// Events about the watched folder itself; dispatch passes them on whatever the filter says,
// because after them the watch may be worth nothing.
constexpr uint32_t self_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

class notification_object;

// The process's watches. Lock order: lifecycle before state; the watcher
// thread takes only state.
class notification_hub {
 public:
    // Keeps the bare pointer without owning it, so the object must be removed before it dies. The
    // descriptor is needed only during the call.
    DWORD add(notification_object* notification, int folder_fd);
    // Once this returns the watcher cannot reach the object any more, since it follows member
    // pointers only under state_.
    void remove(notification_object* notification);

 private:
    // inotify answers the same descriptor when one folder is watched twice through one instance,
    // so two handles on a folder are two members of one watch.
    struct watch {
        std::vector<notification_object*> members;
    };

    void run(int inotify_fd, int stop_fd);
    // The caller holds state_.
    void dispatch(const inotify_event& event);
    // The caller holds lifecycle_. Failure shows as inotify_fd_ left at -1, with the reason in the
    // last error.
    void start_locked();
    // The caller holds lifecycle_ but not state_, which the thread being joined may still be
    // waiting for.
    void stop_locked();

    // Held through the whole of add and remove, even while joining; the watcher never takes it, so
    // the join cannot deadlock.
    std::mutex lifecycle_;
    std::mutex state_;
    int inotify_fd_ = -1;   // guarded by lifecycle_; read by the watcher as its argument
    int stop_fd_ = -1;      // guarded by lifecycle_
    std::thread watcher_;   // guarded by lifecycle_
    // Counts registered notifications, not watches: two on one folder make 2. The thread and both
    // descriptors exist while it is above zero.
    size_t open_ = 0;       // guarded by lifecycle_
    std::map<int, watch> watches_;   // guarded by state_
};

notification_hub& hub()
{
    static notification_hub* instance = new notification_hub;   // outlives handles closed by static destructors
    return *instance;
}

class notification_object final : public kernel_object {
 public:
    // The filter is fixed for the object's life, so the watcher reads it without a lock of its
    // own.
    explicit notification_object(DWORD filter) : filter_(filter) {}
    ~notification_object() override
    {
        // An object whose add failed was never counted, and removing it would take open_ down for
        // someone else.
        if (registered) hub().remove(this);
    }

    // Taking does not clear the word, so one change satisfies any number of waits until rearm is
    // called.
    take_result try_take(bool) override
    {
        if (detail::word_ref(&signal_).load(std::memory_order_acquire) == 0) return take_result::busy;
        detail::annotate_acquire(&signal_);
        return take_result::taken;
    }

    // The futex sleeps only while the word still equals the expected 0, so a signal that comes
    // between try_take and the sleep is not lost.
    void arm(detail::wait_entry& entry) override
    {
        entry.word = &signal_;
        entry.expected = 0;
    }

    take_result take_armed(detail::wait_entry&) override { return try_take(false); }

    // arm changes nothing outside the entry, so there is nothing to undo.
    void disarm(detail::wait_entry&) override {}

    // The word is 0 while armed, 1 once signalled, and 2 when a further
    // change came while it was signalled: re-arming then leaves it signalled,
    // as the system records changes between a wait and the re-arming.
    void signal()
    {
        detail::annotate_release(&signal_);
        auto word = detail::word_ref(&signal_);
        uint32_t value = word.load(std::memory_order_relaxed);
        // Steps 0 to 1 and 1 to 2 and leaves 2 alone. A failed exchange reloads value; a
        // successful one leaves in it the word as it was before the step.
        while (value != 2 && !word.compare_exchange_weak(value, value == 0 ? 1 : 2, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
        }
        // Waiters sleep only on 0, so just the call that moved the word from 0 to 1 has anyone to
        // wake, and it wakes them all.
        if (value == 0) detail::futex_wake(&signal_, INT_MAX);
    }

    void rearm()
    {
        auto word = detail::word_ref(&signal_);
        uint32_t value = word.load(std::memory_order_acquire);
        // Takes one step down: from 2 the word becomes 1 and the next wait returns at once; from 1
        // it becomes 0 and waits sleep again; 0 stays.
        while (value != 0 && !word.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel)) {
        }
    }

    DWORD filter() const { return filter_; }

    // -1 before add, after remove and once the kernel has dropped the watch.
    int watch_descriptor = -1;   // guarded by the hub's state lock
    // Set once add has succeeded and read by the destructor; it stays true when the kernel drops
    // the watch, because the object still counts in open_.
    bool registered = false;

 private:
    // A futex word must be 32 bits wide and aligned to four bytes.
    alignas(4) uint32_t signal_ = 0;
    DWORD filter_;
};

void close_fd(int fd)
{
    if (fd >= 0) ::close(fd);
}

DWORD notification_hub::add(notification_object* notification, int folder_fd)
{
    // Held to the end, so that finding open_ at zero, starting the thread and counting the new
    // notification are one step for other callers.
    std::lock_guard<std::mutex> life(lifecycle_);
    if (open_ == 0) {
        start_locked();
        if (inotify_fd_ < 0) return get_last_error();
    }
    // The folder is already open below its drive; the watch goes on that very folder.
    std::string self = "/proc/self/fd/" + std::to_string(folder_fd);
    // Adding a folder that is already watched replaces its mask; every watch here uses the same
    // mask, so the earlier members lose nothing.
    int wd = ::inotify_add_watch(inotify_fd_, self.c_str(), name_events | self_events | IN_ONLYDIR);
    if (wd < 0) {
        // ENOSPC here means the limit on watches is reached, not that a disk is full. The code is
        // taken before stop_locked can overwrite errno.
        DWORD code = errno == ENOSPC ? ERROR_TOO_MANY_OPEN_FILES : error_from_errno(errno);
        // The thread was started for this call alone and has no other notification to serve.
        if (open_ == 0) stop_locked();
        return code;
    }
    {
        // An event of a new watch that is read before this insertion finds no entry and is
        // dropped; the caller has no handle yet at that point.
        std::lock_guard<std::mutex> state(state_);
        watches_[wd].members.push_back(notification);
        notification->watch_descriptor = wd;
    }
    notification->registered = true;
    ++open_;
    return ERROR_SUCCESS;
}

void notification_hub::remove(notification_object* notification)
{
    std::lock_guard<std::mutex> life(lifecycle_);
    {
        std::lock_guard<std::mutex> state(state_);
        int wd = notification->watch_descriptor;
        auto found = watches_.find(wd);
        // After the kernel dropped the watch the descriptor is -1 and just the count below is left
        // to settle.
        if (wd >= 0 && found != watches_.end()) {
            auto& members = found->second.members;
            for (auto it = members.begin(); it != members.end(); ++it)
                if (*it == notification) {
                    members.erase(it);
                    break;
                }
            // The watch goes with its last member. The IN_IGNORED event this causes then finds no
            // entry in dispatch and does nothing.
            if (members.empty()) {
                ::inotify_rm_watch(inotify_fd_, wd);
                watches_.erase(found);
            }
        }
        notification->watch_descriptor = -1;
    }
    // Comes after the state lock is released: stop_locked joins the watcher, which may be waiting
    // for that lock.
    if (--open_ == 0) stop_locked();
}

void notification_hub::start_locked()
{
    // Non-blocking, because run reads until EAGAIN; a blocking read would hang there and miss the
    // stop signal.
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) {
        set_last_error(errno == EMFILE ? ERROR_TOO_MANY_OPEN_FILES : error_from_errno(errno));
        return;
    }
    // Gives poll something to wake on when the thread is to end.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        set_last_error_from_errno(errno);
        close_fd(inotify_fd_);
        inotify_fd_ = -1;
        return;
    }
    // std::thread throws when no thread can be started. Both descriptors are undone, so the hub
    // looks unstarted and the next add tries again.
    try {
        watcher_ = std::thread(&notification_hub::run, this, inotify_fd_, stop_fd_);
    } catch (...) {
        close_fd(stop_fd_);
        close_fd(inotify_fd_);
        stop_fd_ = inotify_fd_ = -1;
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    }
}

void notification_hub::stop_locked()
{
    if (stop_fd_ >= 0) {
        // An eventfd takes writes of exactly eight bytes.
        uint64_t one = 1;
        while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // Joined before the descriptors are closed, so the thread never polls a number that has been
    // closed or given to another file.
    if (watcher_.joinable()) watcher_.join();
    close_fd(stop_fd_);
    close_fd(inotify_fd_);
    stop_fd_ = inotify_fd_ = -1;
    std::lock_guard<std::mutex> state(state_);
    // Watch descriptors belong to the instance just closed and mean nothing to the next one.
    watches_.clear();
}

void notification_hub::run(int inotify_fd, int stop_fd)
{
    // Has room for at least one event with the longest file name, below which read would fail, and
    // for a batch of shorter ones.
    alignas(inotify_event) unsigned char buffer[4096 + sizeof(inotify_event) + NAME_MAX + 1];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A stop comes when no notification is registered, so the thread leaves without
        // signalling.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        for (;;) {
            ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                break;   // EAGAIN: drained
            }
            size_t length = static_cast<size_t>(got);
            size_t at = 0;
            // Taken for each batch and released before the next read, so add and remove get their
            // turn during a flood of events.
            std::lock_guard<std::mutex> state(state_);
            // Every event is checked to lie whole inside what was read.
            while (length - at >= sizeof(inotify_event)) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                // The loop condition has shown that a whole header is left, so the subtraction
                // cannot wrap.
                if (event.len > length - at - sizeof(inotify_event)) break;
                dispatch(event);
                // The name follows the header and is skipped unread: a 16-byte header with len 16
                // moves on by 32.
                at += sizeof(inotify_event) + event.len;
            }
        }
    }
    // The watcher cannot go on: rather than let waits sleep forever, tell
    // every notification that something may have changed.
    std::lock_guard<std::mutex> state(state_);
    for (auto& entry : watches_)
        for (notification_object* n : entry.second.members) n->signal();
}

void notification_hub::dispatch(const inotify_event& event)
{
    // The queue overflowed and events were lost, with no telling for which folder, so every
    // notification is signalled.
    if (event.mask & IN_Q_OVERFLOW) {
        for (auto& entry : watches_)
            for (notification_object* n : entry.second.members) n->signal();
        return;
    }
    auto found = watches_.find(event.wd);
    // A late event of a watch that remove has already taken out.
    if (found == watches_.end()) return;
    auto& members = found->second.members;
    if (event.mask & (IN_IGNORED | self_events)) {
        for (notification_object* n : members) n->signal();
        if (event.mask & IN_IGNORED) {
            // The kernel dropped the watch (the folder went away).
            for (notification_object* n : members) n->watch_descriptor = -1;
            watches_.erase(found);
        }
        return;
    }
    if (!(event.mask & name_events)) return;
    // Making a subfolder carries IN_ISDIR and so reaches only handles that asked for folder names.
    // A rename inside the folder arrives as two events and can take the word straight to 2.
    DWORD wanted = (event.mask & IN_ISDIR) ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
    for (notification_object* n : members)
        if (n->filter() & wanted) n->signal();
}

}  // namespace

HANDLE find_first_change_notification(std::u16string_view folder, bool watch_subtree, DWORD filter)
{
    // Accepts one or both of the two name filters; zero or any other bit is refused.
    if (filter == 0 || (filter & ~(FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) != 0) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // An inotify watch covers one folder and not the folders below it.
    if (watch_subtree) {
        set_last_error(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    resolved_path path;
    if (!resolve(folder, max_path, path)) return INVALID_HANDLE_VALUE;
    int fd = open_resolved(path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        set_last_error(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : open_error(path, errno));
        return INVALID_HANDLE_VALUE;
    }
    auto notification = std::make_shared<notification_object>(filter);
    // On success the hub holds a bare pointer to the object, whose destructor is what takes it
    // back.
    DWORD added = hub().add(notification.get(), fd);
    close_fd(fd);
    if (added != ERROR_SUCCESS) {
        set_last_error(added);
        return INVALID_HANDLE_VALUE;
    }
    // If no handle can be made, the last reference goes and the destructor unregisters the
    // notification again.
    HANDLE handle = detail::insert_handle(std::move(notification));
    if (!handle) return INVALID_HANDLE_VALUE;
    set_last_error(ERROR_SUCCESS);
    return handle;
}

bool find_next_change_notification(HANDLE handle)
{
    std::shared_ptr<kernel_object> object = detail::lookup_handle(handle);
    // The cast gives null both for an unknown handle and for a handle of another kind, so one test
    // covers both.
    auto* notification = dynamic_cast<notification_object*>(object.get());
    if (!notification) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    notification->rearm();
    return true;
}

bool find_close_change_notification(HANDLE handle)
{
    std::shared_ptr<kernel_object> object = detail::lookup_handle(handle);
    if (!dynamic_cast<notification_object*>(object.get())) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    // Drops this reference first, so that it does not keep the object registered beyond
    // close_handle.
    object.reset();
    return close_handle(handle);
}

}  // namespace wq::platform
