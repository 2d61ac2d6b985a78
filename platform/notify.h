// Directory change notifications (FindFirstChangeNotificationW,
// FindNextChangeNotification, FindCloseChangeNotification) as waitable
// handles of platform/sync.h. No system header here; the Linux side is
// platform/linux/notify_linux.cpp.
//
// A notification watches one folder, not its subtree, for the changes its
// filter names: FILE_NOTIFY_CHANGE_FILE_NAME (files made, removed or renamed
// in it) and FILE_NOTIFY_CHANGE_DIR_NAME (the same for folders). It is also
// signalled when the folder itself is removed, moved or unmounted, and when
// the system lost track of changes. Once signalled it stays signalled (a wait
// does not clear it) until FindNextChangeNotification re-arms it; a change
// seen while it was signalled is kept and signals it again at once.
//
// Inside, one inotify instance per process watches every folder, and one
// watcher thread (running while any notification is open) sleeps on it and
// bumps the futex word of each notification concerned, so a wait over events,
// mutexes and notifications together sleeps in one futex_waitv.
#pragma once

#include <string_view>

#include "platform/sync.h"
#include "platform/types.h"

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x2;

namespace wq::platform {

// The folder is a logical path. INVALID_HANDLE_VALUE with the last error set
// on failure: the folder's (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED), ERROR_INVALID_PARAMETER for a filter other than the
// two above, ERROR_NOT_SUPPORTED for a subtree watch,
// ERROR_TOO_MANY_OPEN_FILES when the system's watch limits are reached.
HANDLE find_first_change_notification(std::u16string_view folder, bool watch_subtree, DWORD filter);
// Re-arms a notification: clears its signal so that the next change sets it,
// unless a change came after the one that signalled it (then it stays
// signalled, and the re-arming after that clears it).
bool find_next_change_notification(HANDLE notification);
bool find_close_change_notification(HANDLE notification);

}  // namespace wq::platform

inline HANDLE FindFirstChangeNotificationW(const char16_t* folder, BOOL watch_subtree, DWORD filter)
{
    return wq::platform::find_first_change_notification(folder ? std::u16string_view(folder) : std::u16string_view(),
                                                        watch_subtree != 0, filter);
}
inline BOOL FindNextChangeNotification(HANDLE notification)
{
    return wq::platform::find_next_change_notification(notification) ? 1 : 0;
}
inline BOOL FindCloseChangeNotification(HANDLE notification)
{
    return wq::platform::find_close_change_notification(notification) ? 1 : 0;
}
