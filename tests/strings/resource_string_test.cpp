// The string constructions from numbers and string resources.
#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/wq_string.h"
#include "tests/fixtures/sandbox.h"

TEST(WQ_string, NumberKinds)
{
    wq::test::sandbox root;
    const struct {
        uint64_t number;
        int kind;
        const char16_t* text;  // null: a null string
    } cases[] = {
        {0, 1, u"0"},
        {42, 1, u"42"},
        {4294967296ull, 1, u"4294967296"},
        {UINT64_MAX, 1, u"18446744073709551615"},
        {42, 2, nullptr},
        {42, -1, nullptr},
        {0xfff0, 0, nullptr},  // no source holds that resource
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.number << " kind " << c.kind);
        EXPECT_TRUE(WQ_string(c.number, c.kind).equals(c.text));
    }
}

TEST(WQ_stringf, MissingResourceGivesANullString)
{
    wq::test::sandbox root;
    EXPECT_TRUE(WQ_stringf(0xfff0u, 1, 2).is_null());
}

TEST(WQ_string, ResourceNumbersUseTheLowThirtyTwoBits)
{
    wq::test::sandbox root;
    // 20000 is the product's own first string where its resource module is built.
    WQ_string plain(20000, 0);
    WQ_string high((uint64_t{1} << 32) | 20000, 0);
    EXPECT_TRUE(high.equals(plain));
}
