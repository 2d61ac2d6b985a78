// The trace calls every part of the system reports through, and the first
// half of the output stage: lines are formatted here, secrets after a
// "<secret>" marker are blotted, observers see the result, and
// trace_output_write (trace_output.cpp) takes it to the trace file while the
// switch is on. No trace call changes the thread's last error or fails its
// caller; only out-of-memory propagates.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/types.h"

// Entry into an operation: "P:%4d,T:%4d <name>[<level>]\n", or with argument
// text (format and arguments given) "P:%4d,T:%4d <name>[<level>](<text>)\n".
// A name without a colon is shown with the module prefix ("Module!DllMain").
void trace_function(const char16_t* function, int level, const char16_t* format = nullptr, ...);

// A message: "P:%4d,T:%4d <name>: " followed by the formatted text, which
// normally ends in "\n". A malformed format drops the line.
void trace(const char16_t* function, const char16_t* format, ...);
void trace_v(const char16_t* function, const char16_t* format, va_list args);

// "<name>: [Special]Error: 0x%08x ==> <message text>" for a system error
// number, HRESULT or status code; without the message text, when the system
// has none, the line ends "\n" after the code. Bits 20 to 27 are cleared for
// the look-up and then shown as "Special".
void trace_error(const char16_t* function, DWORD code);
// trace_error with the thread's last error value.
void trace_last_error(const char16_t* function);

// "P:%4d,T:%4d <name>[<value>](<interface>)\r\n"; the interface by its
// registered display name (at most 39 characters) or its GUID text.
void trace_query_interface(const char16_t* function, int value, const GUID& iid);

// "P:%4d,T:%4d <class>::AddRef[<object>](<count>) <Dead!> \r\n", where the
// class is the name up to its first colon; "Dead!" when the count is 0.
void trace_addref(const char16_t* name, const void* object, ULONG count);
void trace_release(const char16_t* name, const void* object, ULONG count);

// False while no line would be seen (no observer, and the switch off), so a
// caller can skip building the arguments of a line nobody reads.
bool trace_wanted();

// The output stage: copies the text, blots secrets, hands the blotted text to
// every observer and then to trace_output_write.
void write_trace_line(std::u16string_view text);

// Replaces everything after each "<secret>" marker (in any letter case) up
// to the next "<", or to the end, by '*'.
void blot_secrets(char16_t* text, size_t length);

// The file stage, defined in trace_output.cpp: the switch, the trace lock and
// the trace file.
void trace_output_write(std::u16string_view blotted_text);
// True while a recent switch check found tracing off, so a line would be
// dropped unseen; the trace calls then skip formatting it at all.
bool trace_output_drops_now();

// Observers see every blotted line, whatever the switch says (tests listen
// through them). Registration is thread-safe; after remove_trace_observer
// returns, the observer is not running and is not called again.
using trace_observer = std::function<void(std::u16string_view blotted_text)>;
using trace_observer_id = uint64_t;
trace_observer_id add_trace_observer(trace_observer observer);
void remove_trace_observer(trace_observer_id id);
