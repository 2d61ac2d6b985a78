// Reading policy texts as Booleans and numbers.
#include "core_client/policy_text.h"

#include <cstdint>
#include <limits>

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

constexpr bool is_space(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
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
    if (!text) return false;
    while (is_space(*text)) ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    if (*text < u'0' || *text > u'9') return false;
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        const unsigned digit = static_cast<unsigned>(*text - u'0');
        magnitude = magnitude > (limit + 1 - digit) / 10 ? limit + 1 : magnitude * 10 + digit;
    }
    int64_t number;
    if (negative)
        number = magnitude > limit ? std::numeric_limits<int64_t>::min()
                                   : -static_cast<int64_t>(magnitude);
    else
        number = magnitude > limit ? std::numeric_limits<int64_t>::max()
                                   : static_cast<int64_t>(magnitude);
    *value = static_cast<DWORD>(static_cast<uint64_t>(number));
    return true;
}
