// Named mutexes, events and file-mapping sections shared between processes,
// and the waits over them (CreateMutexW, CreateEventW, CreateFileMappingW,
// MapViewOfFile, WaitForSingleObject, WaitForMultipleObjects, CloseHandle).
// No system header here; the Linux side is platform/linux/sync_linux.cpp,
// wait_linux.cpp and handles_linux.cpp.
//
// Names. A kernel name "Global\x" is machine-wide: its object can be opened,
// signalled and (for sections) read and written by every account. "Local\x"
// (and a name without a prefix) lives in the user's session: only the user's
// own processes reach it. The prefixes ignore letter case, as do names (ASCII
// letters only); the rest of a name may not hold a backslash and is at most
// 260 characters. An empty name makes an unnamed object, reachable only
// through its handles. A name belongs to one kind of object: opening a mutex
// under an event's name fails with ERROR_INVALID_HANDLE.
//
// Where objects live. Each named object is a small file in the named-object
// folder (objects_folder() of platform/sandbox.h: <root>/objects in a sandbox,
// /dev/shm otherwise), "wq.L.<uid>.<name>" (mode 0600, refused unless owned
// by the user and closed to others) or "wq.G.<name>" (mode 0666), mapped
// shared. A file is made complete under a temporary name and then linked into
// place, so nobody sees one half made; nothing follows a link; every field of
// its header (magic, version, kind, page size, flags, sizes, the full name)
// is checked when it is opened, read once. A process that has an object open
// holds a shared file lock on it; the last one to close it removes the file,
// and a file that no process holds any more (its holders died) is replaced,
// so an object lives exactly as long as some process has a handle to it.
//
// Mutexes follow Windows: owned by a thread, recursive for it, released only
// by it (ERROR_NOT_OWNER otherwise), and abandoned when the owning thread ends
// or its process dies: the next wait that gets it reports WAIT_ABANDONED and
// owns it. The state is a futex word in the object's file (owner thread id
// and a waiters bit; the owner's recursion count stays in its own process);
// death is tracked by the kernel's robust-futex list of the owning thread,
// into which each held mutex is linked through a node in process-private
// memory right after the object's shared page, so nothing in shared memory is
// ever followed as a pointer.
//
// Events follow Windows too: a set of an automatic event releases exactly
// one thread that waits on it at that moment (the oldest), or leaves the
// event signalled when none waits; a set of a manual event releases every
// thread that waits on it at that moment, even when a reset follows at once.
// This holds across processes and in waits over several objects: a wait that
// leaves by another object passes an automatic event's signal handed to it
// on to the next waiter, and a waiter whose process died is skipped (up to
// 128 threads queue on one automatic event; more wait unqueued and may miss
// a set that comes while one of them is being woken).
//
// Waits block in the kernel without polling: every waitable object is a futex
// word (a change notification's word is bumped by the notification watcher,
// platform/notify.h; an automatic event's waiter has a word of its own in the
// event's queue), and a wait over several objects sleeps on all their
// words at once (futex_waitv). At most 64 objects; wait-any only.
//
// Handles are values from one process-wide table, checked on every use: a
// closed or made-up handle fails with ERROR_INVALID_HANDLE, never crashes.
// Failures set the thread's last error (platform/error.h).
//
// Known limit: an account that may write a global object's file may also cut
// it short, which would fault the processes that map it; the Windows objects
// grant every account that access, and local objects are closed to others.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/types.h"

// A kernel object handle; null is no handle. INVALID_HANDLE_VALUE is what
// the change-notification calls return on failure.
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0));

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

namespace wq::platform {

// CreateMutexW. An existing object is opened (last error ERROR_ALREADY_EXISTS,
// and initial_owner is then ignored, as on Windows); a new one is owned by
// the calling thread when initial_owner is set (last error 0). Null on failure.
HANDLE create_mutex(std::u16string_view kernel_name, bool initial_owner);
// ReleaseMutex: false with ERROR_NOT_OWNER unless the calling thread owns it.
bool release_mutex(HANDLE mutex);

// CreateEventW: manual reset (stays signalled until reset) or automatic
// (a set releases one waiter, or one later wait consumes the signal). An existing event is opened as it is (last
// error ERROR_ALREADY_EXISTS). Null on failure.
HANDLE create_event(std::u16string_view kernel_name, bool manual_reset, bool initially_signalled);
bool set_event(HANDLE event);
bool reset_event(HANDLE event);

// CreateFileMappingW over the page file: a section of size bytes (1 to
// 1 GiB), zero-filled when new. An existing one is opened with the size it
// was made with (last error ERROR_ALREADY_EXISTS). Null on failure.
HANDLE create_file_mapping(std::u16string_view kernel_name, DWORD size);
// MapViewOfFile of the whole section, read-write; *size (when given) receives
// the section's real size, which may differ from what an opener asked for.
// The view stays valid after the handle is closed, until unmap_view_of_file.
void* map_view_of_file(HANDLE mapping, DWORD* size = nullptr);
bool unmap_view_of_file(const void* view);

// WaitForSingleObject / WaitForMultipleObjects (wait-any; wait_all is not
// offered): WAIT_OBJECT_0 + i for the first signalled object in index order
// (an automatic event's signal and a mutex's ownership are taken),
// WAIT_ABANDONED_0 + i for an abandoned mutex (now owned), WAIT_TIMEOUT, or
// WAIT_FAILED with the last error set (ERROR_INVALID_HANDLE for a bad or
// non-waitable handle, ERROR_INVALID_PARAMETER for 0 or more than 64).
// Timeouts are milliseconds; INFINITE waits without limit.
DWORD wait_for_single_object(HANDLE object, DWORD timeout_ms);
DWORD wait_for_multiple_objects(DWORD count, const HANDLE* objects, DWORD timeout_ms);

// CloseHandle for every kind of handle here and in platform/notify.h.
bool close_handle(HANDLE object);

// A millisecond tick count that is cheap to read, for caches checked on hot
// paths: monotonic, wrapping like GetTickCount and, like it, only a few
// milliseconds fine (the kernel's coarse clock).
DWORD coarse_tick_count();

}  // namespace wq::platform

// The Win32 spellings the system's code uses.
inline DWORD WaitForSingleObject(HANDLE object, DWORD timeout_ms)
{
    return wq::platform::wait_for_single_object(object, timeout_ms);
}
inline DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD timeout_ms)
{
    if (wait_all) {
        wq::platform::set_last_error(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    return wq::platform::wait_for_multiple_objects(count, objects, timeout_ms);
}
inline BOOL SetEvent(HANDLE event) { return wq::platform::set_event(event) ? 1 : 0; }
inline BOOL ResetEvent(HANDLE event) { return wq::platform::reset_event(event) ? 1 : 0; }
inline BOOL ReleaseMutex(HANDLE mutex) { return wq::platform::release_mutex(mutex) ? 1 : 0; }
inline BOOL CloseHandle(HANDLE object) { return wq::platform::close_handle(object) ? 1 : 0; }
