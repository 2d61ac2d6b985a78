// The process atom table: reference counts, case, limits, and threads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/atoms.h"
#include "platform/error.h"

using namespace wq::platform;

TEST(Atoms, ReferencesAreCountedAndNamesIgnoreCase)
{
    const char16_t* name = u"{F954809C-9555-46f5-9B91-B65C5BA8C307}";
    ATOM first = add_atom(name);
    EXPECT_GE(first, 0xC000);
    EXPECT_EQ(add_atom(u"{f954809c-9555-46F5-9b91-b65c5ba8c307}"), first);
    EXPECT_EQ(find_atom(u"{F954809C-9555-46F5-9B91-B65C5BA8C307}"), first);
    EXPECT_EQ(find_atom(u"\u00c4rger"), 0);
    ATOM latin = add_atom(u"\u00e4rger");
    EXPECT_EQ(add_atom(u"\u00c4RGER"), latin);
    // Both references go again, so the table is whole for the tests that fill it.
    EXPECT_EQ(delete_atom(latin), 0);
    EXPECT_EQ(delete_atom(latin), 0);

    EXPECT_EQ(delete_atom(first), 0);
    EXPECT_EQ(find_atom(name), first);   // one reference left
    EXPECT_EQ(delete_atom(first), 0);
    EXPECT_EQ(find_atom(name), 0);
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(delete_atom(first), first);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(delete_atom(0), 0);   // 0 is no atom: it comes back as the failure
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
}

TEST(Atoms, NamesMustBeOneTo255Characters)
{
    const struct {
        std::u16string name;
        bool accepted;
    } cases[] = {{u"", false}, {std::u16string(255, u'a'), true}, {std::u16string(256, u'a'), false}};
    for (const auto& c : cases) {
        set_last_error(0);
        ATOM atom = add_atom(c.name);
        EXPECT_EQ(atom != 0, c.accepted) << c.name.size();
        if (!c.accepted) {
            EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
        }
        if (atom) delete_atom(atom);
    }
    EXPECT_EQ(AddAtomW(nullptr), 0);
}

TEST(Atoms, TheTableHolds16384AtomsAndReusesFreedOnes)
{
    std::set<ATOM> seen;
    std::vector<ATOM> atoms;
    for (int i = 0; i < 16384; ++i) {
        std::string text = "atom" + std::to_string(i);
        ATOM atom = add_atom(std::u16string(text.begin(), text.end()));
        ASSERT_NE(atom, 0) << i;
        seen.insert(atom);
        atoms.push_back(atom);
    }
    EXPECT_EQ(seen.size(), 16384u);
    EXPECT_EQ(*seen.begin(), 0xC000);
    EXPECT_EQ(*seen.rbegin(), 0xFFFF);
    EXPECT_EQ(add_atom(u"one too many"), 0);
    EXPECT_EQ(get_last_error(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(delete_atom(atoms[100]), 0);
    EXPECT_EQ(add_atom(u"one too many"), atoms[100]);
    for (ATOM a : atoms) delete_atom(a);
}

TEST(Atoms, ThreadsAddingAndDeletingLeaveNoAtomBehind)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                ATOM atom = add_atom(u"shared");
                ASSERT_NE(atom, 0);
                ASSERT_EQ(delete_atom(atom), 0);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(find_atom(u"shared"), 0);
}
