// A secret whose copy cannot be allocated leaves the record without one.
// The program replaces the global allocator (tests/fixtures/failing_allocator.h).
#include <gtest/gtest.h>

#include <vector>

#include "keystore/key_records.h"
#include "tests/fixtures/failing_allocator.h"
#include "tests/fixtures/trace_lines.h"

TEST(RecordAllocation, ASecretThatCannotBeAllocatedStaysAbsent)
{
    // A length no other allocation of the test has.
    constexpr DWORD length = 77777;
    const std::vector<uint8_t> old_secret(16, 0xa5);
    const std::vector<uint8_t> new_secret(length, 0x5a);
    YL_encryption_key key;
    key.set_secret(old_secret.data(), static_cast<DWORD>(old_secret.size()));
    wq::test::trace_lines lines;
    wq::test::fail_allocation_of_size(length);
    key.set_secret(new_secret.data(), length);
    EXPECT_TRUE(wq::test::allocation_failure_happened());
    wq::test::stop_failing_allocations();
    EXPECT_FALSE(key.get_secret(nullptr));
    EXPECT_EQ(key.presence() & YL_key_has_secret, 0u);
    EXPECT_TRUE(lines.saw("YL_encryption_key::set_secret"));
    EXPECT_TRUE(lines.saw("Failed to allocate secret\n"));
}
