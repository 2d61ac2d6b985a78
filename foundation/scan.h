// Reading numbers out of text the way the system's "%d" conversions read
// them: leading white space skipped, an optional sign, decimal digits up to
// the first other character (trailing text ignored). One converted field or
// none; the value wraps to 32 bits as the C library's conversion stores it.
#pragma once

#include <cstdint>

// True when a number was read; out is left untouched otherwise.
bool WQ_scan_decimal(const char16_t* text, int32_t& out);

// ASCII case-insensitive equality of two NUL-terminated texts (null equals
// only null).
bool WQ_equals_ascii_nocase(const char16_t* a, const char16_t* b);
