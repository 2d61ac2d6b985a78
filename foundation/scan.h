// Reading numbers out of text the way the system's "%d" conversions read
// them: leading white space skipped, an optional sign, decimal digits up to
// the first other character (trailing text ignored). One converted field or
// none; the value wraps to 32 bits as the C library's conversion stores it.
#pragma once

#include <cstdint>
#include <string_view>

// True when a number was read; out is left untouched otherwise.
bool WQ_scan_decimal(const char16_t* text, int32_t& out);

// ASCII case-insensitive equality of two NUL-terminated texts (null equals
// only null).
bool WQ_equals_ascii_nocase(const char16_t* a, const char16_t* b);
// The same for texts of known length: a length check first, so texts of
// other lengths cost no look at their characters. Inline, since the readers
// of documents call it for every element they read.
inline bool WQ_equals_ascii_nocase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        // Different units are alike only as the two cases of one letter.
        const char16_t lower = a[i] | 0x20;
        if (lower != (b[i] | 0x20) || lower < u'a' || lower > u'z') return false;
    }
    return true;
}
