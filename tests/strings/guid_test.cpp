// WQ_guid: lenient parsing of the two text shapes and the canonical text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "foundation/wq_guid.h"
#include "foundation/wq_string.h"
#include "platform/text.h"

namespace {

// The value and the text below describe the same GUID and must be changed together. The text
// splits the last eight bytes into two and six: A6 3C stands before the final dash, and B6 onward
// after it.
constexpr GUID sample = {0x2F236717, 0x05F6, 0x4E95, {0xA6, 0x3C, 0xB6, 0x5D, 0x2A, 0xEB, 0x22, 0xC6}};
constexpr const char16_t* sample_text = u"{2F236717-05F6-4E95-A63C-B65D2AEB22C6}";

}  // namespace

TEST(WQ_guid, ParsesTheTwoShapes)
{
    // The length and the places of braces and dashes decide whether a text parses; the digits do
    // not. In "2G236717" the G counts as 0 and gives 0x20236717, while the final "CZ" gives C0.
    // Refused texts expect the zero value.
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
        // The constructor cannot report a refusal, so it yields the zero GUID. The direct call to
        // WQ_parse_guid below also checks the result flag.
        WQ_guid g(c.text);
        EXPECT_EQ(static_cast<const GUID&>(g), c.value);
        GUID parsed{};
        EXPECT_EQ(WQ_parse_guid(c.text, std::char_traits<char16_t>::length(c.text), parsed), c.parses);
        EXPECT_EQ(parsed, c.value);
        // The stored text is always the canonical form of the value.
        EXPECT_EQ(std::u16string(g.get_text()), std::u16string(WQ_guid(c.value).get_text()));
    }
    // The cast picks the text constructor. A bare nullptr would fit the one taking a GUID pointer
    // just as well.
    EXPECT_TRUE(WQ_guid(static_cast<const char16_t*>(nullptr)).is_zero());
    EXPECT_TRUE(WQ_guid(WQ_string(u"2f236717-05f6-4e95-a63c-b65d2aeb22c6")).equals(WQ_guid(sample)));
}

// Every digit place, whatever stands there, reads as the rule says: the
// digit's value in either case, 0 for anything else (beyond ASCII too, and
// units whose low byte is a digit's). Texts made from a fixed seed.
TEST(WQ_guid, EveryDigitPlaceReadsAsTheRuleSays)
{
    // The order matters, because value_of works from the position. Places 0 to 15 are the values
    // themselves, and the capitals at 16 to 21 are moved down by 6, so 'A' at 16 gives 10.
    const std::u16string digits = u"0123456789abcdefABCDEF";
    // Includes the direct neighbours of the digit ranges, such as '/' and ':' around 0 to 9 and
    // '@' just before 'A', where a range check that is off by one would show.
    const char16_t strangers[] = {u'G', u'g', u'z', u' ', u'/', u':', u'@', u'`', u'\u0146', u'\u0130',
                                  u'\u00c6', u'\u00e1', u'\uff26', u'\u8030', u'\u0041' + 0x100, u'\x7f'};
    auto value_of = [&](char16_t c) -> unsigned {
        const size_t at = digits.find(c);
        return at == std::u16string::npos ? 0 : at < 16 ? static_cast<unsigned>(at) : static_cast<unsigned>(at - 6);
    };
    // The seed must not be zero, since shifts and exclusive ors would keep it at zero for good. A
    // fixed seed makes a failing text come up again on each run.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    for (int n = 0; n < 3000; ++n) {
        std::u16string text;
        uint8_t expected[16] = {};
        size_t digit = 0;
        for (size_t i = 0; i < 36; ++i) {
            // These are the four dash positions. They do not advance digit, which therefore counts
            // only the 32 hexadecimal places.
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                text += u'-';
                continue;
            }
            const uint64_t r = next();
            // About one place in eight gets a character that is not a digit. The low bits make
            // that choice and higher bits pick the character, so the two do not depend on each
            // other.
            const char16_t c = (r & 7) == 0 ? strangers[(r >> 8) % std::size(strangers)] : digits[(r >> 16) % digits.size()];
            text += c;
            // Two digits share a byte. The even one is shifted into the high half and the odd one
            // fills the low half, so '2' then 'F' gives 0x2F.
            expected[digit / 2] = static_cast<uint8_t>(expected[digit / 2] | value_of(c) << (digit % 2 ? 0 : 4));
            ++digit;
        }
        // The first three fields are numbers written with the highest digit first, so their bytes
        // are joined in text order whatever the byte order of the machine. The last eight bytes
        // are taken over one by one.
        const GUID want = {static_cast<uint32_t>(expected[0] << 24 | expected[1] << 16 | expected[2] << 8 | expected[3]),
                           static_cast<uint16_t>(expected[4] << 8 | expected[5]),
                           static_cast<uint16_t>(expected[6] << 8 | expected[7]),
                           {expected[8], expected[9], expected[10], expected[11], expected[12], expected[13],
                            expected[14], expected[15]}};
        const std::u16string braced = u"{" + text + u"}";
        for (const std::u16string& shape : {text, braced}) {
            SCOPED_TRACE(wq::platform::to_utf8(shape.c_str()));
            GUID parsed{};
            // ASSERT ends the test at the first mismatch, so a broken parser does not report
            // thousands of texts.
            ASSERT_TRUE(WQ_parse_guid(shape.c_str(), shape.size(), parsed));
            ASSERT_EQ(parsed, want);
        }
    }
}

TEST(WQ_guid, TextIsBracedUpperCase)
{
    WQ_guid g(u"2f236717-05f6-4e95-a63c-b65d2aeb22c6");
    EXPECT_EQ(std::u16string(g.get_text()), sample_text);
    EXPECT_STREQ(g.get_narrow_text(), "{2F236717-05F6-4E95-A63C-B65D2AEB22C6}");
    EXPECT_EQ(std::u16string(WQ_guid().get_text()), u"{00000000-0000-0000-0000-000000000000}");
    // A null GUID pointer is accepted and gives the zero value, as a null text does.
    EXPECT_EQ(std::u16string(WQ_guid(static_cast<const GUID*>(nullptr)).get_text()),
              u"{00000000-0000-0000-0000-000000000000}");
    const GUID all = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    EXPECT_EQ(std::u16string(WQ_guid(&all).get_text()), u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");

    // Setting the value regenerates both texts.
    WQ_guid changing;
    changing.assign(sample);
    EXPECT_EQ(std::u16string(changing.get_text()), sample_text);
    EXPECT_STREQ(changing.get_narrow_text(), "{2F236717-05F6-4E95-A63C-B65D2AEB22C6}");
    // The structure has 4 + 2 + 2 + 8 = 16 bytes and no padding, so comparing the raw memory is
    // exact.
    EXPECT_EQ(std::memcmp(changing.get_guid(), &sample, sizeof(GUID)), 0);
}

TEST(WQ_guid, ComparesAllSixteenBytes)
{
    WQ_guid a(sample);
    for (int byte = 0; byte < 16; ++byte) {
        GUID other = sample;
        // Flips one bit in one byte of a new copy. A comparison that left out any of the sixteen
        // bytes would fail for that byte.
        reinterpret_cast<uint8_t*>(&other)[byte] ^= 0x01;
        SCOPED_TRACE(byte);
        // Both methods are checked for each byte, so that they stay exact opposites of each other.
        EXPECT_TRUE(a.differs(WQ_guid(other)));
        EXPECT_FALSE(a.equals(WQ_guid(other)));
    }
    EXPECT_TRUE(a.equals(WQ_guid(sample_text)));
    EXPECT_FALSE(a.differs(WQ_guid(sample_text)));
}
