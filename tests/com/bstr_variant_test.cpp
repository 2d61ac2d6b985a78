// BSTR layout and allocation, VARIANT layout and clearing, and the per-thread
// initialisation counts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include "platform/com.h"

namespace {

// Checks the memory layout and ownership rules of BSTR and VARIANT, and the counting done by the
// COM and OLE initialisation calls. The string tests read the four bytes in front of the text
// directly and compare them with what the length functions report. The initialisation tests share
// the count of the thread they run on, so each has to bring it back to zero for the next one.
uint32_t prefix_of(BSTR text)
{
    uint32_t count;
    std::memcpy(&count, reinterpret_cast<const char*>(text) - 4, 4);
    return count;
}

// Frees the string even when a failed ASSERT leaves the test early. Copying is disabled because
// two owners would free the same string twice.
struct bstr_owner {
    BSTR text;
    explicit bstr_owner(BSTR t) : text(t) {}
    ~bstr_owner() { SysFreeString(text); }
    bstr_owner(const bstr_owner&) = delete;
    bstr_owner& operator=(const bstr_owner&) = delete;
};

TEST(Bstr, ByteCountPrecedesTheTextAndAZeroUnitFollowsIt)
{
    // Three UTF-16 units, hence a length of 3 and a byte count of 6; the terminating unit is in
    // neither.
    bstr_owner s(SysAllocString(u"K\u00e9y"));
    ASSERT_NE(s.text, nullptr);
    EXPECT_EQ(prefix_of(s.text), 6u);
    EXPECT_EQ(SysStringLen(s.text), 3u);
    EXPECT_EQ(SysStringByteLen(s.text), 6u);
    EXPECT_EQ(std::memcmp(s.text, u"K\u00e9y", 6), 0);
    EXPECT_EQ(s.text[3], u'\0');
    // The text itself is aligned to eight bytes, so the prefix lies at an address that is 4 modulo
    // 8.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.text) % 8, 0u);
}

TEST(Bstr, CountedAllocationKeepsEmbeddedZerosAndZeroFillsWithoutSource)
{
    const char16_t with_zero[] = {u'a', 0, u'b'};
    // The count decides the length, not the first zero: SysAllocString would stop after "a".
    bstr_owner copied(SysAllocStringLen(with_zero, 3));
    ASSERT_NE(copied.text, nullptr);
    EXPECT_EQ(SysStringLen(copied.text), 3u);
    EXPECT_EQ(std::memcmp(copied.text, with_zero, sizeof with_zero), 0);
    EXPECT_EQ(copied.text[3], u'\0');

    bstr_owner blank(SysAllocStringLen(nullptr, 4));
    ASSERT_NE(blank.text, nullptr);
    EXPECT_EQ(SysStringByteLen(blank.text), 8u);
    // Runs to index 4 inclusive, so the terminator after the four units is checked too.
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(blank.text[i], u'\0');

    // An empty string is a real allocation with a prefix of 0, distinct from a null BSTR.
    bstr_owner empty(SysAllocString(u""));
    ASSERT_NE(empty.text, nullptr);
    EXPECT_EQ(prefix_of(empty.text), 0u);
    EXPECT_EQ(empty.text[0], u'\0');
}

TEST(Bstr, ByteLengthAllocationOfAnyLength)
{
    // Longer than the largest length tested, 9, so the source has a digit right after the copied
    // part. A zero found there in the copy must come from the allocator.
    const char source[] = "0123456789";
    for (UINT length : {0u, 1u, 2u, 3u, 5u, 8u, 9u}) {
        SCOPED_TRACE(length);
        bstr_owner s(SysAllocStringByteLen(source, length));
        ASSERT_NE(s.text, nullptr);
        EXPECT_EQ(prefix_of(s.text), length);
        EXPECT_EQ(SysStringByteLen(s.text), length);
        // Unit lengths round down: 5 bytes count as 2 units.
        EXPECT_EQ(SysStringLen(s.text), length / 2);
        const char* bytes = reinterpret_cast<const char*>(s.text);
        EXPECT_EQ(std::memcmp(bytes, source, length), 0);
        // For length 5 this is byte 5, and the unit checked next is index 3, bytes 6 and 7. Three
        // zero bytes therefore follow the text.
        EXPECT_EQ(bytes[length], '\0');
        // Read as UTF-16 the text ends at a whole zero unit, even after an odd byte.
        EXPECT_EQ(s.text[(length + 1) / 2], u'\0');

        bstr_owner blank(SysAllocStringByteLen(nullptr, length));
        ASSERT_NE(blank.text, nullptr);
        EXPECT_EQ(SysStringByteLen(blank.text), length);
        for (UINT i = 0; i < length; ++i) EXPECT_EQ(reinterpret_cast<const char*>(blank.text)[i], '\0');
    }
}

TEST(Bstr, NullAndOversizedRequests)
{
    // Null is accepted throughout: no string is made from it, its lengths are 0 and freeing it
    // does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // Byte counts that do not fit the 32-bit prefix are refused, not wrapped.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
    // Doubling 0x80000000 units gives 0x100000000 bytes, which would wrap to 0 in 32 bits.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    // This count would itself fit in 32 bits, but not with the prefix and the terminator added.
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

// Counts its references, so a test can see what VariantClear released.
struct counted_object : IUnknown {
    ULONG refs = 1;
    HRESULT QueryInterface(const GUID&, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Does not delete at zero, because the objects live on the stack and the tests read refs
    // afterwards.
    ULONG Release() override { return --refs; }
};

TEST(Variant, KeepsTheSixteenByteLayout)
{
    EXPECT_EQ(sizeof(VARIANT), 16u);
    EXPECT_EQ(offsetof(VARIANT, vt), 0u);
    EXPECT_EQ(offsetof(VARIANT, byref), 8u);
    EXPECT_EQ(offsetof(VARIANT, bstrVal), 8u);
    VARIANT v;
    // Fills the variant with a non-zero pattern, so the zeros seen later must have been written by
    // VariantInit.
    std::memset(&v, 0xAB, sizeof v);
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(v.llVal, 0);
}

TEST(Variant, ClearReleasesWhatItOwnsAndNothingElse)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"secret");
    EXPECT_EQ(VariantClear(&v), S_OK);  // a leak here shows under the sanitizer
    EXPECT_EQ(v.vt, VT_EMPTY);

    counted_object object;
    // The second reference is the one handed to the variant. Clearing drops the count from 2 to 1,
    // which leaves the test's own.
    object.AddRef();
    v.vt = VT_UNKNOWN;
    v.punkVal = &object;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(object.refs, 1u);

    bstr_owner kept(SysAllocString(u"kept"));
    v.vt = VT_BSTR | VT_BYREF;
    // The variant refers to the owner's pointer without owning the string. Clearing may only reset
    // the type, and the string is still freed once, by kept.
    v.byref = &kept.text;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(SysStringLen(kept.text), 4u);

    // An array type is refused and the variant keeps its type. The pointer is mere filler.
    v.vt = VT_ARRAY | VT_UI1;
    v.byref = &object;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(ComInit, CountsPerThread)
{
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    HRESULT other_first = E_FAIL, other_second = E_FAIL;
    // The main thread already holds two calls, yet the first call here must answer S_OK. The
    // results are checked only after join, when the other thread has finished writing them.
    std::thread other([&] {
        other_first = CoInitialize(nullptr);
        other_second = CoInitialize(nullptr);
        CoUninitialize();
        CoUninitialize();
    });
    other.join();
    EXPECT_EQ(other_first, S_OK);
    EXPECT_EQ(other_second, S_FALSE);
    // Takes the count from 2 to 1. The next call raises it to 2 again, so two more releases are
    // needed to reach zero.
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);  // one call is still outstanding
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    CoUninitialize();  // unbalanced: ignored
    // Had the extra call above driven the count below zero, this one would not be seen as the
    // first.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}

TEST(ComInit, OleInitialisesComToo)
{
    int reserved = 0;
    EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
    EXPECT_EQ(OleInitialize(&reserved), E_INVALIDARG);

    // S_OK also shows that the two refused calls above did not raise the count.
    EXPECT_EQ(OleInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    // The count goes 1, 2, 1 and now 2, and the two OLE releases below bring it to zero.
    EXPECT_EQ(OleInitialize(nullptr), S_FALSE);
    OleUninitialize();
    OleUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);  // OleUninitialize balanced the COM count
    // S_FALSE after nothing but a COM call: the answer follows the shared count, not a separate
    // one for OLE.
    EXPECT_EQ(OleInitialize(nullptr), S_FALSE);
    OleUninitialize();
    CoUninitialize();
}

TEST(ComInit, OleRunAnswersRunning)
{
    counted_object object;
    // The object answers E_NOINTERFACE to every query, so one that offers no way to be run counts
    // as running already.
    EXPECT_EQ(OleRun(&object), S_OK);
    EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

}  // namespace
