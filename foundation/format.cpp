// The printf-style formatter behind WQ_stringf and the trace calls: one engine
// for wide and narrow formats, so both follow exactly the same rules.
#include "foundation/format.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// Formats printf-style arguments and appends the text to a vector of wide or narrow characters.
// The public entry points go through format_into, which runs format_engine on a copy of the
// argument list and cuts the output back to its former length on failure. The engine copies
// ordinary characters, parses each conversion into a conversion_spec and passes most of them to an
// emit function, which writes through the shared writer. Arguments are consumed strictly in format
// order, a '*' width first, then a '*' precision, then the value, so a conversion that cannot be
// understood ends the whole call.
enum class length_modifier { none, hh, h, l, ll, z, j, t, L };

// The engine starts a fresh one for each conversion, so no flag carries over to the next. width
// stays non-negative: a negative '*' width is turned into the left flag and its magnitude.
struct conversion_spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1: none given
    length_modifier length = length_modifier::none;
};

// Appends to a vector it holds by reference and does not own, so the vector must outlive the
// writer.
template <class Char>
class writer {
 public:
    explicit writer(std::vector<Char, WQ_wiping_allocator<Char>>& out) : out_(out) {}

    void put(Char c) { out_.push_back(c); }
    void repeat(Char c, size_t n) { out_.insert(out_.end(), n, c); }
    // ASCII text (digits, prefixes, "(null)") in the output's character type.
    void ascii(const char* s, size_t n)
    {
        for (size_t i = 0; i < n; ++i) out_.push_back(static_cast<Char>(static_cast<unsigned char>(s[i])));
    }

 private:
    std::vector<Char, WQ_wiping_allocator<Char>>& out_;
};

// Characters of a narrow string as the output's character type: the default
// code page is ISO-8859-1, so a byte is its own code point.
char16_t widen(char c) { return static_cast<char16_t>(static_cast<unsigned char>(c)); }
// A UTF-16 code unit in the default code page; '?' where it has none.
char narrow(char16_t c) { return c <= 0xff ? static_cast<char>(c) : '?'; }

// content is the number of output characters emit will write, counted beforehand by the caller; a
// wrong count would misalign the field. Text longer than the width is not cut. The fill is spaces
// even when the 0 flag is set.
template <class Char>
void pad_around(writer<Char>& w, const conversion_spec& spec, size_t content, auto&& emit)
{
    size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    size_t fill = width > content ? width - content : 0;
    if (!spec.left) w.repeat(static_cast<Char>(' '), fill);
    emit();
    if (spec.left) w.repeat(static_cast<Char>(' '), fill);
}

// Writes space fill, sign, prefix, zeros and digits in that order, so zero fill lands between sign
// and digits. "%+06d" with 42 has content 3 and fill 3, giving "+00042".
template <class Char>
void emit_integer(writer<Char>& w, const conversion_spec& spec, uint64_t magnitude, bool negative,
                  bool is_signed, unsigned base, bool upper)
{
    const char* digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The longest case is a 64-bit value in octal, 22 digits.
    char digits[24];
    size_t count = 0;
    // Digits come out lowest first and are written in reverse below. Zero yields no digits here;
    // the default minimum of one digit then prints it as "0".
    for (uint64_t v = magnitude; v != 0; v /= base) digits[count++] = digit_set[v % base];
    // Precision is the minimum number of digits; precision 0 prints 0 as nothing.
    size_t min_digits = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : 1;
    size_t zeros = min_digits > count ? min_digits - count : 0;
    // The # flag promises a leading 0 in octal, added only when precision has not already produced
    // one: 8 prints as "010". It also makes zero with precision 0 print "0" instead of nothing.
    if (base == 8 && spec.alt && zeros == 0 && (count == 0 || digits[count - 1] != '0')) zeros = 1;

    char sign = 0;
    if (is_signed) {
        if (negative) sign = '-';
        else if (spec.plus) sign = '+';
        else if (spec.space) sign = ' ';
    }
    const char* prefix = "";
    if (base == 16 && spec.alt && magnitude != 0) prefix = upper ? "0X" : "0x";
    size_t prefix_length = prefix[0] ? 2 : 0;

    size_t content = (sign ? 1 : 0) + prefix_length + zeros + count;
    size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    size_t fill = width > content ? width - content : 0;
    // A left-aligned field or a given precision switches zero fill off. Without either, "%#06x"
    // with 255 gives "0x00ff", the fill following the prefix.
    bool zero_fill = spec.zero && !spec.left && spec.precision < 0;

    if (!spec.left && !zero_fill) w.repeat(static_cast<Char>(' '), fill);
    if (sign) w.put(static_cast<Char>(sign));
    w.ascii(prefix, prefix_length);
    if (zero_fill) w.repeat(static_cast<Char>('0'), fill);
    w.repeat(static_cast<Char>('0'), zeros);
    for (size_t i = count; i > 0; --i) w.put(static_cast<Char>(digits[i - 1]));
    if (spec.left) w.repeat(static_cast<Char>(' '), fill);
}

