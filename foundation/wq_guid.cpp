// WQ_guid: parsing GUID text leniently (a bad digit counts as 0) and keeping
// the canonical upper-case text beside the value.
#include "foundation/wq_guid.h"

#include <cstdint>
#include <cstring>

#include "foundation/wq_string.h"

namespace {

constexpr GUID zero_guid{};

// Digit values by code unit, 0 for anything else. A table rather than
// comparisons: the digits of random GUIDs mix numbers and letters at
// random, which the branches mispredicted on every other character.
struct hex_table {
    uint8_t value[128] = {};
    constexpr hex_table()
    {
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
    }
};
constexpr hex_table hex_values;

unsigned hex_digit(char16_t c) { return c < 128 ? hex_values.value[c] : 0; }

}  // namespace

bool WQ_parse_guid(const char16_t* text, size_t length, GUID& out)
{
    out = zero_guid;
    if (!text) return false;
    const char16_t* digits;
    if (length == 38) {
        if (text[0] != '{' || text[37] != '}') return false;
        digits = text + 1;
    } else if (length == 36) {
        digits = text;
    } else {
        return false;
    }
    if (digits[8] != '-' || digits[13] != '-' || digits[18] != '-' || digits[23] != '-') return false;

    // The 32 digits' positions, the dashes left out; the first 16 digits
    // make Data1 to Data3, the last 16 Data4, most significant first.
    static constexpr uint8_t positions[32] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
                                              19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
    uint64_t high = 0, low = 0;
    char16_t all = 0;
    for (size_t i = 0; i < 32; ++i) all |= digits[positions[i]];
    if (all < 128) {
        // Plain ASCII, as GUIDs nearly always are: the table without checks.
        for (size_t i = 0; i < 16; ++i) high = (high << 4) | hex_values.value[digits[positions[i]]];
        for (size_t i = 16; i < 32; ++i) low = (low << 4) | hex_values.value[digits[positions[i]]];
    } else {
        for (size_t i = 0; i < 16; ++i) high = (high << 4) | hex_digit(digits[positions[i]]);
        for (size_t i = 16; i < 32; ++i) low = (low << 4) | hex_digit(digits[positions[i]]);
    }
    out.Data1 = static_cast<uint32_t>(high >> 32);
    out.Data2 = static_cast<uint16_t>(high >> 16);
    out.Data3 = static_cast<uint16_t>(high);
    for (size_t i = 0; i < 8; ++i) out.Data4[i] = static_cast<uint8_t>(low >> (56 - 8 * i));
    return true;
}

WQ_guid::WQ_guid() : GUID(zero_guid)
{
    regenerate_texts();
}

WQ_guid::WQ_guid(const GUID& value) : GUID(value)
{
    regenerate_texts();
}

WQ_guid::WQ_guid(const GUID* value) : GUID(value ? *value : zero_guid)
{
    regenerate_texts();
}

WQ_guid::WQ_guid(const char16_t* text) : GUID(zero_guid)
{
    if (text) {
        // Only the first 39 characters matter: a longer text is of no shape.
        size_t length = 0;
        while (length < text_length + 1 && text[length]) ++length;
        WQ_parse_guid(text, length, *this);
    }
    regenerate_texts();
}

WQ_guid::WQ_guid(const WQ_string& text) : WQ_guid(text.get_text()) {}

WQ_guid::~WQ_guid() = default;

void WQ_guid::assign(const GUID& value)
{
    static_cast<GUID&>(*this) = value;
    regenerate_texts();
}

bool WQ_guid::equals(const WQ_guid& other) const
{
    return std::memcmp(static_cast<const GUID*>(this), static_cast<const GUID*>(&other), sizeof(GUID)) == 0;
}

bool WQ_guid::is_zero() const
{
    return std::memcmp(static_cast<const GUID*>(this), &zero_guid, sizeof(GUID)) == 0;
}

void WQ_guid::regenerate_texts()
{
    static constexpr char hex[] = "0123456789ABCDEF";
    char* p = narrow_text_;
    auto put = [&](uint32_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *p++ = hex[(value >> shift) & 15];
    };
    *p++ = '{';
    put(Data1, 8);
    *p++ = '-';
    put(Data2, 4);
    *p++ = '-';
    put(Data3, 4);
    *p++ = '-';
    put(Data4[0], 2);
    put(Data4[1], 2);
    *p++ = '-';
    for (int i = 2; i < 8; ++i) put(Data4[i], 2);
    *p++ = '}';
    *p = 0;
    for (size_t i = 0; i <= text_length; ++i) wide_text_[i] = static_cast<char16_t>(narrow_text_[i]);
}
