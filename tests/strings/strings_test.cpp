// WQ_string and WQ_stringf: null versus empty, copies, substrings, base64 in
// both directions, file-time and local-time texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <string>
#include <vector>

#include "foundation/wq_string.h"
#include "platform/com.h"
#include "platform/text.h"

namespace {

std::string show(const WQ_string& s)
{
    return s.is_null() ? std::string("<null>") : wq::platform::to_utf8(s.view());
}

const char16_t* const null_text = nullptr;

}  // namespace

TEST(WQ_string, NullIsDistinctFromEmpty)
{
    WQ_string null_string(null_text);
    WQ_string empty;
    EXPECT_TRUE(null_string.is_null());
    EXPECT_FALSE(empty.is_null());
    EXPECT_FALSE(null_string.equals(empty));
    EXPECT_TRUE(null_string.differs(empty));
    EXPECT_TRUE(null_string.is_empty());
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(null_string.length(), 0u);
    EXPECT_TRUE(null_string.equals(null_text));
    EXPECT_FALSE(empty.equals(null_text));
    EXPECT_TRUE(empty.equals(u""));
    EXPECT_EQ(null_string.get_text(), nullptr);
    EXPECT_EQ(null_string.duplicate(), nullptr);
    EXPECT_EQ(null_string.to_bstr(), nullptr);
    EXPECT_TRUE(WQ_string(static_cast<const WQ_string*>(nullptr)).is_null());
    EXPECT_TRUE(WQ_string(static_cast<const char*>(nullptr)).is_null());
    // Comparison is exact and case-sensitive.
    EXPECT_FALSE(WQ_string(u"Key").equals(u"key"));
    EXPECT_FALSE(WQ_string(u"Key").equals(u"Key "));
}

TEST(WQ_string, ViewsEndAtTheirLengthOrAnEmbeddedNul)
{
    const char16_t text[] = u"abc\0def";
    EXPECT_TRUE(WQ_string(std::u16string_view(text, 2)).equals(u"ab"));
    WQ_string cut(std::u16string_view(text, 7));
    EXPECT_TRUE(cut.equals(u"abc"));
    EXPECT_EQ(cut.length(), 3u);
    EXPECT_TRUE(WQ_string(std::u16string_view()).is_null());
    EXPECT_TRUE(WQ_stringf("%c%c%c", 'x', 0, 'y').equals(u"x"));
}

TEST(WQ_string, NarrowTextUsesTheDefaultCodePage)
{
    EXPECT_TRUE(WQ_string("K\xe4se \xff").equals(u"K\u00e4se \u00ff"));
    EXPECT_TRUE(WQ_string("").equals(u""));
}

TEST(WQ_string, AssignAndAppend)
{
    WQ_string s(u"abcdef");
    s.assign(s);
    EXPECT_TRUE(s.equals(u"abcdef"));
    s.assign(s.get_text() + 2);  // a tail of its own buffer
    EXPECT_TRUE(s.equals(u"cdef"));
    s.append(null_text);
    EXPECT_TRUE(s.equals(u"cdef"));
    s.append(s);
    EXPECT_TRUE(s.equals(u"cdefcdef"));
    s.assign(null_text);
    EXPECT_TRUE(s.is_null());
    s.append(u"x");  // a null string counts as "" on the left
    EXPECT_TRUE(s.equals(u"x"));

    WQ_string moved(std::move(s));
    EXPECT_TRUE(moved.equals(u"x"));
    WQ_string target(u"old");
    target = std::move(moved);
    EXPECT_TRUE(target.equals(u"x"));
}

TEST(WQ_string, Concatenation)
{
    const struct {
        const char16_t* left;
        const char16_t* right;
        const char16_t* joined;  // null: a null string
    } cases[] = {
        {u"ab", u"cd", u"abcd"}, {u"ab", nullptr, u"ab"}, {nullptr, u"cd", u"cd"},
        {nullptr, nullptr, nullptr}, {u"", u"", u""},
    };
    for (const auto& c : cases) {
        WQ_string joined = WQ_string(c.left) + WQ_string(c.right);
        SCOPED_TRACE(show(joined));
        EXPECT_TRUE(joined.equals(c.joined));
    }
}

