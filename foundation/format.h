// The printf-style formatter of the foundation, for wide (UTF-16) and narrow
// formats alike; the C library's wide formatter cannot serve, since its
// wchar_t is 32 bits here.
//
// Conversions: d i u o x X c s p %, and e E f F g G a A for doubles. Flags
// - + space # 0; width and precision as digits or '*' (a negative '*' width
// means '-', a negative precision none). Length modifiers hh h l ll z j t,
// with the system's widths: l is 32 bits as on Windows ("%lu" takes a DWORD),
// ll, z, j and t are 64 bits. In a wide format %s takes const char16_t* and %c
// a char16_t (passed as int), %hs and %hc their narrow forms (default code
// page); in a narrow format %s takes const char* and %ls/%lc the wide forms
// (characters the code page lacks become '?'). A null string prints
// "(null)". %p prints the address as 16 upper-case hexadecimal digits.
// %n is refused. A malformed format (an unknown conversion, a '%' at the end)
// fails the whole call and leaves the output as it was.
#pragma once

#include <cstdarg>
#include <vector>

#include "foundation/secure_memory.h"

// Output buffers for formatted text; formatted text may hold secrets, so
// every block they give back is wiped. They hold no terminating NUL.
using WQ_wide_text = std::vector<char16_t, WQ_wiping_allocator<char16_t>>;
using WQ_narrow_text = std::vector<char, WQ_wiping_allocator<char>>;

// Appends the formatted text to out; false for a malformed format or a null one.
bool WQ_vformat(WQ_wide_text& out, const char16_t* format, va_list args);
bool WQ_vformat(WQ_narrow_text& out, const char* format, va_list args);
bool WQ_format(WQ_wide_text& out, const char16_t* format, ...);
bool WQ_format(WQ_narrow_text& out, const char* format, ...);
