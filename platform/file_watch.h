// A watch on the state of one file as its logical path reaches it: whether it
// exists, its attributes and times, and the listing of its folder. It lets a
// caller that has just looked at a file answer later "nothing it depends on
// changed" without looking again. No system header here; the Linux side is
// platform/linux/file_watch_linux.cpp.
//
// Use: place the watch, then look at the file; later, catch_up() and ask
// unchanged(). The answer is exact for every change that completed before
// catch_up() began: the system queues the notice of a change before the call
// that made it returns. A change the watch cannot see for sure makes it
// answer false for good, never true:
//   - any change in the file's folder (names, contents, times, attributes),
//     and a change of the file made through another of its hard links;
//   - a folder between the host root and the file's folder, or the drive
//     table's own folder and its parents, renamed, removed, replaced or
//     changed in its permissions; the drive's table entry changed;
//   - a file system mounted or unmounted anywhere in the process's view;
//   - the drive table moved to another folder (the platform root changed);
//   - the system's queue of notices overflowing.
// A watch that cannot be placed (no drive letter, a link on the way other
// than the drive's table entry, the system's watch limits) answers false.
//
// Writes through a shared memory mapping and changes made from another
// machine on a network file system are not noticed by the system; drives
// here are host folders written through files.
#pragma once

#include <memory>
#include <string_view>

namespace wq::platform {

namespace detail {
struct file_watch_state;
}

class file_watch {
 public:
    // Places the watch for a logical path "X:\...\name".
    explicit file_watch(std::u16string_view logical_file);
    ~file_watch();
    file_watch(const file_watch&) = delete;
    file_watch& operator=(const file_watch&) = delete;

    // Whether the watch is in place (false: unchanged() never answers true).
    bool placed() const;
    // True when no change was seen, up to the last catch_up(), since the
    // watch was placed.
    bool unchanged() const;

    // Takes in every change the system has queued so far, without blocking,
    // in the caller's thread. Safe from any thread.
    static void catch_up();

 private:
    std::unique_ptr<detail::file_watch_state> state_;
};

}  // namespace wq::platform
