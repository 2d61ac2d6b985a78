// The calling process and thread: ids, the millisecond tick count, sleeping,
// the user's identity as the system sees it. No system header here.
#pragma once

#include <string>

#include "platform/types.h"

namespace wq::platform {

DWORD current_process_id();
DWORD current_thread_id();

// Monotonic milliseconds (GetTickCount); wraps like a 32-bit tick count.
DWORD tick_count();
// Monotonic milliseconds without wrapping.
uint64_t tick_count64();

void sleep_ms(DWORD milliseconds);

// Local wall-clock time broken into calendar fields (GetLocalTime).
struct system_time {
    WORD year, month, day_of_week, day, hour, minute, second, milliseconds;
};
system_time local_time();

// The current file time: 100-ns intervals since 1601-01-01 UTC.
uint64_t system_time_as_file_time();

// The effective user: a stable SID text made from the uid ("S-1-5-21-..."),
// and whether the process runs elevated (effective uid 0).
std::u16string current_user_sid();
bool is_elevated();
uint32_t current_uid();
// The SID text of any user, in the same form.
std::u16string user_sid(uint32_t uid);

}  // namespace wq::platform
