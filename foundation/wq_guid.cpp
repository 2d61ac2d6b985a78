// WQ_guid: parsing GUID text leniently (a bad digit counts as 0) and keeping
// the canonical upper-case text beside the value.
#include "foundation/wq_guid.h"

#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "foundation/cpu_features.h"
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

#if defined(__x86_64__)
#define WQ_GUID_TARGET __attribute__((target("ssse3")))

// Each byte's value as a hexadecimal digit, 0 where it is none (bytes from
// 0x80 on compare as negative and are none).
WQ_GUID_TARGET inline __m128i hex_values_of(__m128i c)
{
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    // Setting bit 5 makes 'A' to 'F' of 'a' to 'f' and nothing else of them.
    const __m128i folded = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    return _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(c, _mm_set1_epi8('0'))),
                        _mm_and_si128(letter, _mm_sub_epi8(folded, _mm_set1_epi8('a' - 10))));
}

// The 36 characters of a GUID without braces into its value, sixteen digit
// pairs at once: the units as bytes (from 256 on they saturate to 0 or 255,
// no digit either way), their digit values, then each byte's two digits
// gathered straight into the GUID's memory order (Data1 to Data3 least
// significant byte first, Data4 as written).
WQ_GUID_TARGET void guid_from_digits(const char16_t* digits, GUID& out)
{
    auto load = [](const char16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i first = hex_values_of(_mm_packus_epi16(load(digits), load(digits + 8)));        // 0-15
    const __m128i second = hex_values_of(_mm_packus_epi16(load(digits + 16), load(digits + 24)));  // 16-31
    const __m128i third = hex_values_of(_mm_packus_epi16(load(digits + 28), _mm_setzero_si128()));  // 28-35
    const __m128i high = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(first, _mm_setr_epi8(6, 4, 2, 0, 11, 9, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1)),
                     _mm_shuffle_epi8(second, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, -1, 3, 5, 8, 10, 12, 14, -1, -1))),
        _mm_shuffle_epi8(third, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 6)));
    const __m128i low = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(first, _mm_setr_epi8(7, 5, 3, 1, 12, 10, -1, 15, -1, -1, -1, -1, -1, -1, -1, -1)),
                     _mm_shuffle_epi8(second, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 1, -1, 4, 6, 9, 11, 13, 15, -1, -1))),
        _mm_shuffle_epi8(third, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 5, 7)));
    // Values below 16: shifting the 16-bit lanes moves no bit across bytes.
    const __m128i bytes = _mm_or_si128(_mm_slli_epi16(high, 4), low);
    static_assert(sizeof(GUID) == 16);
    std::memcpy(&out, &bytes, sizeof out);
}
#endif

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

#if defined(__x86_64__)
    if (WQ_processor_has_shuffles()) {
        guid_from_digits(digits, out);
        return true;
    }
#endif
    // The 32 digits' positions, the dashes left out; the first 16 digits
    // make Data1 to Data3, the last 16 Data4, most significant first.
    static constexpr uint8_t positions[32] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
                                              19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
    uint64_t high = 0, low = 0;
    for (size_t i = 0; i < 16; ++i) high = (high << 4) | hex_digit(digits[positions[i]]);
    for (size_t i = 16; i < 32; ++i) low = (low << 4) | hex_digit(digits[positions[i]]);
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
