// The trace calls: line formats, the module prefix, the blotting of secrets
// and the observers. The file stage behind them is in trace_output.cpp.
#include "foundation/trace.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/format.h"
#include "foundation/interface_names.h"
#include "foundation/wq_guid.h"
#include "platform/error.h"
#include "platform/messages.h"
#include "platform/modules.h"
#include "platform/process.h"

namespace {

// The bits of a code that mark it as special; they are cleared to find its text.
constexpr DWORD special_bits = 0x0ff00000;
// The longest interface display name a query line shows.
constexpr size_t max_interface_name = 39;

bool has_colon(const char16_t* name)
{
    for (const char16_t* p = name; *p; ++p)
        if (*p == u':') return true;
    return false;
}

// The file name of the module that holds this code, without folder and
// extension; "" when it cannot be read. It cannot change, so it is read once.
const std::u16string& module_base_name()
{
    static const std::u16string name = [] {
        wq::platform::module_handle module =
            wq::platform::module_of_address(reinterpret_cast<const void*>(&module_base_name));
        std::u16string path = module ? wq::platform::module_file_name(module) : std::u16string();
        if (path.empty()) {
            trace_last_error(u"module_base_name");
            return std::u16string();
        }
        size_t folder_end = path.find_last_of(u"\\/");
        std::u16string file = folder_end == std::u16string::npos ? path : path.substr(folder_end + 1);
        size_t dot = file.rfind(u'.');
        return dot == std::u16string::npos ? file : file.substr(0, dot);
    }();
    return name;
}

// "Module!" for a name without a colon, "" otherwise (and when the module
// name cannot be read).
std::u16string module_prefix(const char16_t* function)
{
    if (has_colon(function)) return std::u16string();
    const std::u16string& base = module_base_name();
    return base.empty() ? std::u16string() : base + u"!";
}

int process_id() { return static_cast<int>(wq::platform::current_process_id()); }
int thread_id() { return static_cast<int>(wq::platform::current_thread_id()); }

void emit(const WQ_wide_text& line)
{
    write_trace_line(std::u16string_view(line.data(), line.size()));
}

// Observers. Calls hold the lock, so removal waits for a call in progress;
// a line traced from inside an observer is not shown to the observers again.
struct observer_entry {
    trace_observer_id id;
    std::shared_ptr<trace_observer> observer;
};
std::mutex observer_lock;
constinit std::vector<observer_entry> observers;
std::atomic<size_t> observer_count{0};
trace_observer_id next_observer_id = 1;
thread_local bool inside_observer = false;

void notify_observers(std::u16string_view text)
{
    if (observer_count.load(std::memory_order_acquire) == 0 || inside_observer) return;
    std::lock_guard<std::mutex> guard(observer_lock);
    inside_observer = true;
    struct reset {
        ~reset() { inside_observer = false; }
    } reset_flag;
    for (const observer_entry& entry : observers) (*entry.observer)(text);
}

bool ascii_equal_ignoring_case(char16_t c, char lower)
{
    return c == static_cast<char16_t>(lower) || (lower >= 'a' && lower <= 'z' && c == static_cast<char16_t>(lower - 32));
}

}  // namespace

namespace {

// Nothing would see a line now: no observer listens and the switch is off.
bool nobody_listens()
{
    return observer_count.load(std::memory_order_acquire) == 0 && trace_output_drops_now();
}

}  // namespace

bool trace_wanted() { return !nobody_listens(); }

void blot_secrets(char16_t* text, size_t length)
{
    static constexpr char marker[] = "<secret>";
    constexpr size_t marker_length = sizeof marker - 1;
    size_t i = 0;
    while (i + marker_length <= length) {
        size_t k = 0;
        while (k < marker_length && ascii_equal_ignoring_case(text[i + k], marker[k])) ++k;
        if (k < marker_length) {
            ++i;
            continue;
        }
        i += marker_length;
        while (i < length && text[i] != u'<') text[i++] = u'*';
    }
}

void write_trace_line(std::u16string_view text)
{
    if (nobody_listens()) return;
    wq::platform::last_error_keeper keep;
    WQ_wide_text copy(text.begin(), text.end());
    blot_secrets(copy.data(), copy.size());
    const std::u16string_view blotted(copy.data(), copy.size());
    notify_observers(blotted);
    trace_output_write(blotted);
}

