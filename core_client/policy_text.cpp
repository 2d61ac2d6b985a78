// Reading policy texts as Booleans and numbers.
#include "core_client/policy_text.h"

#include <cstdint>

#include "foundation/scan.h"

bool policy_text_to_bool(const char16_t* text, BOOL* value)
{
    if (!text) return false;
    if (WQ_equals_ascii_nocase(text, u"true") || WQ_equals_ascii_nocase(text, u"1")) {
        *value = 1;
        return true;
    }
    if (WQ_equals_ascii_nocase(text, u"false") || WQ_equals_ascii_nocase(text, u"0")) {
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