// Doubles go through the C library's narrow formatter, which is exact for
// them; the result is ASCII.
template <class Char>
bool emit_double(writer<Char>& w, const conversion_spec& spec, char conversion, va_list* args)
{
    // The longest format, with all five flags and L, is 11 characters plus the terminator.
    char format[16];
    size_t n = 0;
    format[n++] = '%';
    if (spec.left) format[n++] = '-';
    if (spec.plus) format[n++] = '+';
    if (spec.space) format[n++] = ' ';
    if (spec.alt) format[n++] = '#';
    if (spec.zero) format[n++] = '0';
    // Width and precision travel as int arguments instead of digits. A precision of -1 reaches
    // snprintf as a negative '*' value, which it treats as none given.
    format[n++] = '*';
    format[n++] = '.';
    format[n++] = '*';
    bool is_long = spec.length == length_modifier::L;
    if (is_long) format[n++] = 'L';
    format[n++] = conversion;
    format[n] = 0;

    long double long_value = 0;
    double value = 0;
    // The type read must match the one passed, as the two can differ in size and in how they are
    // passed. A float argument arrives as double.
    if (is_long) long_value = va_arg(*args, long double);
    else value = va_arg(*args, double);

    auto print = [&](char* buffer, size_t size) {
        return is_long ? std::snprintf(buffer, size, format, spec.width, spec.precision, long_value)
                       : std::snprintf(buffer, size, format, spec.width, spec.precision, value);
    };
    // The first call only measures and the second fills a buffer of that size. The extra byte is
    // for the terminator, which is not copied to the output.
    int needed = print(nullptr, 0);
    if (needed < 0) return false;
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    if (print(buffer.data(), buffer.size()) != needed) return false;
    w.ascii(buffer.data(), static_cast<size_t>(needed));
    return true;
}

// Precision counts UTF-16 units of the input, whichever character type is written, while the width
// counts characters of the output.
template <class Char>
void emit_wide_string(writer<Char>& w, const conversion_spec& spec, const char16_t* s)
{
    if (!s) s = u"(null)";
    // Never reads past the precision: "%.*s" may be given an unterminated run.
    size_t n = 0;
    while ((spec.precision < 0 || n < static_cast<size_t>(spec.precision)) && s[n]) ++n;
    if constexpr (sizeof(Char) == 2) {
        pad_around(w, spec, n, [&] {
            for (size_t i = 0; i < n; ++i) w.put(s[i]);
        });
    } else {
        // One '?' for a surrogate pair, as the code page conversion gives.
        size_t shown = 0;
        // Counts output characters so that the padding comes out right: a surrogate pair followed
        // by 'a' is 3 units but 2 characters, so width 4 adds 2 spaces. A pair cut in half by the
        // precision counts as a lone unit, which narrow() also turns into one '?'.
        for (size_t i = 0; i < n; ++i, ++shown)
            if (s[i] >= 0xd800 && s[i] < 0xdc00 && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) ++i;
        pad_around(w, spec, shown, [&] {
            for (size_t i = 0; i < n; ++i) {
                // This test has to match the counting loop above, or the number of characters
                // written would differ from shown.
                if (s[i] >= 0xd800 && s[i] < 0xdc00 && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
                    w.put('?');
                    ++i;
                } else {
                    w.put(narrow(s[i]));
                }
            }
        });
    }
}

