// WQ_guid: lenient parsing of the two text shapes and the canonical text.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/wq_guid.h"
#include "foundation/wq_string.h"
#include "platform/text.h"

namespace {

constexpr GUID sample = {0x2F236717, 0x05F6, 0x4E95, {0xA6, 0x3C, 0xB6, 0x5D, 0x2A, 0xEB, 0x22, 0xC6}};
constexpr const char16_t* sample_text = u"{2F236717-05F6-4E95-A63C-B65D2AEB22C6}";

}  // namespace

TEST(WQ_guid, ParsesTheTwoShapes)
{
    const struct {
        const char16_t* text;
        bool parses;
        GUID value;
    } cases[] = {
        {u"{2F236717-05F6-4E95-A63C-B65D2AEB22C6}", true, sample},
        {u"2f236717-05f6-4e95-a63c-b65d2aeb22c6", true, sample},
        {u"{2f236717-05F6-4e95-A63c-b65D2AEB22C6}", true, sample},
        // Not a hexadecimal digit: counts as 0, no error.
        {u"{2G236717-05F6-4E95-A63C-B65D2AEB22CZ}", true,
         {0x20236717, 0x05F6, 0x4E95, {0xA6, 0x3C, 0xB6, 0x5D, 0x2A, 0xEB, 0x22, 0xC0}}},
        // Beyond ASCII, even where the low byte is a digit's ('F' under U+0146).
        {u"{2F236717-05F6-4E95-A63C-B65D2AEB22C\u0146}", true,
         {0x2F236717, 0x05F6, 0x4E95, {0xA6, 0x3C, 0xB6, 0x5D, 0x2A, 0xEB, 0x22, 0xC0}}},
        {u"{00000000-0000-0000-0000-00000000000}", false, {}},   // 37 characters
        {u"{2F236717-05F6-4E95-A63C-B65D2AEB22C6}x", false, {}}, // 39 characters
        {u"2F236717-05F6-4E95-A63C-B65D2AEB22C6}", false, {}},   // 37 characters
        {u"(2F236717-05F6-4E95-A63C-B65D2AEB22C6)", false, {}},  // no braces
        {u"{2F236717-05F6-4E95-A63CB-65D2AEB22C6}", false, {}},  // a dash moved
        {u"2F23671705F6-4E95-A63C-B65D2AEB22C6-", false, {}},
        {u"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wq::platform::to_utf8(c.text));
        WQ_guid g(c.text);
        EXPECT_EQ(static_cast<const GUID&>(g), c.value);
        GUID parsed{};
        EXPECT_EQ(WQ_parse_guid(c.text, std::char_traits<char16_t>::length(c.text), parsed), c.parses);
        EXPECT_EQ(parsed, c.value);
        // The stored text is always the canonical form of the value.
        EXPECT_EQ(std::u16string(g.get_text()), std::u16string(WQ_guid(c.value).get_text()));
    }
    EXPECT_TRUE(WQ_guid(static_cast<const char16_t*>(nullptr)).is_zero());
    EXPECT_TRUE(WQ_guid(WQ_string(u"2f236717-05f6-4e95-a63c-b65d2aeb22c6")).equals(WQ_guid(sample)));
}

TEST(WQ_guid, TextIsBracedUpperCase)
{
    WQ_guid g(u"2f236717-05f6-4e95-a63c-b65d2aeb22c6");
    EXPECT_EQ(std::u16string(g.get_text()), sample_text);
    EXPECT_STREQ(g.get_narrow_text(), "{2F236717-05F6-4E95-A63C-B65D2AEB22C6}");
    EXPECT_EQ(std::u16string(WQ_guid().get_text()), u"{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(std::u16string(WQ_guid(static_cast<const GUID*>(nullptr)).get_text()),
              u"{00000000-0000-0000-0000-000000000000}");
    const GUID all = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    EXPECT_EQ(std::u16string(WQ_guid(&all).get_text()), u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");

    // Setting the value regenerates both texts.
    WQ_guid changing;
    changing.assign(sample);
    EXPECT_EQ(std::u16string(changing.get_text()), sample_text);
    EXPECT_STREQ(changing.get_narrow_text(), "{2F236717-05F6-4E95-A63C-B65D2AEB22C6}");
    EXPECT_EQ(std::memcmp(changing.get_guid(), &sample, sizeof(GUID)), 0);
}

TEST(WQ_guid, ComparesAllSixteenBytes)
{
    WQ_guid a(sample);
    for (int byte = 0; byte < 16; ++byte) {
        GUID other = sample;
        reinterpret_cast<uint8_t*>(&other)[byte] ^= 0x01;
        SCOPED_TRACE(byte);
        EXPECT_TRUE(a.differs(WQ_guid(other)));
        EXPECT_FALSE(a.equals(WQ_guid(other)));
    }
    EXPECT_TRUE(a.equals(WQ_guid(sample_text)));
    EXPECT_FALSE(a.differs(WQ_guid(sample_text)));
}
