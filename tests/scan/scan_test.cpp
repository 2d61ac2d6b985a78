// Reading "%d" numbers and case-insensitive names out of document text.
#include <gtest/gtest.h>

#include <iterator>
#include <string_view>

#include "foundation/scan.h"

TEST(ScanDecimal, ReadsLikeTheCConversion)
{
    const struct {
        const char16_t* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {u"256", true, 256},     {u"  42", true, 42},      {u"12abc", true, 12},
        {u"-1", true, -1},       {u"+7", true, 7},         {u"abc", false, 0},
        {u"", false, 0},         {u"-", false, 0},         {u" -x", false, 0},
        {u"4294967295", true, -1},
    };
    for (const auto& c : cases) {
        int32_t value = 99;
        EXPECT_EQ(WQ_scan_decimal(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 99);
    }
    int32_t untouched = 5;
    EXPECT_FALSE(WQ_scan_decimal(nullptr, untouched));
    EXPECT_EQ(untouched, 5);
}

TEST(ScanDecimal, AsciiCaseFolding)
{
    EXPECT_TRUE(WQ_equals_ascii_nocase(u"KeyStore", u"KEYSTORE"));
    EXPECT_FALSE(WQ_equals_ascii_nocase(u"\u00c4", u"\u00e4"));  // only ASCII letters fold
    EXPECT_FALSE(WQ_equals_ascii_nocase(u"key", u"keys"));
    EXPECT_TRUE(WQ_equals_ascii_nocase(nullptr, nullptr));
    EXPECT_FALSE(WQ_equals_ascii_nocase(u"", nullptr));
}

// The overload for texts of known length answers as the one for terminated
// texts, also for the characters one bit away from a letter's other case.
TEST(ScanDecimal, AsciiCaseFoldingOfViewsAgrees)
{
    const struct {
        const char16_t* a;
        const char16_t* b;
    } pairs[] = {
        {u"base64", u"BASE64"}, {u"Infinite", u"infinitE"}, {u"true", u"false"}, {u"@", u"`"},
        {u"[", u"{"},           {u"]", u"}"},               {u"^", u"~"},        {u"\u00c4", u"\u00e4"},
        {u"z", u"Z"},           {u"a1", u"A1"},             {u"1", u"\u0011"},   {u"", u""},
        {u"key", u"keys"},      {u"A", u"a\u00a0"},
        // Longer texts are compared four units at a time before any folding.
        {u"InactivityTimeout", u"inactivitytimeout"}, {u"InactivityTimeout", u"InactivityTimeouT"},
        {u"KeyInfo@", u"KeyInfo`"}, {u"KeyInfo@x", u"KeyInfo`x"}, {u"CreationTime", u"CreationTime"},
        {u"CreationTime", u"CreationTimf"}, {u"ABCD\u00c4EFG", u"abcd\u00e4efg"},
    };
    for (size_t i = 0; i < std::size(pairs); ++i) {
        SCOPED_TRACE(i);
        const auto& p = pairs[i];
        EXPECT_EQ(WQ_equals_ascii_nocase(std::u16string_view(p.a), std::u16string_view(p.b)),
                  WQ_equals_ascii_nocase(p.a, p.b));
        EXPECT_EQ(WQ_equals_ascii_nocase(std::u16string_view(p.b), std::u16string_view(p.a)),
                  WQ_equals_ascii_nocase(p.a, p.b));
    }
}