TEST(WQ_string, Substring)
{
    const WQ_string text(u"abcdef");
    const struct {
        size_t start;
        long long count;  // -1: to the end
        const char16_t* result;  // null: fails
    } cases[] = {
        {0, -1, u"abcdef"}, {5, -1, u"f"},    {6, -1, nullptr}, {2, 3, u"cde"}, {2, 4, u"cdef"},
        {2, 5, nullptr},    {3, 0, u""},      {6, 0, nullptr},  {0, 6, u"abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "," << c.count);
        WQ_string out(u"untouched");
        bool ok = c.count < 0 ? text.substring(c.start, out)
                              : text.substring(c.start, static_cast<size_t>(c.count), out);
        EXPECT_EQ(ok, c.result != nullptr);
        EXPECT_TRUE(out.equals(c.result ? c.result : u"untouched"));
    }
    WQ_string out(u"untouched");
    EXPECT_FALSE(text.substring(1, static_cast<size_t>(-1), out));  // start + count wraps
    EXPECT_FALSE(WQ_string(null_text).substring(0, out));
    EXPECT_FALSE(WQ_string().substring(0, 0, out));
}

TEST(WQ_string, DuplicateAndBstr)
{
    WQ_string s(u"K\u00e4se");
    char16_t* copy = s.duplicate();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, s.get_text());
    EXPECT_EQ(std::u16string(copy), u"K\u00e4se");
    WQ_free_text(copy);

    BSTR b = s.to_bstr();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(std::u16string(b), u"K\u00e4se");
    SysFreeString(b);
}

TEST(WQ_string, Base64Encoding)
{
    const struct {
        const char* bytes;
        const char16_t* text;
    } cases[] = {
        {"", u""},           {"f", u"Zg=="},         {"fo", u"Zm8="},         {"foo", u"Zm9v"},
        {"foob", u"Zm9vYg=="}, {"fooba", u"Zm9vYmE="}, {"foobar", u"Zm9vYmFy"},
        {"\xff\xfe\xfd", u"//79"}, {"\xfb\xef", u"++8="},
    };
    for (const auto& c : cases) {
        WQ_string encoded(c.bytes, std::char_traits<char>::length(c.bytes), 0);
        SCOPED_TRACE(show(encoded));
        EXPECT_TRUE(encoded.equals(c.text));
    }
    EXPECT_TRUE(WQ_string(nullptr, 0, 0).equals(u""));
    EXPECT_TRUE(WQ_string("abc", 3, 1).is_null());
    EXPECT_TRUE(WQ_string(nullptr, 3, 0).is_null());
}

