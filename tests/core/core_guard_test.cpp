// Finding the core: the per-user guard against a second core process, a core
// that is not there, and the creation lock that serialises user-mode calls of
// a session across processes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core_client/yl_core_com.h"
#include "foundation/wq_sync.h"
#include "platform/process.h"
#include "tests/core/core_test_support.h"

namespace {

using core_test::running_core;
using core_test::trace_recorder;
using wq::platform::child_process;

// Tests how YL_core_com::create decides whether a core may be started, and the creation lock it
// hands back. A holder runs the helper program, which keeps a mutex or the lock in a second
// process while the test makes its calls. Trace lines tell a refusal, a permission and a failed
// creation apart. After a successful create the caller owns two things: the lock, which it unlocks
// and deletes, and the interface, which it releases.
constexpr const char* refusal =
    "User already has GvdJpCore and YlCoreCom would try to create another one. FAILING YlCoreCom call!!\n";
constexpr const char* allowed = "User has no GvdJpCore - allowing YlCoreCom to create one.\n";

// A helper process that holds something until told to let go.
struct holder {
    std::unique_ptr<child_process> process;
    // Blocks until the helper prints its line, which it does only after taking what it was asked
    // to hold. A test that gets past this constructor can therefore rely on it being held.
    holder(std::vector<std::string> arguments, const char* expected)
    {
        process = child_process::start(CORE_TEST_HELPER_PATH, arguments);
        std::string line;
        if (!process || !process->read_line(line) || line != expected)
            throw std::runtime_error("helper did not start: " + line);
    }
    // Any line ends the helper's wait. The result is its exit code, 0 when it let go normally.
    int release()
    {
        process->write("go\n");
        return process->wait();
    }
};

class CoreGuard : public ::testing::Test {
 protected:
    wq::test::sandbox root;
};

TEST_F(CoreGuard, MutexNamesCarryTheSidAndTheElevation)
{
    YL_core_com com(YL_core_com::user_mode);
    WQ_string with_elevation, without_elevation;
    ASSERT_TRUE(com.get_mutex_name_strings(&with_elevation, &without_elevation));
    const std::u16string base =
        u"{580692B7-AE27-4731-B54B-678785CB0C90}" + wq::platform::current_user_sid();
    EXPECT_EQ(std::u16string(without_elevation.view()), base);
    // The elevation is one digit after the SID: 1 for an elevated process, 0 otherwise.
    EXPECT_EQ(std::u16string(with_elevation.view()), base + (wq::platform::is_elevated() ? u"1" : u"0"));
    // Either name may be left out.
    EXPECT_TRUE(com.get_mutex_name_strings(nullptr, nullptr));
}

TEST_F(CoreGuard, ACoreWithTheOtherElevationAloneRefusesASecond)
{
    // Were the refusal missing, the in-process core would be created.
    core_test::register_inproc(root, YL_CORE_INPROC_PATH);
    // Only the name without the elevation digit is held. To the client this means that some core
    // of the user runs, but none with the caller's own elevation.
    holder other_elevation({"hold-core-mutex", "without"}, "held");
    trace_recorder traces;
    YL_core_com com(YL_core_com::user_mode);
    YL_core_disp_i* user = nullptr;
    // Starts as a non-null junk value, so the check below shows that create clears it on a
    // refusal.
    WQ_mutex* lock = reinterpret_cast<WQ_mutex*>(&user);
    EXPECT_EQ(com.create(&user, nullptr, &lock), CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(lock, nullptr);
    EXPECT_TRUE(traces.has(refusal));
    EXPECT_FALSE(traces.has("Error in CreateInstance"));

    // Every operation ends there, before anything is sent.
    BOOL flag = 5;
    EXPECT_EQ(com.get_policy_value(u"allow_local_keys", &flag), CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(flag, 5);
    // Waits for the helper to exit, so its mutex is gone before the next create.
    EXPECT_EQ(other_elevation.release(), 0);

    // With the other core gone the same call goes ahead.
    traces.clear();
    ASSERT_EQ(com.create(&user, nullptr, &lock), S_OK);
    EXPECT_NE(user, nullptr);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(traces.has(allowed));
    lock->unlock();
    delete lock;
    user->Release();
}

TEST_F(CoreGuard, ACoreWithThisElevationIsUsedWhateverElseRuns)
{
    running_core core(root);
    holder other_elevation({"hold-core-mutex", "without"}, "held");
    trace_recorder traces;
    YL_core_com com(YL_core_com::user_mode);
    YL_core_disp_i* user = nullptr;
    WQ_mutex* lock = nullptr;
    ASSERT_EQ(com.create(&user, nullptr, &lock), S_OK);
    ASSERT_NE(user, nullptr);
    ASSERT_NE(lock, nullptr);
    // With a core of the same elevation running, create neither refuses nor grants a new one, so
    // neither line appears.
    EXPECT_FALSE(traces.has(refusal));
    EXPECT_FALSE(traces.has(allowed));
    lock->unlock();
    delete lock;
    // A reference passed in is released by the next create.
    ASSERT_EQ(com.create(&user, nullptr, &lock), S_OK);
    lock->unlock();
    delete lock;
    // One Release is enough for both creates, because the second create released the first
    // reference.
    user->Release();
    EXPECT_EQ(other_elevation.release(), 0);
}

TEST_F(CoreGuard, NoCoreGivesTheCreationFailureUnchanged)
{
    // Two ways of having no core: no class entry at all, and an entry naming a socket that nobody
    // serves. Each has its own HRESULT, which must reach the caller as it is.
    const struct { const char* what; bool registered; HRESULT expected; } cases[] = {
        {"not registered", false, REGDB_E_CLASSNOTREG},
        {"registered, nobody listening", true, CO_E_SERVER_EXEC_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sandbox for each case keeps the registration of one out of the other.
        wq::test::sandbox fresh;
        if (c.registered)
            for (const GUID* clsid : {&CLSID_yl_core, &CLSID_yl_core_service})
                fresh.set_string(core_test::registry::root_key::local_machine,
                                 core_test::clsid_key(*clsid, u"LocalServer32"), u"", u"nobody-here.sock");
        trace_recorder traces;
        YL_core_com user_mode(YL_core_com::user_mode);
        BOOL flag = 5;
        EXPECT_EQ(user_mode.get_policy_value(u"allow_local_keys", &flag), c.expected);
        EXPECT_EQ(flag, 5);
        YL_encryption_keys* keys = nullptr;
        EXPECT_EQ(user_mode.get_keys(&keys), c.expected);
        EXPECT_EQ(user_mode.reset_access_denied_cache(nullptr), c.expected);
        EXPECT_TRUE(traces.has("YL_core_com::create: Error in CreateInstance:\n"));
        char code[16];
        // The trace has eight lower-case hex digits after 0x, so REGDB_E_CLASSNOTREG appears as
        // 0x80040154.
        std::snprintf(code, sizeof code, "0x%08x", static_cast<uint32_t>(c.expected));
        EXPECT_TRUE(traces.has(std::string("YL_core_com::create: Error: ") + code));

        // The service flavour returns it without a trace.
        traces.clear();
        YL_core_com service(YL_core_com::service);
        BYTE random[32] = {};
        EXPECT_EQ(service.get_random_number(random), c.expected);
        EXPECT_FALSE(traces.has("Error in CreateInstance"));
    }
}

TEST_F(CoreGuard, TheCreationLockSerialisesCallsAcrossProcesses)
{
    running_core core(root);
    core_test::write_document(core.policies, "<policies><p>before</p></policies>");
    // Comes after the core, since the helper takes the lock through a create that must succeed,
    // and before the thread, which has to find the lock taken.
    holder other({"hold-creation-lock"}, "locked");

    // Atomic because it is read while the thread runs; hr and seen are read only after the join.
    std::atomic<bool> done{false};
    HRESULT hr = E_FAIL;
    std::u16string seen;
    std::thread caller([&] {
        YL_core_com com(YL_core_com::user_mode);
        char16_t* value = nullptr;
        hr = com.get_policy_value(u"p", &value);
        if (value) seen = value;
        delete[] value;
        done = true;
    });
    // Give the caller time to reach the lock; without the lock it would
    // have read "before" by now.
    wq::platform::sleep_ms(300);
    const bool finished_early = done.load();
    // Rewritten while the lock is still held, so a caller that really waited can only read the new
    // text.
    core_test::write_document(core.policies, "<policies><p>after</p></policies>");
    EXPECT_EQ(other.release(), 0);
    caller.join();
    EXPECT_FALSE(finished_early);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(seen, u"after");
}

}  // namespace
