// Buffers that held text or key bytes are zero-filled before they go back to
// the heap. The program replaces the global allocator so that a block can be
// looked at at the moment it is freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "foundation/format.h"
#include "foundation/secure_memory.h"
#include "foundation/wq_string.h"

namespace {

// Each block carries its size in front of it.
constexpr size_t header = 16;

const void* watched = nullptr;
int watched_frees = 0;
bool watched_was_zero = false;

void* allocate(size_t size)
{
    auto* block = static_cast<unsigned char*>(std::malloc(size + header));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &size, sizeof size);
    return block + header;
}

void release(void* p) noexcept
{
    if (!p) return;
    auto* block = static_cast<unsigned char*>(p) - header;
    if (p == watched) {
        size_t size;
        std::memcpy(&size, block, sizeof size);
        const auto* bytes = static_cast<const unsigned char*>(p);
        watched_was_zero = true;
        for (size_t i = 0; i < size; ++i)
            if (bytes[i]) watched_was_zero = false;
        ++watched_frees;
        watched = nullptr;
    }
    std::free(block);
}

void watch(const void* p)
{
    watched = p;
    watched_frees = 0;
    watched_was_zero = false;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

TEST(Wiping, EveryReleasedStringBufferIsZeroFilled)
{
    const struct {
        const char* what;
        std::function<void(WQ_string&)> release;
    } cases[] = {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WQ_string s(u"correct horse battery");
        watch(s.get_text());
        c.release(s);
        EXPECT_EQ(watched_frees, 1);
        EXPECT_TRUE(watched_was_zero);
    }
}

TEST(Wiping, HandedOutCopiesAreWipedByTheirReleaseFunctions)
{
    char16_t* copy = WQ_string(u"secret").duplicate();
    watch(copy);
    WQ_free_text(copy);
    EXPECT_EQ(watched_frees, 1);
    EXPECT_TRUE(watched_was_zero);

    uint8_t* bytes = nullptr;
    size_t length = 0;
    ASSERT_TRUE(WQ_string(u"c2VjcmV0IGtleSBieXRlcw==").decode_base64(&bytes, &length, 0));
    watch(bytes);
    WQ_free_bytes(bytes, length);
    EXPECT_EQ(watched_frees, 1);
    EXPECT_TRUE(watched_was_zero);
}

TEST(Wiping, SecureBuffersWipeOnGrowthAndRelease)
{
    auto* out = new WQ_secure_bytes(48, 0xa5);
    watch(out->data());
    out->resize(4096, 0x5a);  // grows: the old block goes back
    EXPECT_EQ(watched_frees, 1);
    EXPECT_TRUE(watched_was_zero);
    watch(out->data());
    delete out;
    EXPECT_EQ(watched_frees, 1);
    EXPECT_TRUE(watched_was_zero);

    WQ_wide_text text(100, u'x');
    watch(text.data());
    WQ_format(text, u"%s", u"grow me");
    text.shrink_to_fit();
    EXPECT_EQ(watched_frees, 1);
    EXPECT_TRUE(watched_was_zero);
}

TEST(Wiping, WipeSurvivesAFreeRightAfterIt)
{
    auto* key = static_cast<unsigned char*>(::operator new(32));
    std::memset(key, 0x77, 32);
    watch(key);
    WQ_secure_wipe(key, 32);
    ::operator delete(key);
    EXPECT_TRUE(watched_was_zero);
}
