// WQ_mutex, WQ_event, WQ_section and WQ_message_event over the platform's
// named objects (platform/sync.h).
#include "foundation/wq_sync.h"

#include <cstring>

#include "platform/error.h"

using wq::platform::set_last_error;

// The name is not checked for a prefix of its own: u"Cfg" with global false gives "Local\Cfg", and
// a name that already starts with "Global\" gets a second prefix.
WQ_string WQ_kernel_name(const char16_t* name, bool global)
{
    // Without this return, append would ignore the null and leave the bare prefix, so unnamed
    // objects would all share one kernel name.
    if (!name) return WQ_string(static_cast<const char16_t*>(nullptr));
    WQ_string full(global ? u"Global\\" : u"Local\\");
    full.append(name);
    return full;
}

HANDLE WQ_create_mutex(const char16_t* name, bool global, bool initial_owner)
{
    WQ_string full = WQ_kernel_name(name, global);
    HANDLE mutex = wq::platform::create_mutex(full.view(), initial_owner);
    // An existing mutex ignores the request for initial ownership, so only this wait obtains it.
    // The last error has to be read before another call can change it.
    if (mutex && initial_owner && GetLastError() == ERROR_ALREADY_EXISTS) {
        // Held (or abandoned) by another thread or process: wait our turn.
        wq::platform::wait_for_single_object(mutex, INFINITE);
    }
    return mutex;
}

// ---- WQ_mutex ----------------------------------------------------------------

WQ_mutex::WQ_mutex() : handle_(nullptr), name_(static_cast<const char16_t*>(nullptr)) {}

WQ_mutex::WQ_mutex(const char16_t* name, bool global, bool initial_owner)
    : handle_(WQ_create_mutex(name, global, initial_owner)), name_(WQ_kernel_name(name, global))
{
}

// Closing the handle does not release the mutex; an owner calls unlock first.
WQ_mutex::~WQ_mutex()
{
    if (handle_) wq::platform::close_handle(handle_);
}

