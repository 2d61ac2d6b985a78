// The foundation's kernel-object wrappers: WQ_mutex, WQ_event, WQ_section (a
// named block of shared memory guarded by its own named mutex) and
// WQ_message_event (an event that carries a small message in a section), and
// the free function that creates or opens a named mutex owned.
//
// A name given here becomes the kernel name "Global\" + name (machine-wide,
// open to every account) or "Local\" + name (the user's session); a null name
// makes an unnamed object. The objects, their namespaces and permissions are
// those of platform/sync.h. Each wrapper owns its handles; the wrappers
// themselves are not locked and belong to one thread at a time.
#pragma once

#include <memory>

#include "foundation/wq_string.h"
#include "platform/sync.h"
#include "platform/types.h"

// Creates or opens the named mutex ("Global\" or "Local\" + name, unnamed for
// a null name); when ownership is asked for and the mutex existed already,
// waits for it without limit, so the caller returns holding it (also when its
// previous owner abandoned it). Null when the mutex cannot be made. The caller
// releases (when owning) and closes the handle.
HANDLE WQ_create_mutex(const char16_t* name, bool global, bool initial_owner);

// The kernel name of a wrapper's object: "Global\" or "Local\" + name; a null
// string for a null name.
WQ_string WQ_kernel_name(const char16_t* name, bool global);

class WQ_mutex : public WQ_types {
 public:
    // No handle, no name.
    WQ_mutex();
    // Creates or opens the mutex as WQ_create_mutex does.
    WQ_mutex(const char16_t* name, bool global, bool initial_owner);
    virtual ~WQ_mutex();
    WQ_mutex(const WQ_mutex&) = delete;
    WQ_mutex& operator=(const WQ_mutex&) = delete;

    // Waits until the mutex or the second object (when given) is signalled.
    // True only when the mutex itself was acquired; an abandoned mutex (now
    // held) or a signalled second object gives false. *timed_out (when given)
    // tells whether the wait timed out. A mutex without a handle gives false.
    virtual bool wait_any(HANDLE second, DWORD timeout, bool* timed_out);
    // wait_any without a second object.
    virtual bool lock(DWORD timeout, bool* timed_out);
    // ReleaseMutex.
    virtual bool unlock();
    virtual HANDLE get_handle() const;
    // The kernel name (null for an unnamed mutex).
    virtual const WQ_string& get_name() const;

 protected:
    // The wait itself: the platform's answer (WAIT_OBJECT_0, WAIT_ABANDONED_0,
    // WAIT_OBJECT_0 + 1 for the second object, WAIT_TIMEOUT, WAIT_FAILED).
    DWORD wait_result(HANDLE second, DWORD timeout, bool* timed_out);

 private:
    HANDLE handle_;
    WQ_string name_;
};

class WQ_event : public WQ_types {
 public:
    // CreateEventW with the kernel name, not signalled, manual or automatic reset.
    WQ_event(const char16_t* name, bool global, bool manual_reset);
    virtual ~WQ_event();
    WQ_event(const WQ_event&) = delete;
    WQ_event& operator=(const WQ_event&) = delete;

    virtual bool set();
    virtual bool reset();
    // True when the wait reports the event signalled within timeout ms.
    virtual bool wait(DWORD timeout);
    virtual HANDLE get_handle() const;
    virtual const WQ_string& get_name() const;

 private:
    HANDLE handle_;
    WQ_string name_;
};

// A section guarded by the mutex named after it with "_mutex" appended. The
// locked flag belongs to this object: it guards only this object's read and
// write, which check, in this order: locked (else ERROR_NOT_OWNER), the range
// within the size (ERROR_HANDLE_EOF), the buffer given (ERROR_INVALID_PARAMETER),
// the view mapped (ERROR_INVALID_HANDLE) and, for read, the destination large
// enough (ERROR_INSUFFICIENT_BUFFER); a failed check copies nothing.
class WQ_section : public WQ_mutex {
 public:
    // Locked is the ownership flag (clear when the guard could not be made).
    WQ_section(const char16_t* name, DWORD size, bool global, bool initial_owner);
    ~WQ_section() override;

    // As for WQ_mutex; afterwards locked is set when the guard was acquired,
    // also when its previous owner abandoned it (the wait then gives false).
    bool wait_any(HANDLE second, DWORD timeout, bool* timed_out) override;
    // Clears locked and releases the guard.
    bool unlock() override;
    // The section's kernel name (get_handle stays the guard mutex's).
    const WQ_string& get_name() const override;
    // The size given at creation.
    virtual DWORD get_size() const;
    virtual bool read(void* destination, DWORD destination_size, DWORD offset, DWORD count);
    virtual bool write(const void* source, DWORD offset, DWORD count);

 private:
    // True when [offset, offset + count) lies within both the size asked for
    // and the section as mapped (an opener may ask for more than its maker made).
    bool within(DWORD offset, DWORD count) const;

    bool locked_;
    WQ_string section_name_;
    unsigned char* view_;
    HANDLE mapping_;
    DWORD size_;
    DWORD mapped_size_;
};

// An event with a message section named after it with "_message" appended,
// of the given size, in the same namespace, not initially owned. A byte count
// of 0xffffffff means the whole section. All four operations give false when
// the message section is missing.
class WQ_message_event : public WQ_event {
 public:
    static constexpr DWORD whole_section = 0xFFFFFFFFu;

    WQ_message_event(const char16_t* name, DWORD section_size, bool global, bool manual_reset);
    ~WQ_message_event() override;

    // Lock the section (no time limit); write data when given; signal; unlock.
    // The result is the write's (false without data).
    virtual bool send(const void* data, DWORD offset, DWORD count);
    // Lock; with a destination and a non-zero destination size, read the
    // bytes and, when that succeeded, write the replacement bytes over the
    // same range; reset the event; unlock. True when both succeeded.
    virtual bool take(void* destination, const void* replacement, DWORD destination_size, DWORD offset,
                      DWORD count);
    // Wait for the event; not signalled, or no destination: the wait's
    // result; else lock, read and overwrite as take does, unlock. The event
    // is not reset.
    virtual bool wait_and_take(void* destination, const void* replacement, DWORD destination_size, DWORD offset,
                               DWORD count, DWORD timeout);
    // Lock, read, unlock; section and event stay as they are.
    virtual bool peek(void* destination, DWORD destination_size, DWORD offset, DWORD count);

 private:
    DWORD byte_count(DWORD count) const;
    bool read_and_clear(void* destination, const void* replacement, DWORD destination_size, DWORD offset,
                        DWORD count);

    std::unique_ptr<WQ_section> message_;
};
