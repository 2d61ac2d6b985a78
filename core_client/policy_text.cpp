// Reading policy texts as Booleans and numbers.
#include "core_client/policy_text.h"

#include <cstdint>

#include "foundation/scan.h"

namespace {

constexpr char16_t lower_ascii(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

bool same_text(const char16_t* text, const char16_t* lower)
{
    for (;; ++text, ++lower) {
        if (lower_ascii(*text) != *lower) return false;
        if (*text == 0) return true;
    }
}

}  // namespace

bool policy_text_to_bool(const char16_t* text, BOOL* value)
{
    if (!text) return false;
    if (same_text(text, u"true") || same_text(text, u"1")) {
        *value = 1;
        return true;
    }
    if (same_text(text, u"false") || same_text(text, u"0")) {
        *value = 0;
        return true;
    }
    return false;
}

bool policy_text_to_number(const char16_t* text, DWORD* value)
{
    int32_t number = 0;
    if (!WQ_scan_decimal(text, number)) return false;
    *value = static_cast<DWORD>(number);
    return true;
}