void trace_function(const char16_t* function, int level, const char16_t* format, ...)
{
    if (nobody_listens()) return;
    wq::platform::last_error_keeper keep;
    if (!function) function = u"";
    const std::u16string prefix = module_prefix(function);
    WQ_wide_text line;
    bool ok;
    if (!format) {
        ok = WQ_format(line, u"P:%4d,T:%4d %s%s[%d]\n", process_id(), thread_id(), prefix.c_str(), function, level);
    } else {
        WQ_wide_text argument_text;
        va_list args;
        va_start(args, format);
        ok = WQ_vformat(argument_text, format, args);
        va_end(args);
        argument_text.push_back(0);
        ok = ok && WQ_format(line, u"P:%4d,T:%4d %s%s[%d](%s)\n", process_id(), thread_id(), prefix.c_str(),
                             function, level, argument_text.data());
    }
    if (ok) emit(line);
}

void trace(const char16_t* function, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    trace_v(function, format, args);
    va_end(args);
}

void trace_v(const char16_t* function, const char16_t* format, va_list args)
{
    if (nobody_listens()) return;
    wq::platform::last_error_keeper keep;
    if (!format) return;
    if (!function) function = u"";
    // The caller's format is applied to the caller's arguments alone, so a '%'
    // in a function name is shown as it stands.
    const std::u16string prefix = module_prefix(function);
    WQ_wide_text line;
    if (!WQ_format(line, u"P:%4d,T:%4d %s%s: ", process_id(), thread_id(), prefix.c_str(), function)) return;
    if (!WQ_vformat(line, format, args)) return;
    emit(line);
}

void trace_error(const char16_t* function, DWORD code)
{
    if (nobody_listens()) return;
    wq::platform::last_error_keeper keep;
    if (!function) function = u"";
    const bool special = (code & special_bits) != 0;
    const char16_t* text = wq::platform::system_message_text(code & ~special_bits);
    const char16_t* marker = special ? u"Special" : u"";
    WQ_wide_text line;
    bool ok = text ? WQ_format(line, u"%s: %sError: 0x%08x ==> %s", function, marker, code, text)
                   : WQ_format(line, u"%s: %sError: 0x%08x\n", function, marker, code);
    if (ok) emit(line);
}

void trace_last_error(const char16_t* function)
{
    wq::platform::last_error_keeper keep;
    trace_error(function, GetLastError());
}

void trace_query_interface(const char16_t* function, int value, const GUID& iid)
{
    if (nobody_listens()) return;
    wq::platform::last_error_keeper keep;
    if (!function) function = u"";
    const std::u16string prefix = module_prefix(function);
    const WQ_guid id(iid);
    const char16_t* name = WQ_interface_names().find(iid);
    if (!name) name = id.get_text();
    WQ_wide_text line;
    if (WQ_format(line, u"P:%4d,T:%4d %s%s[%d](%.*s)\r\n", process_id(), thread_id(), prefix.c_str(), function,
                  value, static_cast<int>(max_interface_name), name))
        emit(line);
}

namespace {

void trace_reference_count(const char16_t* name, const char16_t* operation, const void* object, ULONG count)
{
    if (nobody_listens()) return;
    wq::platform::last_error_keeper keep;
    if (!name) name = u"";
    size_t class_length = 0;
    while (name[class_length] && name[class_length] != u':') ++class_length;
    WQ_wide_text line;
    if (WQ_format(line, u"P:%4d,T:%4d %.*s::%s[%p](%d) %s \r\n", process_id(), thread_id(),
                  static_cast<int>(class_length), name, operation, object, static_cast<int>(count),
                  count == 0 ? u"Dead!" : u""))
        emit(line);
}

}  // namespace

void trace_addref(const char16_t* name, const void* object, ULONG count)
{
    trace_reference_count(name, u"AddRef", object, count);
}

void trace_release(const char16_t* name, const void* object, ULONG count)
{
    trace_reference_count(name, u"Release", object, count);
}

trace_observer_id add_trace_observer(trace_observer observer)
{
    auto shared = std::make_shared<trace_observer>(std::move(observer));
    std::lock_guard<std::mutex> guard(observer_lock);
    const trace_observer_id id = next_observer_id++;
    observers.push_back({id, std::move(shared)});
    observer_count.store(observers.size(), std::memory_order_release);
    return id;
}

void remove_trace_observer(trace_observer_id id)
{
    std::shared_ptr<trace_observer> removed;  // destroyed after the lock is let go
    std::lock_guard<std::mutex> guard(observer_lock);
    for (auto it = observers.begin(); it != observers.end(); ++it) {
        if (it->id == id) {
            removed = std::move(it->observer);
            observers.erase(it);
            break;
        }
    }
    observer_count.store(observers.size(), std::memory_order_release);
}
