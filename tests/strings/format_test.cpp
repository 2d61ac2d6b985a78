// The foundation's printf-style formatter: narrow formats against the C
// library's snprintf, the same formats in UTF-16, and the system's own rules
// (32-bit l, wide %s and %c, %p, refusal of malformed formats).
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/format.h"
#include "platform/text.h"

namespace {

// Maps each byte to the code point of the same value. The cast to unsigned char comes first
// because plain char can be signed: byte E4 would otherwise become U+FFE4 instead of U+00E4.
std::u16string widen(const std::string& s)
{
    std::u16string out;
    for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

// Copies by range and not up to a terminator, so the comparison covers the whole length of the
// output, including a zero character inside it.
std::string text_of(const WQ_narrow_text& t) { return std::string(t.begin(), t.end()); }
std::u16string text_of(const WQ_wide_text& t) { return std::u16string(t.begin(), t.end()); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Formats with snprintf and with ours, narrow and (when the arguments hold no
// strings) wide, and compares.
template <class... A>
void expect_like_snprintf(bool also_wide, const char* format, A... args)
{
    SCOPED_TRACE(format);
    // The first call only measures. For "%i" with 42 it returns 2, the buffer gets 3 characters to
    // make room for the terminator, and the resize below cuts it back to 2.
    int n = std::snprintf(nullptr, 0, format, args...);
    ASSERT_GE(n, 0);
    std::string expected(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(expected.data(), expected.size(), format, args...);
    expected.resize(static_cast<size_t>(n));

    WQ_narrow_text narrow;
    ASSERT_TRUE(WQ_format(narrow, format, args...));
    EXPECT_EQ(text_of(narrow), expected);
    // In a wide format %s expects UTF-16 text, so the narrow strings in the arguments would be
    // read as the wrong type. Callers pass false whenever a string is among them.
    if (also_wide) {
        std::u16string wide_format = widen(format);
        WQ_wide_text wide;
        ASSERT_TRUE(WQ_format(wide, wide_format.c_str(), args...));
        EXPECT_EQ(text_of(wide), widen(expected));
    }
}
#pragma GCC diagnostic pop

// Returns the formatter's own container and not a standard string, so a test can look at its size
// and ends directly. The caller names Text, while Char follows from the format.
template <class Text, class Char>
Text formatted(const Char* format, ...)
{
    Text out;
    va_list args;
    va_start(args, format);
    bool ok = WQ_vformat(out, format, args);
    va_end(args);
    EXPECT_TRUE(ok);
    return out;
}

// Goes through the va_list entry point, whereas expect_like_snprintf calls WQ_format. A failed
// format is recorded, and the text gathered so far is returned.
std::u16string wide(const char16_t* format, ...)
{
    WQ_wide_text out;
    va_list args;
    va_start(args, format);
    EXPECT_TRUE(WQ_vformat(out, format, args));
    va_end(args);
    return text_of(out);
}

std::string narrow(const char* format, ...)
{
    WQ_narrow_text out;
    va_list args;
    va_start(args, format);
    EXPECT_TRUE(WQ_vformat(out, format, args));
    va_end(args);
    return text_of(out);
}

}  // namespace

// No conversion here uses a single l, because the C library on the host may take a long as 64 bits
// where this formatter takes 32. That rule has a test of its own.
TEST(WQ_format, IntegersMatchSnprintf)
{
    // INT_MIN is included because its magnitude does not fit in an int, so printing it by negating
    // the value as an int would fail.
    expect_like_snprintf(true, "%d|%d|%d|%d", 0, -1, INT_MAX, INT_MIN);
    expect_like_snprintf(true, "%i", 42);
    expect_like_snprintf(true, "[%4d][%4d][%4d]", 7, -7, 12345);
    expect_like_snprintf(true, "[%-4d][%04d][%+d][% d][%+ d]", 7, -7, 5, 5, 5);
    // A precision switches off the zero flag: "%05.3d" of 7 gives two spaces and 007. With
    // precision 0 the value 0 prints no digits at all.
    expect_like_snprintf(true, "[%.3d][%.0d][%5.3d][%05.3d][%-05d]", 7, 0, -7, 7, 3);
    expect_like_snprintf(true, "%08X %08x %X", 0xABCu, 0xDEADBEEFu, 0u);
    // The 0x prefix is left out for the value zero. For 255 with "%#08x" the prefix counts toward
    // the width, giving 0x0000ff.
    expect_like_snprintf(true, "[%#x][%#x][%#X][%#08x][%#.0x]", 0u, 255u, 255u, 255u, 0u);
    expect_like_snprintf(true, "[%o][%#o][%#o][%#.3o][%.0o][%#.0o]", 8u, 0u, 8u, 8u, 0u, 0u);
    expect_like_snprintf(true, "%u %u", 4294967295u, 0u);
    // The argument is cut to 16 bits before printing: 0x12345 prints as 2345, 70000 as 4464, and
    // -1 as 65535 when unsigned.
    expect_like_snprintf(true, "%hX %04hX %hd %hu", 0x12345, 0xBEEF, 70000, -1);
    // Here 8 bits remain: 300 prints as 44 and 0x1ff as ff.
    expect_like_snprintf(true, "%hhd %hhu %hhx", 300, -1, 0x1ff);
    expect_like_snprintf(true, "%lld %llu %llx %016llX", LLONG_MIN, ULLONG_MAX, 0x123456789abcull, 42ull);
    expect_like_snprintf(true, "%zu %zd %zx", SIZE_MAX, static_cast<ptrdiff_t>(-5), static_cast<size_t>(255));
    expect_like_snprintf(true, "%jd %td", static_cast<intmax_t>(-9), static_cast<ptrdiff_t>(9));
    // A negative width from an argument means left-justified in its absolute value, so -6 pads on
    // the right to six. A negative precision counts as none given.
    expect_like_snprintf(true, "[%*d][%*d][%.*d][%.*d][%-*d]", 6, 42, -6, 42, 4, 42, -1, 42, 5, 1);
    expect_like_snprintf(true, "%d,%d,%d,%d", 1, 2, 3, 4);
    expect_like_snprintf(true, "%04d-%02d-%02d %02d:%02d:%02d", 2024, 3, 7, 9, 5, 1);
    expect_like_snprintf(true, "0x%08x 100%% %x", 0x80070005u, -1);
}

TEST(WQ_format, CharactersStringsAndDoublesMatchSnprintf)
{
    expect_like_snprintf(true, "[%c][%3c][%-3c]", 'A', 'b', 'c');
    expect_like_snprintf(false, "[%s][%.2s][%5s][%-5s][%.*s][%.0s]", "abc", "abc", "ab", "ab", 3, "abcdef", "x");
    expect_like_snprintf(false, "Failed to open existing keystore file: %s\n", "E:\\a b.wks");
    // The byte E4 is not valid UTF-8 on its own and must still pass through unchanged, since
    // narrow text is copied and not decoded.
    expect_like_snprintf(false, "%s", "K\xe4se");
    // The arguments are all numbers, so the wide run is compared too. It must give the same
    // digits, exponents and hexadecimal form as the narrow one.
    expect_like_snprintf(true, "[%.3f][%e][%g][%10.2f][%-+8.1e][%G][%#.0f][%a]", 3.14159, 1e10, 0.0001, -2.5,
                         12345.678, 1e-10, 2.0, 1.5);
    expect_like_snprintf(true, "[%Lf]", 2.5L);
}

TEST(WQ_format, LongIsThirtyTwoBits)
{
    // "%lu" and "%lX" take a DWORD, as in the system's formats.
    EXPECT_EQ(narrow("%lu", 4294967295u), "4294967295");
    // The %s that follows shows that the 32-bit number used up exactly its own argument.
    EXPECT_EQ(narrow("[0x%08lX] %s", 0x80070005u, "x"), "[0x80070005] x");
    EXPECT_EQ(wide(u"%ld|%lx", -2, 0xCAFEu), u"-2|cafe");
}

// Covers both directions between narrow and wide. In the narrow result the euro sign and the key
// symbol become one question mark each, so a surrogate pair is replaced as one character and not
// as two units.
TEST(WQ_format, WideStringsAndCharacters)
{
    EXPECT_EQ(wide(u"%s|%ls|%c|%lc", u"K\u00e4se \U0001F511", u"x", u'\u20ac', u'\u00e4'),
              u"K\u00e4se \U0001F511|x|\u20ac|\u00e4");
    EXPECT_EQ(wide(u"[%5s][%-4s][%.1s][%3c]", u"ab", u"ab", u"\u20acx", u'z'), u"[   ab][ab  ][\u20ac][  z]");
    // The h prefix selects narrow text inside a wide format. Byte E4 widens to U+00E4, the same
    // mapping that widen uses.
    EXPECT_EQ(wide(u"%hs|%hc", "K\xe4se", 'q'), u"K\u00e4se|q");
    EXPECT_EQ(wide(u"%s|%hs", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
              u"(null)|(null)");
    // A narrow format takes wide text through l; the code page lacks most of it.
    EXPECT_EQ(narrow("%ls|%lc|%lc", u"a\u00e4\u20ac\U0001F511b", u'\u00e4', u'\u20ac'), "a\xe4??b|\xe4|?");
    EXPECT_EQ(narrow("%s", static_cast<const char*>(nullptr)), "(null)");

    // "%.*s" reads no further than the precision: these runs have no terminator.
    std::vector<char16_t> run{u'a', u'b', u'c'};
    EXPECT_EQ(wide(u"P:%.*s::AddRef", 3, run.data()), u"P:abc::AddRef");
    std::vector<char> narrow_run{'d', 'e'};
    EXPECT_EQ(narrow("%.*s!", 2, narrow_run.data()), "de!");
}

TEST(WQ_format, PointersShowSixteenUpperCaseDigits)
{
    EXPECT_EQ(wide(u"[%p]", reinterpret_cast<void*>(0xdeadbeefULL)), u"[00000000DEADBEEF]");
    EXPECT_EQ(narrow("[%p]", static_cast<void*>(nullptr)), "[0000000000000000]");
    // The sixteen digits are fixed and the width only adds spaces around them: 20 puts four in
    // front, and -18 puts two behind. No 0x is written.
    EXPECT_EQ(narrow("[%20p][%-18p]", reinterpret_cast<void*>(0xabcULL), reinterpret_cast<void*>(1ULL)),
              "[    0000000000000ABC][0000000000000001  ]");
}

TEST(WQ_format, MalformedFormatsFailAndLeaveTheOutput)
{
    // The list mixes formats that end too early, unknown conversions, and widths or precisions
    // beyond the range of an int. "%n" counts as malformed too.
    const char* cases[] = {"%", "abc%", "%q", "%n", "%5", "%ll", "%.", "%-", "%99999999999d", "%.99999999999d", "%hk"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        // The prefilled text shows that a failure takes back its own output. For "abc%" the valid
        // letters in front must not remain after "keep".
        WQ_narrow_text n{'k', 'e', 'e', 'p'};
        int count = 0;
        // The first argument is a pointer to count, so an implementation of "%n" would have
        // somewhere to write. The check that count is still 0 proves that it did not.
        EXPECT_FALSE(WQ_format(n, c, &count, 1, 2));
        EXPECT_EQ(text_of(n), "keep");
        EXPECT_EQ(count, 0);
        std::u16string wide_case = widen(c);
        WQ_wide_text w{u'k'};
        EXPECT_FALSE(WQ_format(w, wide_case.c_str(), &count, 1, 2));
        EXPECT_EQ(text_of(w), u"k");
    }
    WQ_wide_text w;
    EXPECT_FALSE(WQ_format(w, static_cast<const char16_t*>(nullptr)));
    // The first conversion is valid and has its argument, and the fault comes only at the end. The
    // output must still be empty afterwards.
    EXPECT_FALSE(WQ_format(w, u"%d%", 5));
    EXPECT_TRUE(w.empty());
}

TEST(WQ_format, AppendsAndLeavesTheCallersArgumentList)
{
    // A va_list that a callee has read from cannot be used again, so the second call works only if
    // WQ_vformat reads from a copy. The leading '>' shows that both calls append and do not
    // replace.
    auto twice = [](const char16_t* format, ...) {
        WQ_wide_text out{u'>'};
        va_list args;
        va_start(args, format);
        EXPECT_TRUE(WQ_vformat(out, format, args));
        EXPECT_TRUE(WQ_vformat(out, format, args));  // the same arguments again
        va_end(args);
        return text_of(out);
    };
    EXPECT_EQ(twice(u"%d:%s;", 7, u"x"), u">7:x;7:x;");

    // A width taken from an argument can make the output very long: 99999 spaces and one digit.
    // This has to work without a fixed limit on the size of a field.
    auto big = formatted<WQ_wide_text>(u"%*d", 100000, 1);
    ASSERT_EQ(big.size(), 100000u);
    EXPECT_EQ(big.back(), u'1');
    EXPECT_EQ(big.front(), u' ');
}
