// Number reading and ASCII case folding for texts that come from documents.
#include "foundation/scan.h"

namespace {

// Space and the range 0x09 to 0x0D, tab to carriage return.
bool is_space(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

bool WQ_scan_decimal(const char16_t* text, int32_t& out)
{
    if (!text) return false;
    const char16_t* p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') {
        negative = *p == u'-';
        ++p;
    }
    if (*p < u'0' || *p > u'9') return false;
    uint32_t value = 0;
    // Unsigned, because signed overflow is undefined: "4294967297" wraps to 1.
    for (; *p >= u'0' && *p <= u'9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - u'0');
    // Negating modulo 2^32 also covers "-2147483648", whose magnitude does not fit int32_t.
    if (negative) value = 0u - value;
    out = static_cast<int32_t>(value);
    return true;
}

bool WQ_equals_ascii_nocase(const char16_t* a, const char16_t* b)
{
    if (!a || !b) return a == b;
    // The explicit views select the inline overload; passing the pointers would call this function
    // again.
    return WQ_equals_ascii_nocase(std::u16string_view(a), std::u16string_view(b));
}
