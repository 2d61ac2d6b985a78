// A key record's secret is zero-filled before the block that held it goes
// back to the heap, and nothing of it stays in a block the record keeps. The
// program replaces the global allocator (tests/fixtures/watched_heap.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/wq_string.h"
#include "keystore/key_records.h"
#include "tests/fixtures/watched_heap.h"

namespace {

constexpr uint8_t old_byte = 0xa5;
// A secret longer than a record holds in place has a block of its own; a
// 256-bit key lies in the record, inside the list's block.
constexpr DWORD own_block_length = 48;
constexpr DWORD in_record_length = 32;

YL_encryption_key record_with_secret(uint8_t byte, DWORD length)
{
    YL_encryption_key key;
    key.set_name(u"k");
    const std::vector<uint8_t> secret(length, byte);
    key.set_secret(secret.data(), length);
    return key;
}

struct release_case {
    const char* what;
    std::function<void(std::unique_ptr<YL_encryption_keys>&)> release;
};

}  // namespace

TEST(RecordWiping, NoByteOfAReleasedOrReplacedSecretIsLeft)
{
    const YL_encryption_key shorter = record_with_secret(0x11, 16);
    const YL_encryption_key without = [] {
        YL_encryption_key key;
        key.set_name(u"no secret");
        return key;
    }();
    const release_case cases[] = {
        {"destruction of the list", [](auto& list) { list.reset(); }},
        {"clear_secret", [](auto& list) { (*list)[0].clear_secret(); }},
        {"set_secret of another length", [](auto& list) {
             const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             (*list)[0].set_secret(bytes, 8);
         }},
        {"set_secret of the same length", [](auto& list) {
             DWORD length = 0;
             (*list)[0].get_secret(nullptr, &length);
             const std::vector<uint8_t> bytes(length, 0x22);
             (*list)[0].set_secret(bytes.data(), length);
         }},
        {"set_secret from base64", [](auto& list) { (*list)[0].set_secret(WQ_string(u"AQIDBA==")); }},
        {"copy assignment of a shorter secret", [&](auto& list) { (*list)[0] = shorter; }},
        {"copy assignment of a record without secret", [&](auto& list) { (*list)[0] = without; }},
        {"move assignment", [](auto& list) { (*list)[0] = record_with_secret(0x33, 8); }},
        {"truncate", [](auto& list) { list->truncate(0); }},
        {"clear of the list", [](auto& list) { list->clear(); }},
        {"copy assignment of a list", [&](auto& list) {
             YL_encryption_keys other;
             other.add(shorter);
             *list = other;
         }},
    };
    for (const DWORD old_length : {own_block_length, in_record_length}) {
        for (const release_case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << old_length << " bytes");
            auto list = std::make_unique<YL_encryption_keys>();
            list->add(record_with_secret(old_byte, old_length));
            const uint8_t* secret = nullptr;
            ASSERT_TRUE((*list)[0].get_secret(&secret));
            const auto* block = reinterpret_cast<const uint8_t*>(&(*list)[0]);
            const bool in_record = old_length == in_record_length;
            if (in_record) {
                // The secret lies within the record, the list's one record.
                ASSERT_GE(secret, block);
                ASSERT_LE(secret + old_length, block + sizeof(YL_encryption_key));
                wq::test::watch_block(block, static_cast<size_t>(secret - block), old_length);
            } else {
                wq::test::watch_block(secret);
            }
            c.release(list);
            if (wq::test::watched_block_frees() == 1) {
                if (in_record) {
                    const unsigned char* part = wq::test::watched_block_part();
                    EXPECT_EQ(std::count(part, part + old_length, 0), static_cast<std::ptrdiff_t>(old_length));
                } else {
                    EXPECT_TRUE(wq::test::watched_block_was_zero());
                }
                continue;
            }
            // The block is still the record's (or the list's): it may hold
            // the new secret, but none of the old one.
            ASSERT_EQ(wq::test::watched_block_frees(), 0);
            size_t left = 0;
            for (DWORD i = 0; i < old_length; ++i) left += secret[i] == old_byte;
            EXPECT_EQ(left, 0u);
            wq::test::watch_block(nullptr);
        }
    }
}
