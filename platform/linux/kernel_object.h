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

// What one waiting thread keeps about one object of its wait: the futex word
// it sleeps on and the value that word holds while nothing changed for it,
// and the object's own mark of the waiter (an automatic event's queue slot).
struct wait_entry {
    uint32_t* word = nullptr;
    uint32_t expected = 0;
    uint32_t slot = 0;   // an automatic event's queue slot + 1; 0 for none
};

// A waitable object. A wait first tries every object; a wait that may sleep
// arms each (becomes its waiter), then takes the first object, in index
// order, that was handed to it or is signalled, sleeping on every entry's
// word in between, and disarms the others when it leaves.
class kernel_object {
 public:
    virtual ~kernel_object() = default;

    // Sections are not waitable; everything else is.
    virtual bool waitable() const { return true; }
    // Takes the object if it is signalled now, without becoming a waiter: an
    // automatic event's signal, a mutex's ownership (abandoned when its owner
    // died); a manual event or a change notification is only looked at.
    // The flag is unused by the objects here (the wait passes false).
    virtual take_result try_take(bool after_sleep) = 0;
    // Makes the calling thread a waiter: an automatic event queues it, a
    // manual event notes its generation (every set after this releases it).
    virtual void arm(wait_entry&) {}
    // For an armed waiter: takes the object when it was handed to this
    // waiter or is signalled now (the entry is then finished); otherwise
    // busy, with entry's word and expected value set for the next sleep.
    virtual take_result take_armed(wait_entry&) { return take_result::busy; }
    // The waiter leaves without having taken the object; a signal handed to
    // it meanwhile goes on to the next waiter (or leaves the object signalled).
    virtual void disarm(wait_entry&) {}
    // Hooks of the earlier wait that objects which are not waitable still
    // override; the wait no longer calls them.
    virtual bool prepare_sleep(uint32_t*&, uint32_t&) { return false; }
    virtual bool wakes_one() const { return false; }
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
