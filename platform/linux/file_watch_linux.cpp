// Linux side of platform/file_watch.h: one inotify instance per process,
// read without blocking by whoever calls catch_up (no thread of its own), and
// the process's mount table, which reports a mount or unmount as a priority
// event to poll.
//
// A watch is a set of interests, each an inotify watch descriptor and the
// name of an entry in that folder ("" for every entry and for the folder
// itself). For a file's folder every entry counts; for the folders above it
// only the next folder on the way, so the traffic of a busy /tmp costs a read
// but marks nothing.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_watch.h"
#include "platform/linux/host_path.h"
#include "platform/linux/sys_calls.h"
#include "platform/sandbox.h"

namespace wq::platform {

namespace detail {

struct file_watch_state {
    std::atomic<bool> changed{false};
    bool placed = false;
    std::vector<int> descriptors;  // guarded by the hub's lock
};

}  // namespace detail

namespace {

using detail::file_watch_state;

// What can change the way to a folder or whether it can be entered; a name
// event without a name (the folder's own) counts for every interest.
constexpr uint32_t way_events =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// In the file's own folder, contents and times too.
constexpr uint32_t folder_events = way_events | IN_MODIFY | IN_CLOSE_WRITE;
// On the file itself, which also hears of writes made through another of its
// hard links.
constexpr uint32_t file_events = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

class watch_hub {
 public:
    bool place(file_watch_state& state, std::u16string_view logical);
    void forget(file_watch_state& state);
    void catch_up();

 private:
    struct interest {
        file_watch_state* state;
        std::string name;
    };

    bool open_locked();
    void check_table_locked();
    bool watch_way_locked(file_watch_state& state, const std::string& folder, const std::string& last_name,
                          uint32_t last_mask);
    bool add_locked(file_watch_state& state, const std::string& path, const std::string& name, uint32_t mask);
    void forget_locked(file_watch_state& state);
    void take_events_locked();
    void mark_all_locked();

