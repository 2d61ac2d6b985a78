// The password prompt when memory runs out on its thread, in a program of
// its own because the failing allocator replaces the global one: the store
// is refused, the user is not left on the private desktop and the unit of
// work is closed.
#include <gtest/gtest.h>

#include <memory>

#include "standins/drivercom/drivercom_setup.h"
#include "tests/fixtures/failing_allocator.h"
#include "tests/keystore/keystore_test_support.h"
#include "ui/yl_credential_dialog.h"

namespace keystore_test {
namespace {

TEST(PromptMemory, AFailedAllocationOnThePromptThreadLeavesThePrivateDesktopAndEndsTheUnitOfWork)
{
    store_world world;
    traces lines;
    world.box.set_dword(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"UsePrivateDesktop", 1);
    YL_key_store opener(nullptr);
    WQ_path path;
    {
        std::unique_ptr<YL_password_key_store> created(
            opener.create_password_store(WQ_path(u"E:\\Stores"), u"first password"));
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->insert_key(make_key(guid_n(1), u"One", 1), nullptr));
        ASSERT_TRUE(created->commit());
        path = created->path();
    }
    std::unique_ptr<YL_key_store> opened(opener.open_store(path));
    ASSERT_TRUE(opened);
    auto& store = static_cast<YL_password_key_store&>(*opened);
    ASSERT_TRUE(store.private_desktop());
    yl_drivercom::drivercom_counters* counters = yl_drivercom::map_counters();
    ASSERT_NE(counters, nullptr);
    const uint32_t begins = yl_drivercom::read_counter(counters->begins);
    const uint32_t ends = yl_drivercom::read_counter(counters->ends);
    world.user->script("type first password\nkey enter\n");

    // The dialog cannot be made once the private desktop was entered.
    wq::test::fail_allocation_of_size(sizeof(YL_credential_dialog));
    uint8_t session_key[32];
    const bool unlocked = store.get_session_key(session_key);
    wq::test::stop_failing_allocations();
    ASSERT_TRUE(wq::test::allocation_failure_happened());
    EXPECT_FALSE(unlocked);
    EXPECT_TRUE(lines.saw("YL_password_key_store::get_session_key: Failed to get correct password from user!\n"));
    EXPECT_EQ(world.user->windows_ended(), 0);
    EXPECT_TRUE(has_line(world.user->transcript(), {"desktop show WequinSLP"}));
    EXPECT_TRUE(has_line(world.user->transcript(), {"desktop hide WequinSLP"}));
    EXPECT_EQ(yl_drivercom::read_counter(counters->begins), begins + 1);
    EXPECT_EQ(yl_drivercom::read_counter(counters->ends), ends + 1);
    EXPECT_TRUE(store.password_set());

    // Asked again, the store unlocks as ever.
    EXPECT_TRUE(store.authenticate(false));
    EXPECT_EQ(world.user->windows_ended(), 1);
    YL_encryption_keys keys;
    EXPECT_TRUE(store.get_keys(keys));
    EXPECT_EQ(keys.size(), 1u);
}

}  // namespace
}  // namespace keystore_test
