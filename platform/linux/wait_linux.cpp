// The waits of platform/sync.h: take the first signalled object in index
// order, else sleep on every object's futex word at once (futex_waitv) until
// one changes or the time is up.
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
    timespec deadline{};
    if (timeout_ms != INFINITE) deadline = deadline_after(timeout_ms);

    std::array<futex_waitv, MAXIMUM_WAIT_OBJECTS> sleepers{};
    bool slept = false;
    long woken_by = -1;
    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            take_result result = held[i]->try_take(slept);
            if (result == take_result::busy) continue;
            // A single wake-up meant for someone else's benefit goes on to them.
            if (woken_by >= 0 && static_cast<DWORD>(woken_by) != i && held[woken_by]->wakes_one())
                futex_wake(reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(sleepers[woken_by].uaddr)), 1);
            return (result == take_result::abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
        if (timeout_ms == 0) return WAIT_TIMEOUT;

        bool ready = true;
        for (DWORD i = 0; i < count && ready; ++i) {
            uint32_t* word = nullptr;
            uint32_t expected = 0;
            ready = held[i]->prepare_sleep(word, expected);
            sleepers[i] = futex_waitv{expected, reinterpret_cast<uintptr_t>(word), FUTEX_32, 0};
        }
        woken_by = -1;
        if (!ready) continue;   // something was signalled meanwhile: take it

        long result = ::syscall(SYS_futex_waitv, sleepers.data(), count, 0,
                                timeout_ms == INFINITE ? nullptr : &deadline, CLOCK_MONOTONIC);
        slept = true;
        if (result >= 0) {
            woken_by = result;
            continue;
        }
        if (errno == EAGAIN || errno == EINTR) continue;   // a word changed before we slept, or a signal
        if (errno == ETIMEDOUT) return WAIT_TIMEOUT;
        set_last_error_from_errno(errno);
        return WAIT_FAILED;
    }
}

DWORD wait_for_single_object(HANDLE object, DWORD timeout_ms)
{
    return wait_for_multiple_objects(1, &object, timeout_ms);
}

}  // namespace wq::platform
