// Reading "%d" numbers and case-insensitive names out of document text.
#include <gtest/gtest.h>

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
