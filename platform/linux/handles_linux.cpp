// The process handle table, CloseHandle, and the futex wake-up and sanitizer
// annotations shared by the synchronisation objects.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/linux/kernel_object.h"

#if defined(__SANITIZE_THREAD__)
#define WQ_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WQ_TSAN 1
#endif
#endif

#ifdef WQ_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace wq::platform::detail {

namespace {

// A handle is (generation << 32 | slot + 1) << 2: never null, a multiple of
// four like a Windows handle, and stale once its slot is reused.
constexpr size_t max_handles = size_t{1} << 20;

struct slot {
    std::shared_ptr<kernel_object> object;
    uint32_t generation = 1;
};

struct handle_table {
    std::mutex lock;
    std::vector<slot> slots;   // guarded by lock
    std::vector<uint32_t> free_slots;   // guarded by lock
};

handle_table& table()
{
    static handle_table* instance = new handle_table;   // outlives every static destructor that closes a handle
    return *instance;
}

bool decode(HANDLE handle, size_t& index, uint32_t& generation)
{
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || (value & 3) != 0) return false;
    value >>= 2;
    uint64_t low = value & 0xFFFFFFFFu;
    if (low == 0 || low > max_handles) return false;
    index = static_cast<size_t>(low - 1);
    generation = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
    return true;
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<kernel_object> object)
{
    handle_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    size_t index;
    if (!t.free_slots.empty()) {
        index = t.free_slots.back();
        t.free_slots.pop_back();
    } else if (t.slots.size() < max_handles) {
        index = t.slots.size();
        t.slots.emplace_back();
    } else {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    slot& s = t.slots[index];
    s.object = std::move(object);
    uint64_t value = (static_cast<uint64_t>(s.generation) << 32 | (index + 1)) << 2;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

std::shared_ptr<kernel_object> lookup_handle(HANDLE handle)
{
    size_t index;
    uint32_t generation;
    if (decode(handle, index, generation)) {
        handle_table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        if (index < t.slots.size() && t.slots[index].generation == generation && t.slots[index].object)
            return t.slots[index].object;
    }
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
}

std::shared_ptr<kernel_object> remove_handle(HANDLE handle)
{
    size_t index;
    uint32_t generation;
    if (decode(handle, index, generation)) {
        handle_table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        if (index < t.slots.size() && t.slots[index].generation == generation && t.slots[index].object) {
            slot& s = t.slots[index];
            std::shared_ptr<kernel_object> object = std::move(s.object);
            s.object.reset();
            // Generations run 1 to 2^30 - 1, so the shifted handle keeps within 64 bits.
            s.generation = s.generation == 0x3FFFFFFFu ? 1 : s.generation + 1;
            t.free_slots.push_back(static_cast<uint32_t>(index));
            return object;
        }
    }
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
}

namespace {

thread_local uint32_t cached_thread_id = 0;

// A forked child's only thread has a new id; the copy of the parent's must go.
void forget_thread_id_in_child() { cached_thread_id = 0; }

}  // namespace

uint32_t current_thread_id_cached()
{
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_thread_id_in_child) == 0;
    (void)registered;
    if (cached_thread_id == 0) cached_thread_id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return cached_thread_id;
}

void futex_wake(uint32_t* word, int count)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

void annotate_release([[maybe_unused]] const void* address)
{
#ifdef WQ_TSAN
    __tsan_release(const_cast<void*>(address));
#endif
}

void annotate_acquire([[maybe_unused]] const void* address)
{
#ifdef WQ_TSAN
    __tsan_acquire(const_cast<void*>(address));
#endif
}

}  // namespace wq::platform::detail

namespace wq::platform {

bool close_handle(HANDLE object)
{
    // The object itself goes when its last handle (and any wait still using it) lets go.
    return detail::remove_handle(object) != nullptr;
}

DWORD coarse_tick_count()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace wq::platform
