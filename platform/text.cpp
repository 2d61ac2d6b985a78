// UTF-16, UTF-8 and ISO-8859-1 conversions of platform/text.h.
#include "platform/text.h"

namespace wq::platform {

namespace {

// Expects a scalar value: to_utf8 replaces surrogates first, as one passed here would be written
// as three bytes.
void put_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 gives 0xc3 (0xc0 | 3), then 0xa9 (0x80 | 0x29).
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

void put_utf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // U+1F600 leaves 0xf600, whose top ten bits 0x3d give 0xd83d and low ten bits 0x200 give
        // 0xde00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
    }
}

}  // namespace

std::string to_utf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // The length test must come before text[i + 1] is read, since a high surrogate may be the
        // last unit.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            ++i;
        } else if (c >= 0xd800 && c < 0xe000) {
            // Only this unit is consumed, so the one after a lone high surrogate is still decoded
            // by itself.
            c = 0xfffd;
        }
        put_utf8(out, c);
    }
    return out;
}

std::u16string from_utf8(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t c;
        size_t extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if (b >= 0xc2 && b < 0xe0) {
            c = b & 0x1f;
            extra = 1;
        } else if (b >= 0xe0 && b < 0xf0) {
            c = b & 0x0f;
            extra = 2;
        } else if (b >= 0xf0 && b < 0xf5) {
            c = b & 0x07;
            extra = 3;
        } else {
            // Stray continuation bytes, 0xc0, 0xc1 and 0xf5 upwards land here, one U+FFFD per
            // byte.
            put_utf16(out, 0xfffd);
            ++i;
            continue;
        }
        // j counts the bytes accepted so far, lead included; it ends at extra + 1 only when the
        // sequence is complete.
        size_t j = 1;
        for (; j <= extra; ++j) {
            if (i + j >= text.size()) break;
            unsigned char n = static_cast<unsigned char>(text[i + j]);
            if ((n & 0xc0) != 0x80) break;
            c = (c << 6) | (n & 0x3f);
        }
        // Two-byte forms need no test, because leads 0xc0 and 0xc1 were already turned away.
        bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
        if (j <= extra || overlong || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) {
            put_utf16(out, 0xfffd);
            // A byte that broke the sequence is not skipped: 0xe2 0x41 gives U+FFFD, then "A". A
            // complete but forbidden sequence such as 0xed 0xa0 0x80 gives a single U+FFFD.
            i += j;
            continue;
        }
        put_utf16(out, c);
        i += j;
    }
    return out;
}

std::u16string multi_byte_to_wide(unsigned code_page, std::string_view text)
{
    if (code_page == CP_UTF8) return from_utf8(text);
    std::u16string out;
    out.reserve(text.size());
    // Without the unsigned char step, a signed char 0xe9 would widen to 0xffe9.
    for (char ch : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(ch)));
    return out;
}

std::string wide_to_multi_byte(unsigned code_page, std::u16string_view text)
{
    if (code_page == CP_UTF8) return to_utf8(text);
    std::string out;
    out.reserve(text.size());
    for (char16_t ch : text) out.push_back(ch < 0x100 ? static_cast<char>(ch) : '?');
    return out;
}

}  // namespace wq::platform