DWORD WQ_mutex::wait_result(HANDLE second, DWORD timeout, bool* timed_out)
{
    if (timed_out) *timed_out = false;
    if (!handle_) {
        set_last_error(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // The mutex comes first, so WAIT_OBJECT_0 means the mutex, also when both objects are
    // signalled. Without a second object the count is 1 and the null entry is not looked at.
    HANDLE objects[2] = {handle_, second};
    DWORD result = wq::platform::wait_for_multiple_objects(second ? 2 : 1, objects, timeout);
    if (result == WAIT_TIMEOUT && timed_out) *timed_out = true;
    return result;
}

bool WQ_mutex::wait_any(HANDLE second, DWORD timeout, bool* timed_out)
{
    return wait_result(second, timeout, timed_out) == WAIT_OBJECT_0;
}

// The call is virtual, so locking a WQ_section runs its override and sets its locked flag.
bool WQ_mutex::lock(DWORD timeout, bool* timed_out) { return wait_any(nullptr, timeout, timed_out); }

bool WQ_mutex::unlock() { return wq::platform::release_mutex(handle_); }

HANDLE WQ_mutex::get_handle() const { return handle_; }

const WQ_string& WQ_mutex::get_name() const { return name_; }

// ---- WQ_event ------------------------------------------------------------------

WQ_event::WQ_event(const char16_t* name, bool global, bool manual_reset)
    : handle_(nullptr), name_(WQ_kernel_name(name, global))
{
    // Created here and not in the initializer list because handle_ is declared before name_, which
    // would not be constructed yet.
    handle_ = wq::platform::create_event(name_.view(), manual_reset, false);
}

WQ_event::~WQ_event()
{
    if (handle_) wq::platform::close_handle(handle_);
}

bool WQ_event::set() { return wq::platform::set_event(handle_); }

bool WQ_event::reset() { return wq::platform::reset_event(handle_); }

// With automatic reset, a successful wait also consumes the signal.
bool WQ_event::wait(DWORD timeout) { return wq::platform::wait_for_single_object(handle_, timeout) == WAIT_OBJECT_0; }

HANDLE WQ_event::get_handle() const { return handle_; }

const WQ_string& WQ_event::get_name() const { return name_; }

// ---- WQ_section ------------------------------------------------------------------

namespace {

// The suffix goes on before the namespace prefix: u"Cfg" leads to the section "Local\Cfg" and the
// guard "Local\Cfg_mutex".
WQ_string guard_name(const char16_t* name)
{
    if (!name) return WQ_string(static_cast<const char16_t*>(nullptr));
    WQ_string guard(name);
    guard.append(u"_mutex");
    return guard;
}

}  // namespace

// The base is built first, so with initial_owner the guard is already held when the section is
// created and mapped. A failure to map leaves view_ null, which read and write report later.
WQ_section::WQ_section(const char16_t* name, DWORD size, bool global, bool initial_owner)
    : WQ_mutex(guard_name(name).get_text(), global, initial_owner),
      locked_(initial_owner && get_handle() != nullptr),
      section_name_(WQ_kernel_name(name, global)),
      view_(nullptr),
      mapping_(nullptr),
      size_(size),
      mapped_size_(0)
{
    mapping_ = wq::platform::create_file_mapping(section_name_.view(), size);
    if (mapping_) view_ = static_cast<unsigned char*>(wq::platform::map_view_of_file(mapping_, &mapped_size_));
}

WQ_section::~WQ_section()
{
    if (view_) wq::platform::unmap_view_of_file(view_);
    if (mapping_) wq::platform::close_handle(mapping_);
}

// The raw result is needed because the base's bool cannot tell an abandoned guard from a timeout.
// After an abandoned guard the caller gets false yet owns it and must still unlock. A timeout
// leaves the flag as it was.
bool WQ_section::wait_any(HANDLE second, DWORD timeout, bool* timed_out)
{
    DWORD result = wait_result(second, timeout, timed_out);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) locked_ = true;
    return result == WAIT_OBJECT_0;
}

bool WQ_section::unlock()
{
    locked_ = false;
    return WQ_mutex::unlock();
}

const WQ_string& WQ_section::get_name() const { return section_name_; }

DWORD WQ_section::get_size() const { return size_; }

bool WQ_section::within(DWORD offset, DWORD count) const
{
    // Summed in 64 bits so that it cannot wrap: offset 0xFFFFFFFF with count 2 gives 0x100000001,
    // not 1. With size 64, offset 60 and count 4 end at 64 and pass; count 5 fails.
    uint64_t end = static_cast<uint64_t>(offset) + count;
    // Without a view the mapped size is unknown; the view check reports that case.
    return end <= size_ && (!view_ || end <= mapped_size_);
}

bool WQ_section::read(void* destination, DWORD destination_size, DWORD offset, DWORD count)
{
    if (!locked_) return set_last_error(ERROR_NOT_OWNER), false;
    if (!within(offset, count)) return set_last_error(ERROR_HANDLE_EOF), false;
    if (!destination) return set_last_error(ERROR_INVALID_PARAMETER), false;
    if (!view_) return set_last_error(ERROR_INVALID_HANDLE), false;
    if (count > destination_size) return set_last_error(ERROR_INSUFFICIENT_BUFFER), false;
    std::memcpy(destination, view_ + offset, count);
    return true;
}

// No source size is passed, so the caller must guarantee that count bytes are readable at source.
bool WQ_section::write(const void* source, DWORD offset, DWORD count)
{
    if (!locked_) return set_last_error(ERROR_NOT_OWNER), false;
    if (!within(offset, count)) return set_last_error(ERROR_HANDLE_EOF), false;
    if (!source) return set_last_error(ERROR_INVALID_PARAMETER), false;
    if (!view_) return set_last_error(ERROR_INVALID_HANDLE), false;
    std::memcpy(view_ + offset, source, count);
    return true;
}

// ---- WQ_message_event ----------------------------------------------------------------

namespace {

// For u"Cfg" the event is "Local\Cfg", its section "Local\Cfg_message" and that section's guard
// "Local\Cfg_message_mutex".
WQ_string message_name(const char16_t* name)
{
    if (!name) return WQ_string(static_cast<const char16_t*>(nullptr));
    WQ_string message(name);
    message.append(u"_message");
    return message;
}

}  // namespace

WQ_message_event::WQ_message_event(const char16_t* name, DWORD section_size, bool global, bool manual_reset)
    : WQ_event(name, global, manual_reset),
      message_(std::make_unique<WQ_section>(message_name(name).get_text(), section_size, global, false))
{
}

WQ_message_event::~WQ_message_event() = default;

// The whole size is returned whatever the offset, so whole_section fits only offset 0: with size
// 64, offset 4 would end at 68 and be refused.
DWORD WQ_message_event::byte_count(DWORD count) const
{
    return count == whole_section ? message_->get_size() : count;
}

// The caller holds the guard across both steps. A failed read leaves the section untouched; a null
// replacement gives false although destination has been filled.
bool WQ_message_event::read_and_clear(void* destination, const void* replacement, DWORD destination_size,
                                      DWORD offset, DWORD count)
{
    DWORD bytes = byte_count(count);
    return message_->read(destination, destination_size, offset, bytes) && message_->write(replacement, offset, bytes);
}

// The event is signalled even when nothing was written. This happens under the guard, so a woken
// receiver cannot read before unlock.
bool WQ_message_event::send(const void* data, DWORD offset, DWORD count)
{
    if (!message_) return false;
    message_->lock(INFINITE, nullptr);
    bool written = data && message_->write(data, offset, byte_count(count));
    set();
    // Saved across unlock so that the caller sees the error from before the release.
    DWORD error = GetLastError();
    message_->unlock();
    SetLastError(error);
    return written;
}

// Does not wait for the event. A null destination or zero size skips the copy and just resets the
// event.
bool WQ_message_event::take(void* destination, const void* replacement, DWORD destination_size, DWORD offset,
                            DWORD count)
{
    if (!message_) return false;
    message_->lock(INFINITE, nullptr);
    bool taken = destination && destination_size != 0 &&
                 read_and_clear(destination, replacement, destination_size, offset, count);
    // Reset while the guard is held; after unlock, it could erase the signal of a newer send.
    reset();
    DWORD error = GetLastError();
    message_->unlock();
    SetLastError(error);
    return taken;
}

// The wait comes before the lock, since send needs the guard to write and signal. With manual
// reset the event stays signalled, so later calls return at once until reset or take.
bool WQ_message_event::wait_and_take(void* destination, const void* replacement, DWORD destination_size,
                                     DWORD offset, DWORD count, DWORD timeout)
{
    if (!message_) return false;
    bool signalled = wait(timeout);
    if (!signalled || !destination) return signalled;
    message_->lock(INFINITE, nullptr);
    bool taken = read_and_clear(destination, replacement, destination_size, offset, count);
    DWORD error = GetLastError();
    message_->unlock();
    SetLastError(error);
    return taken;
}

// The event is not consulted, so the bytes may predate any send.
bool WQ_message_event::peek(void* destination, DWORD destination_size, DWORD offset, DWORD count)
{
    if (!message_) return false;
    message_->lock(INFINITE, nullptr);
    bool read = message_->read(destination, destination_size, offset, byte_count(count));
    DWORD error = GetLastError();
    message_->unlock();
    SetLastError(error);
    return read;
}
