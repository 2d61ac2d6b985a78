// Linux side of platform/process.h.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process.h"

namespace wq::platform {

// Answers process, thread, time and user questions straight from system calls, keeping no state
// between calls. Intervals come from the monotonic clock and dates from the real-time clock, so
// the two must not be mixed. User identity is the effective uid, from which a SID text is
// computed.
DWORD current_process_id() { return static_cast<DWORD>(::getpid()); }

DWORD current_thread_id() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

uint64_t tick_count64()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits and so wraps to 0 after about 49.7 days; compare two readings by unsigned
// subtraction.
DWORD tick_count() { return static_cast<DWORD>(tick_count64()); }

void sleep_ms(DWORD milliseconds)
{
    // 1500 ms becomes 1 s and 500000000 ns, as the nanosecond part must stay below one second.
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into ts, so the loop sleeps just the rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

system_time local_time()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    ::localtime_r(&ts.tv_sec, &parts);
    system_time out{};
    // tm counts years from 1900 and months from 0.
    out.year = static_cast<WORD>(parts.tm_year + 1900);
    out.month = static_cast<WORD>(parts.tm_mon + 1);
    out.day_of_week = static_cast<WORD>(parts.tm_wday);
    out.day = static_cast<WORD>(parts.tm_mday);
    out.hour = static_cast<WORD>(parts.tm_hour);
    out.minute = static_cast<WORD>(parts.tm_min);
    out.second = static_cast<WORD>(parts.tm_sec);
    out.milliseconds = static_cast<WORD>(ts.tv_nsec / 1000000L);
    return out;
}

uint64_t system_time_as_file_time()
{
    // Seconds between 1601-01-01 and 1970-01-01.
    constexpr uint64_t epoch_offset = 11644473600ull;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Counts units of 100 ns: ten million a second, and nanoseconds divided by 100.
    return (static_cast<uint64_t>(ts.tv_sec) + epoch_offset) * 10000000ull +
           static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

uint32_t current_uid() { return static_cast<uint32_t>(::geteuid()); }

bool is_elevated() { return ::geteuid() == 0; }

std::u16string user_sid(uint32_t uid)
{
    // A fixed authority and domain part, then the uid as the relative id, so
    // the text is stable for a user and distinct between users.
    std::string text = "S-1-5-21-3623811015-3361044348-30300820-" + std::to_string(1000000u + uid);
    // uid 1000 ends in -1001000. The text is plain ASCII, so widening each char is enough.
    return std::u16string(text.begin(), text.end());
}

std::u16string current_user_sid() { return user_sid(current_uid()); }

}  // namespace wq::platform
