// The waits of platform/sync.h: take the first signalled object in index
// order, else become a waiter of every object and sleep on all their futex
// words at once (futex_waitv) until one is handed over or signalled, or the
// time is up.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/error.h"
#include "platform/linux/kernel_object.h"

namespace wq::platform {

namespace {

timespec deadline_after(DWORD timeout_ms)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    now.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

bool earlier(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A sleeper looks again at least this often: a process killed between
// handing an object over and waking its sleeper leaves no one to wake it,
// and the look finds what was handed over.
constexpr DWORD recheck_interval_ms = 1000;

}  // namespace

DWORD wait_for_multiple_objects(DWORD count, const HANDLE* objects, DWORD timeout_ms)
{
    using namespace detail;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !objects) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive for the wait, even if another
    // thread closes a handle meanwhile.
    std::array<std::shared_ptr<kernel_object>, MAXIMUM_WAIT_OBJECTS> held;
    for (DWORD i = 0; i < count; ++i) {
        held[i] = lookup_handle(objects[i]);
        if (!held[i]) return WAIT_FAILED;
        if (!held[i]->waitable()) {
            set_last_error(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        take_result result = held[i]->try_take(false);
        if (result != take_result::busy) return (result == take_result::abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
    }
    if (timeout_ms == 0) return WAIT_TIMEOUT;
    timespec deadline{};
    if (timeout_ms != INFINITE) deadline = deadline_after(timeout_ms);

    // From here the thread is a waiter of every object: an automatic event
    // that is set now hands its signal straight to it.
    std::array<wait_entry, MAXIMUM_WAIT_OBJECTS> entries{};
    for (DWORD i = 0; i < count; ++i) held[i]->arm(entries[i]);
    auto leave_all_but = [&](DWORD kept) {
        for (DWORD j = 0; j < count; ++j)
            if (j != kept) held[j]->disarm(entries[j]);
    };
    std::array<futex_waitv, MAXIMUM_WAIT_OBJECTS> sleepers{};
    bool timed_out = false;
    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            take_result result = held[i]->take_armed(entries[i]);
            if (result == take_result::busy) continue;
            leave_all_but(i);
            return (result == take_result::abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
        if (timed_out) {
            leave_all_but(count);
            return WAIT_TIMEOUT;
        }
        for (DWORD i = 0; i < count; ++i)
            sleepers[i] = futex_waitv{entries[i].expected, reinterpret_cast<uintptr_t>(entries[i].word), FUTEX_32, 0};
        timespec wake_at = deadline_after(recheck_interval_ms);
        const bool last_sleep = timeout_ms != INFINITE && !earlier(wake_at, deadline);
        if (last_sleep) wake_at = deadline;
        long result = ::syscall(SYS_futex_waitv, sleepers.data(), count, 0, &wake_at, CLOCK_MONOTONIC);
        if (result >= 0 || errno == EAGAIN || errno == EINTR) continue;   // woken, a word changed first, or a signal
        if (errno == ETIMEDOUT) {
            // One more look: what was handed over meanwhile is taken, not lost.
            if (last_sleep) timed_out = true;
            continue;
        }
        int error = errno;
        leave_all_but(count);
        set_last_error_from_errno(error);
        return WAIT_FAILED;
    }
}

DWORD wait_for_single_object(HANDLE object, DWORD timeout_ms)
{
    return wait_for_multiple_objects(1, &object, timeout_ms);
}

}  // namespace wq::platform
