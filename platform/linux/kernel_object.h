// Private to platform/linux: the objects behind HANDLE values (mutexes,
// events, sections, change notifications), the process handle table, and the
// futex calls every wait is built on. Only platform/linux includes this.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync.h"

namespace wq::platform::detail {

enum class take_result { taken, abandoned, busy };

class kernel_object {
 public:
    virtual ~kernel_object() = default;

    // Sections are not waitable; everything else is.
    virtual bool waitable() const { return true; }
    // Takes the object if it is signalled now: an automatic event's signal,
    // a mutex's ownership (abandoned when its owner died); a manual event or
    // a change notification is only looked at. after_sleep tells that the
    // caller slept on the object before (a mutex then keeps its waiters mark).
    virtual take_result try_take(bool after_sleep) = 0;
    // Before sleeping: the futex word to sleep on and the value it holds
    // while the object is not signalled. False when it is signalled already
    // (the caller tries to take it again).
    virtual bool prepare_sleep(uint32_t*& word, uint32_t& expected) = 0;
    // True when a signal wakes only one sleeper, so a sleeper woken by this
    // object that does not take it must pass the wake-up on.
    virtual bool wakes_one() const = 0;
};

// The handle table: insert gives a new handle (null and
// ERROR_NOT_ENOUGH_MEMORY when the table is full); lookup gives the object
// or null with ERROR_INVALID_HANDLE; remove takes it out of the table.
HANDLE insert_handle(std::shared_ptr<kernel_object> object);
std::shared_ptr<kernel_object> lookup_handle(HANDLE handle);
std::shared_ptr<kernel_object> remove_handle(HANDLE handle);

// Atomic access to a 32-bit word in shared or private memory.
inline std::atomic_ref<uint32_t> word_ref(uint32_t* word) { return std::atomic_ref<uint32_t>(*word); }

// The calling thread's kernel id (gettid), remembered per thread.
uint32_t current_thread_id_cached();

// FUTEX_WAKE of up to count sleepers on a word (process-shared form, which
// also matches the kernel's own wake-ups of robust mutexes).
void futex_wake(uint32_t* word, int count);

// ThreadSanitizer does not see futex hand-overs; these tell it that taking
// an object orders what its releaser did before (no-ops in other builds).
void annotate_release(const void* address);
void annotate_acquire(const void* address);

}  // namespace wq::platform::detail