// One byte gives one output character in either type, so n serves as both the length read and the
// width of the content.
template <class Char>
void emit_narrow_string(writer<Char>& w, const conversion_spec& spec, const char* s)
{
    if (!s) s = "(null)";
    size_t n = 0;
    while ((spec.precision < 0 || n < static_cast<size_t>(spec.precision)) && s[n]) ++n;
    pad_around(w, spec, n, [&] {
        for (size_t i = 0; i < n; ++i) {
            if constexpr (sizeof(Char) == 2) w.put(widen(s[i]));
            else w.put(s[i]);
        }
    });
}

// Reads a decimal number of a width or precision; false when it overflows int.
template <class Char>
bool read_number(const Char*& p, int& value)
{
    // v is at most INT_MAX before each step, so the multiplication cannot overflow a long long and
    // the range check can follow it.
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return false;
        ++p;
    }
    // With no digits the result is 0 and p has not moved. That is how a missing width becomes 0
    // and "%.f" gets precision 0.
    value = static_cast<int>(v);
    return true;
}

// args is a pointer so that a read inside emit_double advances the same list the engine reads
// from. On false, out may already hold part of the text; format_into removes it.
template <class Char>
bool format_engine(std::vector<Char, WQ_wiping_allocator<Char>>& out, const Char* format, va_list* args)
{
    writer<Char> w(out);
    constexpr bool wide = sizeof(Char) == 2;
    // The parser leaves p on the conversion character and the loop's ++p steps past it.
    for (const Char* p = format; *p; ++p) {
        if (*p != '%') {
            w.put(*p);
            continue;
        }
        ++p;
        conversion_spec spec;
        // Flags may come in any order and may repeat. A leading 0 is taken here, so "%05d" means
        // the zero flag and width 5.
        for (;; ++p) {
            if (*p == '-') spec.left = true;
            else if (*p == '+') spec.plus = true;
            else if (*p == ' ') spec.space = true;
            else if (*p == '#') spec.alt = true;
            else if (*p == '0') spec.zero = true;
            else break;
        }
        if (*p == '*') {
            int width = va_arg(*args, int);
            if (width < 0) {
                spec.left = true;
                // INT_MIN has no positive counterpart in int, so negating it would overflow.
                if (width == INT_MIN) return false;
                width = -width;
            }
            spec.width = width;
            ++p;
        } else if (!read_number(p, spec.width)) {
            return false;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(*args, int);
                // A negative '*' precision counts as none given, unlike a negative width, which
                // changes the alignment.
                spec.precision = precision < 0 ? -1 : precision;
                ++p;
            } else if (!read_number(p, spec.precision)) {
                return false;
            }
        }
        switch (*p) {
        case 'h':
            if (p[1] == 'h') { spec.length = length_modifier::hh; p += 2; }
            else { spec.length = length_modifier::h; ++p; }
            break;
        case 'l':
            if (p[1] == 'l') { spec.length = length_modifier::ll; p += 2; }
            else { spec.length = length_modifier::l; ++p; }
            break;
        case 'z': spec.length = length_modifier::z; ++p; break;
        case 'j': spec.length = length_modifier::j; ++p; break;
        case 't': spec.length = length_modifier::t; ++p; break;
        case 'L': spec.length = length_modifier::L; ++p; break;
        default: break;
        }

        const Char conversion = *p;
        switch (conversion) {
        case '%':
            w.put(static_cast<Char>('%'));
            break;
        case 'd':
        case 'i': {
            int64_t v;
            switch (spec.length) {
            // Types shorter than int are promoted when passed through "...", so an int is read and
            // then cut back: "%hhd" with 300 prints 44.
            case length_modifier::hh: v = static_cast<signed char>(va_arg(*args, int)); break;
            case length_modifier::h: v = static_cast<short>(va_arg(*args, int)); break;
            case length_modifier::ll:
            case length_modifier::j: v = va_arg(*args, long long); break;
            case length_modifier::z:
            case length_modifier::t: v = va_arg(*args, ptrdiff_t); break;
            // The l modifier lands here and reads an int, just as no modifier does; a 64-bit value
            // needs ll or j.
            default: v = va_arg(*args, int); break;
            }
            // Subtracting in unsigned arithmetic gives the right magnitude even for the lowest
            // int64_t, whose negation would overflow as a signed value.
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            emit_integer(w, spec, magnitude, v < 0, true, 10, false);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t v;
            switch (spec.length) {
            case length_modifier::hh: v = static_cast<unsigned char>(va_arg(*args, unsigned)); break;
            case length_modifier::h: v = static_cast<unsigned short>(va_arg(*args, unsigned)); break;
            case length_modifier::ll:
            case length_modifier::j: v = va_arg(*args, unsigned long long); break;
            case length_modifier::z:
            case length_modifier::t: v = va_arg(*args, size_t); break;
            default: v = va_arg(*args, unsigned); break;
            }
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
            emit_integer(w, spec, v, false, false, base, conversion == 'X');
            break;
        }
        case 'p': {
            uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
            // A new spec keeps just the width and alignment. The precision forces two digits per
            // byte, so with 8-byte pointers 0x1234 prints as 0000000000001234, in upper case and
            // without a prefix.
            conversion_spec digits;
            digits.precision = 2 * sizeof(void*);
            digits.width = spec.width;
            digits.left = spec.left;
            emit_integer(w, digits, v, false, false, 16, true);
            break;
        }
        case 'c': {
            int c = va_arg(*args, int);
            // Without a modifier the character has the format's own width; h selects narrow in a
            // wide format and l selects wide in a narrow one. Both kinds are promoted to int, so
            // the read above is the same.
            bool narrow_char = wide ? spec.length == length_modifier::h : spec.length != length_modifier::l;
            pad_around(w, spec, 1, [&] {
                if constexpr (wide) {
                    w.put(narrow_char ? widen(static_cast<char>(c)) : static_cast<char16_t>(c));
                } else {
                    w.put(narrow_char ? static_cast<char>(c) : narrow(static_cast<char16_t>(c)));
                }
            });
            break;
        }
        case 's': {
            // The same rule as for 'c', but here it also decides the pointer type read, so a
            // mismatched argument would be walked with the wrong element size.
            bool narrow_text = wide ? spec.length == length_modifier::h : spec.length != length_modifier::l;
            if (narrow_text) emit_narrow_string(w, spec, va_arg(*args, const char*));
            else emit_wide_string(w, spec, va_arg(*args, const char16_t*));
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (!emit_double(w, spec, static_cast<char>(conversion), args)) return false;
            break;
        default:
            // Unknown conversions, %n and a '%' at the end of the format.
            return false;
        }
    }
    return true;
}

