// The file stage of tracing: the per-user switch (checked at most once per
// 3000 ms), the trace lock shared by the session's processes, and the trace
// file "TraceFile.wq" in the user's own temporary folder.
#include "foundation/trace_output.h"

#include <atomic>
#include <string>

#include "foundation/trace.h"
#include "foundation/wq_sync.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/temp.h"

namespace {

constexpr DWORD switch_period_ms = 3000;
constexpr const char16_t* trace_lock_name = u"{D3D2B267-5CBA-451a-9F2E-E236A8060636}_WQA";
constexpr std::u16string_view logging_key = u"Software\\Harlune\\Brantal\\Logging";
constexpr const char16_t* switch_value = u"EnableUserModeTrace";
constexpr const char16_t* trace_file_name = u"TraceFile.wq";

// GetTickCount is only a few milliseconds fine, and so is this: cheap enough
// for the check every trace line makes while tracing is off.
DWORD platform_ticks() { return wq::platform::coarse_tick_count(); }

// The cached switch, shared by all threads without a lock: a stale read only
// causes one extra or one skipped check.
std::atomic<trace_output_clock> clock_source{&platform_ticks};
std::atomic<bool> switch_checked{false};
std::atomic<DWORD> last_check{0};
std::atomic<bool> switch_on{false};

// Whether the next text written to the file begins a physical line; only
// touched while the trace lock is held.
bool at_line_start = true;

// Any user hive under HKEY_USERS with "EnableUserModeTrace" a 4-byte DWORD of 1.
bool read_switch()
{
    using namespace wq::platform::registry;
    key users;
    if (open_key(root_key::users, u"", KEY_ENUMERATE_SUB_KEYS, users) != ERROR_SUCCESS) return false;
    std::u16string user;
    for (DWORD index = 0; users.enum_subkey(index, user) == ERROR_SUCCESS; ++index) {
        key logging;
        std::u16string path = user + u"\\" + std::u16string(logging_key);
        if (open_subkey(users, path, KEY_QUERY_VALUE, logging) != ERROR_SUCCESS) continue;
        DWORD type = REG_NONE;
        DWORD value = 0;
        DWORD size = sizeof value;
        if (logging.query_value(switch_value, &type, &value, &size) == ERROR_SUCCESS && type == REG_DWORD &&
            size == sizeof value && value == 1)
            return true;
    }
    return false;
}

void append_text(std::string& bytes, std::u16string_view text)
{
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
}

void append_number(std::u16string& out, unsigned value, size_t min_digits)
{
    char16_t digits[12];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < min_digits) digits[count++] = u'0';
    while (count > 0) out.push_back(digits[--count]);
}

// "%02d:%02d:%02d [%d] " of the local time and the process id.
std::u16string file_prefix()
{
    wq::platform::system_time now = wq::platform::local_time();
    std::u16string prefix;
    append_number(prefix, now.hour, 2);
    prefix.push_back(u':');
    append_number(prefix, now.minute, 2);
    prefix.push_back(u':');
    append_number(prefix, now.second, 2);
    prefix += u" [";
    append_number(prefix, wq::platform::current_process_id(), 1);
    prefix += u"] ";
    return prefix;
}

// Called with the trace lock held.
void write_to_file(std::u16string_view text)
{
    wq::platform::temp_file file = wq::platform::temp_file::open_for_append(trace_file_name);
    if (!file.valid()) return;
    if (file.created()) {
        file.write("\xff\xfe", 2);
        at_line_start = true;
    }
    std::u16string prefix = file_prefix();
    std::string bytes;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u'\n', start);
        end = end == std::u16string_view::npos ? text.size() : end + 1;
        std::u16string_view piece = text.substr(start, end - start);
        bytes.clear();
        if (at_line_start) {
            append_text(bytes, prefix);
            at_line_start = false;
        }
        append_text(bytes, piece);
        // Prefix and piece go out in one write, so lines of other processes never split them.
        file.write(bytes.data(), static_cast<DWORD>(bytes.size()));
        if (piece.back() == u'\n') at_line_start = true;
        start = end;
    }
}

}  // namespace

namespace {

// Whether the cached switch result is younger than the check period.
bool switch_fresh()
{
    DWORD now = clock_source.load(std::memory_order_relaxed)();
    return switch_checked.load(std::memory_order_relaxed) &&
           now - last_check.load(std::memory_order_relaxed) < switch_period_ms;
}

}  // namespace

bool trace_output_drops_now() { return switch_fresh() && !switch_on.load(std::memory_order_relaxed); }

void trace_output_write(std::u16string_view blotted_text)
{
    bool fresh = switch_fresh();
    if (fresh && !switch_on.load(std::memory_order_relaxed)) return;

    wq::platform::last_error_keeper keep;
    // Without the lock, lines of several threads or processes could mix: drop the text instead.
    HANDLE lock = WQ_create_mutex(trace_lock_name, false, true);
    if (!lock) return;
    bool on = true;
    if (!fresh) {
        on = read_switch();
        switch_on.store(on, std::memory_order_relaxed);
        last_check.store(clock_source.load(std::memory_order_relaxed)(), std::memory_order_relaxed);
        switch_checked.store(true, std::memory_order_relaxed);
    }
    if (on) write_to_file(blotted_text);
    wq::platform::release_mutex(lock);
    wq::platform::close_handle(lock);
}

void trace_output_set_clock(trace_output_clock clock)
{
    clock_source.store(clock ? clock : &platform_ticks, std::memory_order_relaxed);
}

void trace_output_forget_switch() { switch_checked.store(false, std::memory_order_relaxed); }
