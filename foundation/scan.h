// Reading numbers out of text the way the system's "%d" conversions read
// them: leading white space skipped, an optional sign, decimal digits up to
// the first other character (trailing text ignored). One converted field or
// none; the value wraps to 32 bits as the C library's conversion stores it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

// True when a number was read; out is left untouched otherwise.
bool WQ_scan_decimal(const char16_t* text, int32_t& out);

// ASCII case-insensitive equality of two NUL-terminated texts (null equals
// only null).
bool WQ_equals_ascii_nocase(const char16_t* a, const char16_t* b);
// The same for texts of known length: a length check first, so texts of
// other lengths cost no look at their characters. Inline, since the readers
// of documents call it for every element they read.
inline bool WQ_equals_ascii_nocase(std::u16string_view a, std::u16string_view b) noexcept
{
    if (a.size() != b.size()) return false;
    const size_t n = a.size();
    size_t i = 0;
    // Texts are nearly always written in the case they are looked for in,
    // so four code units at a time are compared as they stand first.
    for (; i + 4 <= n; i += 4) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y) break;
    }
    for (; i < n; ++i) {
        if (a[i] == b[i]) continue;
        // Different units are alike only as the two cases of one letter.
        const char16_t lower = a[i] | 0x20;
        if (lower != (b[i] | 0x20) || lower < u'a' || lower > u'z') return false;
    }
    return true;
}