template <class Char>
bool format_into(std::vector<Char, WQ_wiping_allocator<Char>>& out, const Char* format, va_list args)
{
    if (!format) return false;
    const size_t before = out.size();
    va_list copy;
    // As a parameter, a va_list may have decayed from an array to a pointer, and its address would
    // then not be a va_list*. The local copy has the proper type and leaves the caller's list
    // unadvanced.
    va_copy(copy, args);
    bool ok = format_engine(out, format, &copy);
    va_end(copy);
    if (!ok) {
        // The partial text is overwritten before the resize, because shrinking a vector leaves the
        // old elements in its spare capacity. Text that was in out before the call is kept.
        WQ_secure_wipe(out.data() + before, (out.size() - before) * sizeof(Char));
        out.resize(before);
    }
    return ok;
}

}  // namespace

// The new text is added after whatever out already holds. On false, which includes a null format,
// out has its former contents.
bool WQ_vformat(WQ_wide_text& out, const char16_t* format, va_list args)
{
    return format_into(out, format, args);
}

bool WQ_vformat(WQ_narrow_text& out, const char* format, va_list args)
{
    return format_into(out, format, args);
}

// In a wide format a plain %s takes a const char16_t* and %hs a const char*.
bool WQ_format(WQ_wide_text& out, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = format_into(out, format, args);
    va_end(args);
    return ok;
}

// In a narrow format a plain %s takes a const char* and %ls a const char16_t*, whose characters
// above 0xff come out as '?'.
bool WQ_format(WQ_narrow_text& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = format_into(out, format, args);
    va_end(args);
    return ok;
}
