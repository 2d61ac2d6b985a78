// Buffers that held text or key bytes are zero-filled before they go back to
// the heap. The program replaces the global allocator so that a block can be
// looked at at the moment it is freed (tests/fixtures/watched_heap.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <new>

#include "foundation/format.h"
#include "foundation/secure_memory.h"
#include "foundation/wq_string.h"
#include "tests/fixtures/watched_heap.h"

namespace {

void watch(const void* p) { wq::test::watch_block(p); }

}  // namespace

// What each way of releasing a string's text does to it.
struct release_case {
    const char* what;
    std::function<void(WQ_string&)> release;
};

const release_case* release_cases(size_t& count)
{
    static const release_case cases[] = {
        {"destruction", [](WQ_string& s) { s.~WQ_string(); new (&s) WQ_string(); }},
        {"assign", [](WQ_string& s) { s.assign(u"other"); }},
        {"assign null", [](WQ_string& s) { s.assign(static_cast<const char16_t*>(nullptr)); }},
        {"append", [](WQ_string& s) { s.append(u"-more"); }},
        {"copy assignment", [](WQ_string& s) { s = WQ_string(u"other"); }},
        {"move assignment", [](WQ_string& s) {
             WQ_string other(u"other");
             s = std::move(other);
         }},
        {"substring into itself", [](WQ_string& s) { ASSERT_TRUE(s.substring(2, s)); }},
        {"long assign", [](WQ_string& s) { s.assign(u"a text too long to be held inside the string object"); }},
    };
    count = std::size(cases);
    return cases;
}

// Long enough to live on the heap.
constexpr const char16_t* long_secret = u"correct horse battery staple, and then some more words";
// Short enough to live inside the string object.
constexpr const char16_t* short_secret = u"horse battery";

TEST(Wiping, EveryReleasedStringBufferIsZeroFilled)
{
    size_t count = 0;
    const release_case* cases = release_cases(count);
    for (size_t i = 0; i < count; ++i) {
        const release_case& c = cases[i];
        SCOPED_TRACE(c.what);
        WQ_string s(long_secret);
        watch(s.get_text());
        c.release(s);
        EXPECT_EQ(wq::test::watched_block_frees(), 1);
        EXPECT_TRUE(wq::test::watched_block_was_zero());
    }
}

// A short text lives in the string object itself; whatever releases it
// leaves there only zeros and the string's present text.
TEST(Wiping, AShortTextIsWipedFromInsideTheString)
{
    size_t count = 0;
    const release_case* cases = release_cases(count);
    for (size_t i = 0; i < count; ++i) {
        const release_case& c = cases[i];
        SCOPED_TRACE(c.what);
        alignas(WQ_string) unsigned char storage[sizeof(WQ_string)];
        auto* s = new (storage) WQ_string(short_secret);
        const char16_t* old = s->get_text();
        const auto* begin = reinterpret_cast<const unsigned char*>(old);
        ASSERT_TRUE(begin > storage && begin < storage + sizeof storage) << "the short text is not inline";
        const size_t chars = static_cast<size_t>(storage + sizeof storage - begin) / sizeof(char16_t);
        auto window = [&] {
            std::u16string chars_now(chars, u'?');
            std::memcpy(chars_now.data(), old, chars * sizeof(char16_t));
            return chars_now;
        };
        c.release(*s);
        std::u16string expected(chars, u'\0');
        if (s->get_text() == old) expected.replace(0, s->length(), s->view());
        EXPECT_EQ(window(), expected) << "after the release";
        s->~WQ_string();
        EXPECT_EQ(window(), std::u16string(chars, u'\0')) << "after destruction";
    }
}

// Moving a short text copies it into the new string and wipes the old one.
TEST(Wiping, MovingAShortTextWipesWhereItWas)
{
    WQ_string source(short_secret);
    const char16_t* old = source.get_text();
    const size_t chars = std::char_traits<char16_t>::length(short_secret) + 1;
    WQ_string moved(std::move(source));
    EXPECT_TRUE(source.is_null());
    EXPECT_TRUE(moved.equals(short_secret));
    std::u16string left(chars, u'?');
    std::memcpy(left.data(), old, chars * sizeof(char16_t));
    EXPECT_EQ(left, std::u16string(chars, u'\0'));

    WQ_string target(u"x");
    old = moved.get_text();
    target = std::move(moved);
    EXPECT_TRUE(moved.is_null());
    EXPECT_TRUE(target.equals(short_secret));
    std::memcpy(left.data(), old, chars * sizeof(char16_t));
    EXPECT_EQ(left, std::u16string(chars, u'\0'));
}

TEST(Wiping, HandedOutCopiesAreWipedByTheirReleaseFunctions)
{
    char16_t* copy = WQ_string(u"secret").duplicate();
    watch(copy);
    WQ_free_text(copy);
    EXPECT_EQ(wq::test::watched_block_frees(), 1);
    EXPECT_TRUE(wq::test::watched_block_was_zero());

    uint8_t* bytes = nullptr;
    size_t length = 0;
    ASSERT_TRUE(WQ_string(u"c2VjcmV0IGtleSBieXRlcw==").decode_base64(&bytes, &length, 0));
    watch(bytes);
    WQ_free_bytes(bytes, length);
    EXPECT_EQ(wq::test::watched_block_frees(), 1);
    EXPECT_TRUE(wq::test::watched_block_was_zero());
}

TEST(Wiping, SecureBuffersWipeOnGrowthAndRelease)
{
    auto* out = new WQ_secure_bytes(48, 0xa5);
    watch(out->data());
    out->resize(4096, 0x5a);  // grows: the old block goes back
    EXPECT_EQ(wq::test::watched_block_frees(), 1);
    EXPECT_TRUE(wq::test::watched_block_was_zero());
    watch(out->data());
    delete out;
    EXPECT_EQ(wq::test::watched_block_frees(), 1);
    EXPECT_TRUE(wq::test::watched_block_was_zero());

    WQ_wide_text text(100, u'x');
    watch(text.data());
    WQ_format(text, u"%s", u"grow me");
    text.shrink_to_fit();
    EXPECT_EQ(wq::test::watched_block_frees(), 1);
    EXPECT_TRUE(wq::test::watched_block_was_zero());
}

TEST(Wiping, WipeSurvivesAFreeRightAfterIt)
{
    auto* key = static_cast<unsigned char*>(::operator new(32));
    std::memset(key, 0x77, 32);
    watch(key);
    WQ_secure_wipe(key, 32);
    ::operator delete(key);
    EXPECT_TRUE(wq::test::watched_block_was_zero());
}
