// Text conversions at the platform boundary.
#include <gtest/gtest.h>

#include "platform/text.h"

using namespace wq::platform;

TEST(PlatformText, Utf8RoundTripsAndReplacesMalformedInput)
{
    std::u16string text = u"K\u00e4se \u20ac \U0001F511";
    EXPECT_EQ(from_utf8(to_utf8(text)), text);
    EXPECT_EQ(from_utf8("\xc3"), u"\ufffd");             // cut short
    EXPECT_EQ(from_utf8("\xc0\xaf"), u"\ufffd\ufffd");   // overlong
    EXPECT_EQ(to_utf8(u"\xd800x"), "\xef\xbf\xbdx");     // lone surrogate
}

TEST(PlatformText, DefaultCodePageIsLatin1)
{
    EXPECT_EQ(multi_byte_to_wide(CP_ACP, "\xe4\xff"), u"\u00e4\u00ff");
    EXPECT_EQ(wide_to_multi_byte(CP_ACP, u"\u00e4\u20ac"), "\xe4?");
    EXPECT_EQ(multi_byte_to_wide(CP_UTF8, "\xc3\xa4"), u"\u00e4");
}