TEST(WQ_string, Base64Decoding)
{
    const struct {
        const char16_t* text;
        std::string bytes;
    } cases[] = {
        {u"", ""},
        {u"Zm9vYmFy", "foobar"},
        {u"Zm9v\r\nYmFy", "foobar"},         // line breaks are dropped
        {u" Z m 9 v\tY m E = ", "fooba"},     // so is other white space
        {u"Zm9v!*Y?m~E=", "fooba"},           // and every other stranger
        {u"Zg", ""},                          // two characters: no complete group
        {u"Zg==", "f"},
        {u"Zm8=", "fo"},
        {u"Zm9vY", "foo"},                    // a short tail is ignored
        {u"Z===", ""},                        // one significant character gives nothing
        {u"====", ""},
        {u"Zg==Zm8=", std::string("f") + "fo"},  // decoding goes on after padding
        {u"AAAA", std::string(3, '\0')},
        {u"//79", "\xff\xfe\xfd"},
        {u"Zm9vYmE", "foo"},                  // a whole group, then a short tail
        {u"Zm=vYmFy", "fbar"},                // padding inside a group ends its bytes
        {u"Zm9vYmFy\u0100Zg==", "foobarf"},   // beyond ASCII is a stranger too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wq::platform::to_utf8(c.text));
        WQ_secure_bytes out;
        ASSERT_TRUE(WQ_string(c.text).decode_base64(out, 0));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);

        uint8_t* buffer = nullptr;
        size_t length = 99;
        ASSERT_TRUE(WQ_string(c.text).decode_base64(&buffer, &length, 0));
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(std::string(buffer, buffer + length), c.bytes);
        WQ_free_bytes(buffer, length);

        // The decoder for texts of known length, counting and writing.
        const std::u16string_view text(c.text);
        uint8_t direct[32];
        ASSERT_EQ(WQ_decode_base64_text(text, nullptr), c.bytes.size());
        ASSERT_EQ(WQ_decode_base64_text(text, direct), c.bytes.size());
        EXPECT_EQ(std::string(direct, direct + c.bytes.size()), c.bytes);
    }

    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    size_t length = 5;
    EXPECT_FALSE(WQ_string(null_text).decode_base64(&buffer, &length, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(WQ_string(u"Zm9v").decode_base64(&buffer, &length, 1));
    WQ_secure_bytes out{1, 2};
    EXPECT_FALSE(WQ_string(u"Zm9v").decode_base64(out, 7));
    EXPECT_TRUE(out.empty());
}

// The decoding rules, one character at a time: characters outside the
// alphabet and '=' are dropped; every four significant ones make a group,
// which gives a byte per character before its first '=', less one.
std::string base64_by_the_rules(std::u16string_view text)
{
    static const std::u16string alphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    int group[4];
    int filled = 0;
    for (char16_t c : text) {
        const size_t at = alphabet.find(c);
        if (at == std::u16string::npos && c != u'=') continue;
        group[filled++] = at == std::u16string::npos ? -1 : static_cast<int>(at);
        if (filled < 4) continue;
        filled = 0;
        int significant = 0;
        while (significant < 4 && group[significant] >= 0) ++significant;
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 6 | static_cast<uint32_t>(i < significant ? group[i] : 0);
        for (int i = 0; i + 1 < significant; ++i) bytes += static_cast<char>(bits >> (16 - 8 * i));
    }
    return bytes;
}

// Long texts are decoded sixteen characters at a time where all sixteen are
// plain: a stranger at any place of such a run, of any kind, decodes as the
// rules say, and so do texts mixing strangers in at random (a fixed seed).
TEST(WQ_string, Base64DecodingOfLongTextsFollowsTheRules)
{
    std::vector<uint8_t> source;
    for (int i = 0; i < 60; ++i) source.push_back(static_cast<uint8_t>(i * 89 + 7));
    const std::u16string plain(WQ_string(source.data(), source.size(), 0).view());
    ASSERT_EQ(plain.size(), 80u);
    // Every high half of a byte from 8 on, units whose low byte is of the
    // alphabet, and ASCII strangers.
    const char16_t strangers[] = {u' ',      u'\n',     u'=',      u'!',      u'\x7f',    u'\u0085', u'\u0090',
                                  u'\u00a0', u'\u00b0', u'\u00c1', u'\u00d0', u'\u00e0', u'\u00ff', u'\u0141',
                                  u'\u2b2f', u'\u012f', u'\uff21', u'\u8041'};
    std::vector<std::u16string> texts;
    for (char16_t stranger : strangers)
        for (size_t at = 0; at <= plain.size(); ++at) texts.push_back(plain.substr(0, at) + stranger + plain.substr(at));
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    for (int n = 0; n < 400; ++n) {
        std::u16string text;
        const size_t length = 16 + n % 90;
        for (size_t i = 0; i < length; ++i) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            text += (seed >> 60) == 0 ? strangers[(seed >> 8) % std::size(strangers)] : plain[(seed >> 16) % plain.size()];
        }
        texts.push_back(text);
    }
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(wq::platform::to_utf8(text.c_str()));
        const std::string expected = base64_by_the_rules(text);
        std::vector<uint8_t> room(text.size() / 4 * 3 + 3);
        ASSERT_EQ(WQ_decode_base64_text(text, nullptr), expected.size());
        ASSERT_EQ(WQ_decode_base64_text(text, room.data()), expected.size());
        EXPECT_EQ(std::string(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
        WQ_secure_bytes out;
        ASSERT_TRUE(WQ_string(text.c_str()).decode_base64(out, 0));
        EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    }
}

TEST(WQ_string, Base64RoundTripsEveryLength)
{
    std::vector<uint8_t> bytes;
    for (size_t n = 0; n < 300; ++n) {
        WQ_string text(bytes.data(), bytes.size(), 0);
        ASSERT_EQ(text.length(), (n + 2) / 3 * 4);
        WQ_secure_bytes back;
        ASSERT_TRUE(text.decode_base64(back, 0));
        ASSERT_EQ(std::vector<uint8_t>(back.begin(), back.end()), bytes) << n;
        bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
    }
}

TEST(WQ_string, FileTimeText)
{
    constexpr uint64_t tick = 10000000;
    const struct {
        uint64_t time;
        const char16_t* text;  // null: cannot be converted
        int day_of_week;
    } cases[] = {
        {0, u"1601-01-01 00:00:00", 1},
        {tick - 1, u"1601-01-01 00:00:00", 1},
        {50975999999999, u"1601-02-28 23:59:59", 3},
        {116444735990000000, u"1969-12-31 23:59:59", 3},
        {116444736000000000, u"1970-01-01 00:00:00", 4},
        {125963012960000000, u"2000-02-29 12:34:56", 2},
        {2650467743999999999, u"9999-12-31 23:59:59", 5},
        {0x7fffffffffffffff, u"30828-09-14 02:48:05", 4},
        {0x8000000000000000, nullptr, 0},
        {0xffffffffffffffff, nullptr, 0},
    };
    for (const auto& c : cases) {
        WQ_string text(WQ_file_time{c.time});
        SCOPED_TRACE(show(text));
        EXPECT_TRUE(text.equals(c.text));
        wq::platform::system_time fields{};
        EXPECT_EQ(WQ_file_time_to_system_time(c.time, fields), c.text != nullptr);
        if (c.text) {
            EXPECT_EQ(fields.day_of_week, c.day_of_week);
        }
    }
    wq::platform::system_time fields{};
    ASSERT_TRUE(WQ_file_time_to_system_time(125963012960000000 + 1234567, fields));
    EXPECT_EQ(fields.milliseconds, 123);
}

TEST(WQ_string, LocalTimeText)
{
    wq::platform::system_time t{2024, 3, 0, 7, 9, 5, 1, 0};
    EXPECT_TRUE(WQ_time_text(t).equals(u"2024-03-07 09:05:01"));
    // The clock's own text has the same shape.
    WQ_string now = WQ_local_time_text();
    ASSERT_EQ(now.length(), 19u);
    for (size_t i : {4u, 7u}) EXPECT_EQ(now.get_text()[i], u'-');
    EXPECT_EQ(now.get_text()[10], u' ');
    EXPECT_EQ(now.get_text()[13], u':');
}

TEST(WQ_stringf, FormatsWideAndNarrow)
{
    EXPECT_TRUE(WQ_stringf(u"%s=%c%d", u"K\u00e4y", u'\u20ac', -7).equals(u"K\u00e4y=\u20ac-7"));
    EXPECT_TRUE(WQ_stringf("%s=%d", "K\xe4y", 42).equals(u"K\u00e4y=42"));
    EXPECT_TRUE(WQ_stringf(static_cast<const char16_t*>(nullptr)).equals(u""));
    EXPECT_TRUE(WQ_stringf(static_cast<const char*>(nullptr)).equals(u""));
    // A malformed format gives nothing at all.
    EXPECT_TRUE(WQ_stringf(u"100%").is_null());
    EXPECT_TRUE(WQ_stringf("%q").is_null());
    EXPECT_TRUE(WQ_stringf(WQ_string(u"copy")).equals(u"copy"));
}

TEST(WQ_stringf, HasNoLimitButMemory)
{
    for (size_t n : {4095u, 4096u, 4097u, 300000u}) {
        std::u16string big(n, u'x');
        WQ_stringf s(u"[%s]", big.c_str());
        ASSERT_EQ(s.length(), n + 2);
        EXPECT_EQ(s.get_text()[n], u'x');
        EXPECT_EQ(s.get_text()[n + 1], u']');
        std::string narrow_big(n, 'y');
        EXPECT_EQ(WQ_stringf("%s.", narrow_big.c_str()).length(), n + 1);
    }
}

// Short texts are held inside the string and longer ones on the heap; every
// operation gives the same text whichever form each side is in, around the
// limit between the two (19 characters are held inside, 20 are not).
TEST(WQ_string, TextsOnBothSidesOfTheInlineLimit)
{
    const size_t lengths[] = {0, 1, 15, 16, 18, 19, 20, 21, 31, 38, 80};
    auto text_of = [](size_t n, char16_t first) {
        std::u16string t;
        for (size_t i = 0; i < n; ++i) t += static_cast<char16_t>(first + i % 23);
        return t;
    };
    for (size_t a : lengths) {
        const std::u16string left = text_of(a, u'a');
        SCOPED_TRACE("left length " + std::to_string(a));
        WQ_string s(left.c_str());
        WQ_string copy(s);
        EXPECT_EQ(copy.view(), left);
        EXPECT_FALSE(copy.is_null());
        EXPECT_NE(copy.get_text(), s.get_text());
        WQ_string moved(std::move(copy));
        EXPECT_EQ(moved.view(), left);
        EXPECT_TRUE(copy.is_null());
        EXPECT_EQ(copy.length(), 0u);

        for (size_t b : lengths) {
            const std::u16string right = text_of(b, u'A');
            SCOPED_TRACE("right length " + std::to_string(b));
            WQ_string target(right.c_str());
            target = s;
            EXPECT_EQ(target.view(), left);
            EXPECT_EQ(s.view(), left);
            WQ_string other(right.c_str());
            target = std::move(other);
            EXPECT_EQ(target.view(), right);
            EXPECT_TRUE(other.is_null());
            WQ_string nothing(null_text);
            target = nothing;
            EXPECT_TRUE(target.is_null());
            target = s;
            target.append(right.c_str());
            EXPECT_EQ(target.view(), left + right);
            WQ_string joined = s + WQ_string(right.c_str());
            EXPECT_EQ(joined.view(), left + right);
            // A tail of its own buffer, then a substring into itself.
            const size_t cut = std::min(b, joined.length());
            joined.assign(joined.get_text() + cut);
            EXPECT_EQ(joined.view(), (left + right).substr(cut));
            if (joined.length() > 1) {
                ASSERT_TRUE(joined.substring(1, joined));
                EXPECT_EQ(joined.view(), (left + right).substr(cut + 1));
            }
        }
        // The null string and "" stay apart in either form of the other side.
        EXPECT_FALSE(s.equals(WQ_string(null_text)));
        EXPECT_EQ(s.equals(WQ_string(u"")), a == 0);
    }
}

// Strings kept in a growing list keep their texts when the list moves them.
TEST(WQ_string, ListsOfShortAndLongTextsSurviveGrowth)
{
    std::vector<WQ_string> list;
    std::vector<std::u16string> model;
    for (int i = 0; i < 200; ++i) {
        std::u16string t(static_cast<size_t>(i % 60), static_cast<char16_t>(u'a' + i % 26));
        model.push_back(t);
        list.emplace_back(t.c_str());
    }
    std::vector<WQ_string> copy = list;
    for (size_t i = 0; i < model.size(); ++i) {
        EXPECT_EQ(list[i].view(), model[i]);
        EXPECT_EQ(copy[i].view(), model[i]);
    }
}