    std::mutex lock_;
    int inotify_fd_ = -1;  // all guarded by lock_
    int mounts_fd_ = -1;
    bool broken_ = false;
    std::string table_;
    std::unordered_map<int, std::vector<interest>> interests_;
};

watch_hub& hub()
{
    static watch_hub* instance = new watch_hub;  // outlives watches destroyed by static destructors
    return *instance;
}

void mark(file_watch_state* state) { state->changed.store(true, std::memory_order_release); }

// The names of an absolute host folder; false for a relative one or one
// that still holds "." or "..".
bool split_host(const std::string& folder, std::vector<std::string>& names)
{
    if (folder.empty() || folder.front() != '/') return false;
    size_t start = 1;
    while (start <= folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        std::string name = folder.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        if (name == "." || name == "..") return false;
        names.push_back(std::move(name));
    }
    return true;
}

bool real_folder(const std::string& path)
{
    struct stat st {};
    return syscalls().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool watch_hub::open_locked()
{
    if (broken_) return false;
    if (inotify_fd_ >= 0) return true;
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return false;
    mounts_fd_ = syscalls().open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
    if (mounts_fd_ < 0) {
        ::close(inotify_fd_);
        inotify_fd_ = -1;
        return false;
    }
    table_ = drive_table_folder();
    return true;
}

// Another platform root puts every drive elsewhere.
void watch_hub::check_table_locked()
{
    std::string table = drive_table_folder();
    if (table == table_) return;
    mark_all_locked();
    table_ = std::move(table);
}

bool watch_hub::add_locked(file_watch_state& state, const std::string& path, const std::string& name, uint32_t mask)
{
    int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), mask | IN_MASK_ADD | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    interests_[wd].push_back({&state, name});
    state.descriptors.push_back(wd);
    return true;
}

// Watches every folder from the host root down to folder, each for the next
// name on the way, and folder itself for last_name with last_mask. Each
// folder is watched before the next one is looked at, so a swap of any of
// them after that look is reported by the folder above it.
bool watch_hub::watch_way_locked(file_watch_state& state, const std::string& folder, const std::string& last_name,
                                 uint32_t last_mask)
{
    std::vector<std::string> names;
    if (!split_host(folder, names)) return false;
    std::string at = "/";
    for (const std::string& name : names) {
        if (!add_locked(state, at, name, way_events | IN_ONLYDIR)) return false;
        at = at == "/" ? "/" + name : at + "/" + name;
        if (!real_folder(at)) return false;  // a link's target could change unseen
    }
    return add_locked(state, at, last_name, last_mask);
}

bool watch_hub::place(file_watch_state& state, std::u16string_view logical)
{
    const bool letter_path = logical.size() > 3 && logical[1] == u':' && (logical[2] == u'\\' || logical[2] == u'/') &&
                             ((logical[0] >= u'A' && logical[0] <= u'Z') || (logical[0] >= u'a' && logical[0] <= u'z'));
    if (!letter_path) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (!open_locked()) return false;
    check_table_locked();
    // The drive's table entry is watched before it is read, so that the
    // folder watched below is the one every later look finds, or the
    // entry's change is reported.
    const std::string entry = std::string(1, static_cast<char>(logical[0] | 0x20)) + ":";
    bool placed = watch_way_locked(state, table_, entry, way_events | IN_ONLYDIR);
    resolved_path resolved;
    placed = placed && resolve(logical, max_path, resolved) && !resolved.relative.empty();
    if (placed) {
        const std::string::size_type cut = resolved.relative.find_last_of('/');
        const std::string folder = cut == std::string::npos
                                       ? resolved.drive_folder
                                       : resolved.drive_folder + "/" + resolved.relative.substr(0, cut);
        const std::string file = folder + "/" + resolved.relative.substr(cut == std::string::npos ? 0 : cut + 1);
        struct stat st {};
        // A link as the file itself could lead anywhere.
        placed = watch_way_locked(state, folder, "", folder_events | IN_ONLYDIR) &&
                 syscalls().fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                 add_locked(state, file, "", file_events);
    }
    if (!placed) {
        forget_locked(state);
        return false;
    }
    state.placed = true;
    return true;
}

void watch_hub::forget(file_watch_state& state)
{
    std::lock_guard<std::mutex> hold(lock_);
    forget_locked(state);
}

void watch_hub::forget_locked(file_watch_state& state)
{
    for (int wd : state.descriptors) {
        auto found = interests_.find(wd);
        if (found == interests_.end()) continue;
        auto& list = found->second;
        const size_t before = list.size();
        list.erase(std::remove_if(list.begin(), list.end(), [&](const interest& i) { return i.state == &state; }),
                   list.end());
        if (list.size() != before && list.empty()) {
            ::inotify_rm_watch(inotify_fd_, wd);
            interests_.erase(found);
        }
    }
    state.descriptors.clear();
}

void watch_hub::mark_all_locked()
{
    for (auto& entry : interests_)
        for (interest& i : entry.second) mark(i.state);
}

void watch_hub::catch_up()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (inotify_fd_ < 0) return;
    check_table_locked();
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {mounts_fd_, POLLPRI, 0}};
    int ready;
    while ((ready = ::poll(fds, 2, 0)) < 0 && errno == EINTR) {
    }
    if (ready < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
        (fds[1].revents & (POLLHUP | POLLNVAL)) != 0) {
        // Nothing can be trusted from here on: every watch changed, no new one.
        broken_ = true;
        mark_all_locked();
        return;
    }
    if ((fds[1].revents & (POLLPRI | POLLERR)) != 0) mark_all_locked();  // a mount or unmount
    if ((fds[0].revents & POLLIN) != 0) take_events_locked();
}

void watch_hub::take_events_locked()
{
    alignas(inotify_event) unsigned char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) mark_all_locked();
            return;
        }
        const size_t length = static_cast<size_t>(got);
        size_t at = 0;
        while (length - at >= sizeof(inotify_event)) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            if (event.len > length - at - sizeof(inotify_event)) {
                mark_all_locked();
                return;
            }
            const char* text = reinterpret_cast<const char*>(buffer + at + sizeof(inotify_event));
            const std::string name(text, strnlen(text, event.len));
            at += sizeof(inotify_event) + event.len;
            if (event.mask & IN_Q_OVERFLOW) {
                mark_all_locked();
                continue;
            }
            auto found = interests_.find(event.wd);
            if (found == interests_.end()) continue;
            for (interest& i : found->second)
                if (name.empty() || i.name.empty() || i.name == name) mark(i.state);
            // The system dropped the watch (its folder went away or was unmounted).
            if (event.mask & IN_IGNORED) interests_.erase(found);
        }
    }
}

}  // namespace

file_watch::file_watch(std::u16string_view logical_file) : state_(std::make_unique<detail::file_watch_state>())
{
    hub().place(*state_, logical_file);
}

file_watch::~file_watch()
{
    if (state_->placed) hub().forget(*state_);
}

bool file_watch::placed() const { return state_->placed; }

bool file_watch::unchanged() const { return state_->placed && !state_->changed.load(std::memory_order_acquire); }

void file_watch::catch_up() { hub().catch_up(); }

}  // namespace wq::platform
