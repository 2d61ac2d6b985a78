// The key cache tests' world: a fresh sandbox with a C: profile drive, the
// driver communication stand-in registered, a running yl-core that logs the
// requests it answers, COM on the test's thread, key-store files written on
// the sandbox's drives, and the drive-map messages posted by wq-volume-event.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keycache/key_cache.h"
#include "tests/core/core_test_support.h"
#include "tests/fixtures/sandbox.h"

namespace keycache_test {

// A key GUID for a test: {KC000000-0000-0000-0000-00000000<drive><n>} in
// effect, distinct per drive letter and number.
GUID key_guid(char drive, int number);
// "{GUID}" in upper case.
std::string guid_text(const GUID& guid);

// A key store of the password kind holding public key records for the
// GUIDs (names "key <n>"), as the key-store file keeps them.
std::string store_document(const std::vector<GUID>& keys);

// The GUIDs of a key list, in order.
std::vector<std::string> guids_of(const YL_encryption_keys& keys);
std::vector<std::string> guid_texts(const std::vector<GUID>& keys);

class key_cache_world : public ::testing::Test {
 protected:
    key_cache_world();
    ~key_cache_world() override;

    // The key-store folder below a removable or fixed drive's host folder,
    // and the profile drive's (below the roaming application data).
    static std::string store_folder(const std::string& drive_host);
    std::string profile_store_folder() const;

    // Writes a store file (the name defaults to one per folder) and answers its path.
    std::string put_store(const std::string& folder, const std::vector<GUID>& keys,
                          const std::string& name = "{6D0F0C5E-0000-4000-8000-000000000001}.wks");

    // Runs wq-volume-event with the arguments; its exit code, output in *output.
    int post(const std::vector<std::string>& arguments, std::string* output = nullptr);

    // Resets the cache's ready event, runs the action and waits until the
    // thread is about to wait again, so the change the action caused is
    // handled. The thread must be idle (waiting) when it is called.
    template <class Action>
    void settle(YL_key_cache& cache, Action&& action)
    {
        cache.ready_event().reset();
        action();
        ASSERT_TRUE(cache.ready_event().wait(settle_limit_ms)) << "the cache thread did not come back to its wait";
    }

    // Posts a change message and waits until it was handled.
    void announce(YL_key_cache& cache, const std::string& drive_and_state)
    {
        settle(cache, [&] { ASSERT_EQ(post({"change", drive_and_state}), 0); });
    }

    // The requests yl-core logged, and how many of them name the function.
    std::vector<std::string> requests() const { return core_test::logged_requests(*core); }
    size_t count_requests(const std::string& function) const;

    // Allows exactly the drives (bits: 1 << index) in the driver
    // communication object's drive check.
    void allow_drives(DWORD mask);

    // Whether a cache's named objects still exist in the sandbox's namespace.
    bool named_objects_remain() const;

    // A failure to notice, not a speed goal: how long settle waits at most.
    static constexpr DWORD settle_limit_ms = 60000;

    wq::test::sandbox box;
    std::string c_drive;
    std::unique_ptr<core_test::running_core> core;
    core_test::trace_recorder traces;

 private:
    bool com_ = false;
};

}  // namespace keycache_test
