// The interface display-name list: head-first lookup and registration from
// several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/interface_names.h"

namespace {

// Data1 alone varies and the other fields are fixed, so two GUIDs from here are equal exactly when
// their numbers are.
GUID numbered(uint32_t n)
{
    return GUID{n, 0x5151, 0x6262, {7, 7, 7, 7, 7, 7, 7, 7}};
}

// Number 205 gives "I205"; widening char by char is enough because to_string yields plain ASCII
// digits.
std::u16string name_of(uint32_t n)
{
    std::u16string name = u"I";
    for (char c : std::to_string(n)) name.push_back(static_cast<char16_t>(c));
    return name;
}

}  // namespace

TEST(WQ_interface_association_list, FindsTheNewestEntryFirst)
{
    WQ_interface_association_list list;
    EXPECT_EQ(list.find(numbered(1)), nullptr);
    list.add(numbered(1), u"First");
    list.add(numbered(2), u"Other");
    list.add(numbered(1), u"Newer");
    // A null name is stored as an empty one, so find can still tell this entry from a missing one,
    // for which it returns nullptr.
    list.add(numbered(3), nullptr);
    EXPECT_EQ(std::u16string(list.find(numbered(1))), u"Newer");
    EXPECT_EQ(std::u16string(list.find(numbered(2))), u"Other");
    EXPECT_EQ(std::u16string(list.find(numbered(3))), u"");
    EXPECT_EQ(list.find(numbered(4)), nullptr);

    // The entry owns a copy of the name.
    std::u16string name = u"Changing";
    list.add(numbered(5), name.c_str());
    name[0] = u'X';
    EXPECT_EQ(std::u16string(list.find(numbered(5))), u"Changing");
}

TEST(WQ_interface_association_list, RegistrationFromManyThreads)
{
    constexpr uint32_t threads = 12;
    constexpr uint32_t per_thread = 100;
    WQ_interface_association_list list;
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t)
        workers.emplace_back([&list, t] {
            for (uint32_t i = 0; i < per_thread; ++i) {
                // Thread t takes the numbers t * 100 to t * 100 + 99, so no GUID is added twice;
                // thread 3 at i = 5 adds 305.
                uint32_t n = t * per_thread + i;
                list.add(numbered(n), name_of(n).c_str());
                // Lookups run while others register.
                ASSERT_NE(list.find(numbered(t * per_thread)), nullptr);
            }
        });
    for (auto& w : workers) w.join();
    // All 1200 entries must be there after the join: an entry lost when two threads add at the
    // same moment shows up here as a null.
    for (uint32_t n = 0; n < threads * per_thread; ++n) {
        const char16_t* found = list.find(numbered(n));
        ASSERT_NE(found, nullptr) << n;
        EXPECT_EQ(std::u16string(found), name_of(n));
    }
}

TEST(WQ_interface_association_list, TheModuleHasOneList)
{
    EXPECT_EQ(&WQ_interface_names(), &WQ_interface_names());
    const GUID id = numbered(0xfeed);
    // This list outlives the test, so the entry stays in it for the rest of the program's run.
    WQ_interface_names().add(id, u"IModuleWide");
    EXPECT_EQ(std::u16string(WQ_interface_names().find(id)), u"IModuleWide");
}
