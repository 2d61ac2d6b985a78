// The scrambled text form: lengths, the unit range, round trips, a pinned
// vector, and reads that stay inside the input for every length.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_client/scramble.h"
#include "platform/com.h"

namespace {

struct bstr_owner {
    BSTR value = nullptr;
    ~bstr_owner() { SysFreeString(value); }
    std::u16string text() const { return std::u16string(value, SysStringLen(value)); }
};

std::u16string scrambled_of(std::u16string_view plain)
{
    bstr_owner out;
    EXPECT_EQ(scramble(plain, &out.value), S_OK);
    return out.text();
}

std::u16string unscrambled_of(std::u16string_view scrambled)
{
    bstr_owner out;
    EXPECT_EQ(unscramble(scrambled, &out.value), S_OK);
    return out.text();
}

TEST(Scramble, LengthsGrowByOneUnitPerGroupOfFifteen)
{
    const struct { size_t plain; size_t scrambled; } cases[] = {
        {0, 0}, {1, 2}, {14, 15}, {15, 16}, {16, 18}, {29, 31}, {30, 32}, {31, 34}, {1000, 1067},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(scrambled_length(c.plain), c.scrambled);
        EXPECT_EQ(unscrambled_length(c.scrambled), c.plain);
        EXPECT_EQ(scrambled_of(std::u16string(c.plain, u'x')).size(), c.scrambled);
    }
}

TEST(Scramble, EmptyAndShortInputs)
{
    EXPECT_EQ(scrambled_of(u""), u"");
    EXPECT_EQ(unscrambled_of(u""), u"");
    // One unit carries no data unit at all: floor(15 / 16) = 0.
    EXPECT_EQ(unscrambled_of(u"\x4123"), u"");
    EXPECT_EQ(unscrambled_of(u"A"), u"");
}

TEST(Scramble, EveryUnitLiesInTheScrambledRange)
{
    // Every possible plain unit, 0x0000 and 0xffff included, in one text.
    std::u16string all;
    for (uint32_t u = 0; u <= 0xffff; ++u) all.push_back(static_cast<char16_t>(u));
    for (uint32_t u = 0x10000; u-- > 0;) all.push_back(static_cast<char16_t>(u));
    const std::u16string scrambled = scrambled_of(all);
    EXPECT_TRUE(is_scrambled_text(scrambled));
    for (char16_t unit : scrambled) {
        ASSERT_GE(unit, 0x4000);
        ASSERT_LE(unit, 0xbfff);
    }
    EXPECT_EQ(unscrambled_of(scrambled), all);
}

TEST(Scramble, RandomTextsRoundTrip)
{
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> unit(0, 0xffff);
    for (size_t n = 0; n < 200; ++n) {
        std::u16string plain;
        for (size_t i = 0; i < n; ++i) plain.push_back(static_cast<char16_t>(unit(random)));
        SCOPED_TRACE(n);
        const std::u16string scrambled = scrambled_of(plain);
        ASSERT_TRUE(is_scrambled_text(scrambled));
        ASSERT_EQ(unscrambled_of(scrambled), plain);
    }
}

TEST(Scramble, PinnedVectorKeepsTheWireFormat)
{
    // Computed once from the chain seed; a change here breaks every peer.
    const char16_t expected[] = {0xa19c, 0xaa61, 0x40ea, 0x4600, 0xb586, 0xa375,
                                 0x8be3, 0x924b, 0xb7d2, 0xbd77, 0x41fd, 0x5c01,
                                 0xad9c, 0xa96d, 0x48e9, 0x9708, 0x6aaa, 0x4001};
    EXPECT_EQ(scrambled_of(u"<value>1</value>"), std::u16string(expected, std::size(expected)));
    const char16_t extremes[] = {0x9d9c, 0xa3a2, 0x62e3, 0x4004};
    const char16_t plain[] = {0x0000, 0xffff, 0x8000};
    EXPECT_EQ(scrambled_of(std::u16string_view(plain, 3)), std::u16string(extremes, 4));
}

TEST(Scramble, UnscrambleStaysInsideInputOfEveryLength)
{
    // Exactly sized heap buffers without terminator: AddressSanitizer reports
    // any read past the end.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> unit(0, 0xffff);
    for (size_t length = 0; length <= 80; ++length) {
        auto input = std::make_unique<char16_t[]>(length ? length : 1);
        for (size_t i = 0; i < length; ++i) input[i] = static_cast<char16_t>(unit(random));
        auto output = std::make_unique<char16_t[]>(unscrambled_length(length) + 1);
        unscramble_units(input.get(), length, output.get());
        bstr_owner plain;
        ASSERT_EQ(unscramble(std::u16string_view(input.get(), length), &plain.value), S_OK);
        EXPECT_EQ(SysStringLen(plain.value), unscrambled_length(length));
        EXPECT_EQ(plain.text(), std::u16string(output.get(), unscrambled_length(length)));
    }
}

TEST(Scramble, NullArgumentsAreRefused)
{
    BSTR out = reinterpret_cast<BSTR>(&out);
    EXPECT_EQ(scramble(static_cast<const char16_t*>(nullptr), &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<BSTR>(&out);
    EXPECT_EQ(unscramble(static_cast<const char16_t*>(nullptr), &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(scramble(u"abc", nullptr), E_INVALIDARG);
    EXPECT_EQ(unscramble(u"abc", nullptr), E_INVALIDARG);
}

TEST(Scramble, NulTerminatedFormsMatchTheCountedOnes)
{
    bstr_owner a, b;
    ASSERT_EQ(scramble(u"<function name=\"get_keys\"/>", &a.value), S_OK);
    EXPECT_EQ(a.text(), scrambled_of(u"<function name=\"get_keys\"/>"));
    ASSERT_EQ(unscramble(a.value, &b.value), S_OK);
    EXPECT_EQ(b.text(), u"<function name=\"get_keys\"/>");
}

TEST(Scramble, RangeCheckRefusesForeignUnits)
{
    const struct { std::u16string text; bool ok; } cases[] = {
        {u"", true}, {u"\x4000\xbfff", true}, {u"\x3fff", false}, {u"\xc000", false},
        {std::u16string(1, u'\0'), false}, {u"<value>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_scrambled_text(c.text), c.ok);
}

}  // namespace
