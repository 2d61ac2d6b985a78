// Events release waiters as the system's do: an automatic event hands each
// set to exactly one waiting thread (or stays signalled when none waits), a
// manual event releases every thread that was waiting at the set even when a
// reset follows at once; in threads, across processes and in waits over
// several objects. Every signal is given only once its waiters are asleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"
#include "tests/sync/blocked_waiter.h"
#include "tests/sync/helper_process.h"

using namespace wq::platform;

namespace {

// Threads that each wait once on a list of objects; each is asleep in its
// wait when start returns, in the order started.
class waiters {
 public:
    void start(std::vector<HANDLE> objects, DWORD timeout = 30000)
    {
        auto w = std::make_unique<waiter>();
        waiter* raw = w.get();
        raw->thread = std::thread([raw, objects, timeout] {
            raw->tid = current_thread_id();
            raw->result = wait_for_multiple_objects(static_cast<DWORD>(objects.size()), objects.data(), timeout);
            raw->done = true;
        });
        while (raw->tid == 0) std::this_thread::yield();
        EXPECT_TRUE(wq::test::wait_until_blocked(current_process_id(), raw->tid));
        list_.push_back(std::move(w));
    }
    // Joins every thread: their results in the order started.
    std::vector<DWORD> join()
    {
        std::vector<DWORD> results;
        for (auto& w : list_) {
            if (w->thread.joinable()) w->thread.join();
            results.push_back(w->result);
        }
        list_.clear();
        return results;
    }
    size_t size() const { return list_.size(); }
    DWORD result(size_t i) const { return list_[i]->result; }
    bool done(size_t i) const { return list_[i]->done; }
    void join_one(size_t i) { list_[i]->thread.join(); }

 private:
    struct waiter {
        std::thread thread;
        std::atomic<DWORD> tid{0};
        std::atomic<DWORD> result{WAIT_FAILED};
        std::atomic<bool> done{false};
    };
    std::vector<std::unique_ptr<waiter>> list_;
};

}  // namespace

TEST(EventSemantics, AnAutomaticEventReleasesOneWaiterPerSet)
{
    // waiting threads, sets back to back: who is released, and whether the
    // event is left signalled for the next wait.
    const struct {
        int waiting;
        int sets;
        bool left_signalled;
    } cases[] = {
        {2, 2, false}, {3, 3, false}, {1, 2, true}, {2, 3, true}, {0, 2, true},
    };
    wq::test::sandbox box;
    for (const auto& c : cases) {
        for (const char16_t* name : {u"", u"Local\\auto-semantics"}) {
            SCOPED_TRACE(std::to_string(c.waiting) + " waiting, " + std::to_string(c.sets) + " sets, " +
                         (*name ? "named" : "unnamed"));
            HANDLE event = create_event(name, false, false);
            ASSERT_NE(event, nullptr);
            waiters w;
            for (int i = 0; i < c.waiting; ++i) w.start({event});
            for (int i = 0; i < c.sets; ++i) ASSERT_TRUE(set_event(event));
            for (DWORD result : w.join()) EXPECT_EQ(result, WAIT_OBJECT_0);
            EXPECT_EQ(wait_for_single_object(event, 0), c.left_signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
            EXPECT_EQ(wait_for_single_object(event, 0), WAIT_TIMEOUT);   // one signal at most
            close_handle(event);
        }
    }
}

TEST(EventSemantics, WaitersBeyondTheQueueAreReleasedOnePerSetToo)
{
    // An automatic event queues 128 waiters; those that come later wait
    // beside the queue and must still get one set each, even when the sets
    // come faster than they wake.
    const struct {
        int waiting;
        int sets;
        bool left_signalled;
    } cases[] = {{130, 130, false}, {129, 130, true}};
    wq::test::sandbox box;
    for (const auto& c : cases) {
        for (const char16_t* name : {u"", u"Local\\beyond-the-queue"}) {
            SCOPED_TRACE(std::to_string(c.waiting) + " waiting, " + (*name ? "named" : "unnamed"));
            HANDLE event = create_event(name, false, false);
            ASSERT_NE(event, nullptr);
            waiters w;
            for (int i = 0; i < c.waiting; ++i) w.start({event});
            for (int i = 0; i < c.sets; ++i) ASSERT_TRUE(set_event(event));
            std::vector<DWORD> results = w.join();
            EXPECT_EQ(std::count(results.begin(), results.end(), WAIT_OBJECT_0), c.waiting);
            EXPECT_EQ(wait_for_single_object(event, 0), c.left_signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
            EXPECT_EQ(wait_for_single_object(event, 0), WAIT_TIMEOUT);
            close_handle(event);
        }
    }
}

TEST(EventSemantics, OneSetReleasesOneOfSeveralWaiters)
{
    wq::test::sandbox box;
    HANDLE event = create_event(u"Local\\one-of-three", false, false);
    waiters w;
    for (int i = 0; i < 3; ++i) w.start({event});
    set_event(event);
    // The oldest waiter gets it; the others go on waiting until two more sets.
    w.join_one(0);
    EXPECT_EQ(w.result(0), WAIT_OBJECT_0);
    EXPECT_FALSE(w.done(1));
    EXPECT_FALSE(w.done(2));
    set_event(event);
    set_event(event);
    for (DWORD result : w.join()) EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single_object(event, 0), WAIT_TIMEOUT);
    close_handle(event);
}

TEST(EventSemantics, AManualEventReleasesEveryWaiterOfASetThatIsResetAtOnce)
{
    wq::test::sandbox box;
    for (const char16_t* name : {u"", u"Local\\manual-semantics"}) {
        SCOPED_TRACE(*name ? "named" : "unnamed");
        HANDLE event = create_event(name, true, false);
        waiters w;
        for (int i = 0; i < 3; ++i) w.start({event});
        ASSERT_TRUE(set_event(event));
        ASSERT_TRUE(reset_event(event));
        for (DWORD result : w.join()) EXPECT_EQ(result, WAIT_OBJECT_0);
        // A wait that begins after the reset waits.
        EXPECT_EQ(wait_for_single_object(event, 0), WAIT_TIMEOUT);
        w.start({event}, 50);
        EXPECT_EQ(w.join()[0], WAIT_TIMEOUT);
        close_handle(event);
    }
}

TEST(EventSemantics, ASignalAWaitOverSeveralObjectsDidNotTakeIsKept)
{
    // One thread waits on two events; both are set while it sleeps. Whatever
    // it returns, it took one signal: an automatic event it did not take is
    // still signalled, and a second waiter of it gets it.
    wq::test::sandbox box;
    enum first_kind { manual, automatic };
    for (first_kind kind : {manual, automatic}) {
        for (int order = 0; order < 2; ++order) {
            SCOPED_TRACE(std::string(kind == manual ? "manual" : "automatic") + " first, order " +
                         std::to_string(order));
            HANDLE first = create_event(u"", kind == manual, false);
            HANDLE second = create_event(u"Local\\mixed-second", false, false);
            waiters w;
            w.start({first, second});
            if (order == 0) {
                set_event(first);
                set_event(second);
            } else {
                set_event(second);
                set_event(first);
            }
            DWORD result = w.join()[0];
            ASSERT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) << result;
            HANDLE untaken = result == WAIT_OBJECT_0 ? second : first;
            EXPECT_EQ(wait_for_single_object(untaken, 0), WAIT_OBJECT_0);
            if (kind == automatic) {
                HANDLE taken = result == WAIT_OBJECT_0 ? first : second;
                EXPECT_EQ(wait_for_single_object(taken, 0), WAIT_TIMEOUT);
            }
            close_handle(second);
            close_handle(first);
        }
    }
}

TEST(EventSemantics, AWaiterLeavingByAnotherObjectPassesItsSignalOn)
{
    // The oldest waiter of the automatic event also waits on a manual stop
    // event; both are set at once. If it leaves by the stop event, the
    // automatic event's signal goes to the next waiter instead of being lost.
    wq::test::sandbox box;
    for (int round = 0; round < 20; ++round) {
        HANDLE stop = create_event(u"", true, false);
        HANDLE event = create_event(u"Local\\pass-on", false, false);
        waiters w;
        w.start({stop, event});
        w.start({event});
        set_event(event);
        set_event(stop);
        w.join_one(0);
        ASSERT_TRUE(w.result(0) == WAIT_OBJECT_0 || w.result(0) == WAIT_OBJECT_0 + 1);
        if (w.result(0) == WAIT_OBJECT_0 + 1) set_event(event);   // it took the signal itself
        EXPECT_EQ(w.join()[1], WAIT_OBJECT_0);
        EXPECT_EQ(wait_for_single_object(event, 0), WAIT_TIMEOUT);
        close_handle(event);
        close_handle(stop);
    }
}

TEST(EventSemantics, AWaitThatTimesOutTakesNoSignalAlong)
{
    wq::test::sandbox box;
    HANDLE event = create_event(u"Local\\timeout", false, false);
    waiters w;
    w.start({event}, 20);
    EXPECT_EQ(w.join()[0], WAIT_TIMEOUT);
    set_event(event);   // nobody waits any more: it stays signalled
    EXPECT_EQ(wait_for_single_object(event, 0), WAIT_OBJECT_0);
    close_handle(event);
}

TEST(EventAcrossProcesses, SetsReleaseWaitingProcessesAsTheyReleaseThreads)
{
    // The global policy event with two waiting processes and two signals
    // (each must release one), and a manual event set and reset at once
    // while three processes wait (each must be released).
    const struct {
        const char* name;
        bool manual;
        int waiting;
        bool reset_at_once;
    } cases[] = {
        {"Global\\{2F236717-05F6-4E95-A63C-B65D2AEB22C6}", false, 2, false},
        {"Local\\manual-processes", true, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wq::test::sandbox box;
        HANDLE event = create_event(from_utf8(c.name), c.manual, false);
        ASSERT_NE(event, nullptr);
        std::vector<std::unique_ptr<child_process>> helpers;
        for (int i = 0; i < c.waiting; ++i) {
            helpers.push_back(wq::test::start_helper({"wait", c.name, "60000"}));
            ASSERT_NE(helpers.back(), nullptr);
            ASSERT_TRUE(wq::test::wait_until_blocked(helpers.back()->pid(), helpers.back()->pid()));
        }
        if (c.reset_at_once) {
            set_event(event);
            reset_event(event);
        } else {
            for (int i = 0; i < c.waiting; ++i) set_event(event);
        }
        for (auto& helper : helpers) {
            EXPECT_EQ(wq::test::next_report(*helper), std::string("wait ") + c.name + " 0");
            EXPECT_EQ(helper->wait(), 0);
        }
        EXPECT_EQ(wait_for_single_object(event, 0), WAIT_TIMEOUT);
        close_handle(event);
    }
}

TEST(EventAcrossProcesses, ASetWhoseProcessIsKilledBeforeItsWakeUpStillReleasesTheWaiter)
{
    // The set has taken effect once the waiter's word is changed; a process
    // killed before it could wake the sleeper must not leave that sleeper
    // asleep. The sleeper also waits on an event, ahead of the other, that
    // only a stuck test sets (after 20 s, far beyond the time the
    // hand-over takes).
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        wq::test::sandbox box;
        HANDLE objects[2] = {create_event(u"", true, false), create_event(u"Local\\handed-event", manual, false)};
        ASSERT_NE(objects[0], nullptr);
        ASSERT_NE(objects[1], nullptr);
        auto setter = wq::test::start_helper({"pause", "die-at-wake", "set", "Local\\handed-event"});
        ASSERT_EQ(wq::test::next_report(*setter), "paused");
        waiters w;
        w.start({objects[0], objects[1]}, INFINITE);
        setter->write("\n");
        EXPECT_NE(setter->wait(), 0);   // it died where it would have woken the sleeper
        HANDLE finished = create_event(u"", true, false);
        std::thread give_up([&] {
            if (wait_for_single_object(finished, 20000) != WAIT_OBJECT_0) set_event(objects[0]);
        });
        EXPECT_EQ(w.join(), std::vector<DWORD>{WAIT_OBJECT_0 + 1});
        set_event(finished);
        give_up.join();
        for (HANDLE h : {objects[0], objects[1], finished}) close_handle(h);
    }
}

TEST(EventAcrossProcesses, AWaiterThatDiedGetsNoSignal)
{
    // A process killed while it waits leaves its place in the queue; the
    // next set goes to a live waiter, or leaves the event signalled.
    wq::test::sandbox box;
    HANDLE event = create_event(u"Local\\dead-waiter", false, false);
    auto dead = wq::test::start_helper({"wait", "Local\\dead-waiter", "60000"});
    ASSERT_TRUE(wq::test::wait_until_blocked(dead->pid(), dead->pid()));
    auto live = wq::test::start_helper({"wait", "Local\\dead-waiter", "60000"});
    ASSERT_TRUE(wq::test::wait_until_blocked(live->pid(), live->pid()));
    dead->kill();
    dead->wait();
    set_event(event);
    EXPECT_EQ(wq::test::next_report(*live), "wait Local\\dead-waiter 0");
    EXPECT_EQ(live->wait(), 0);

    auto other = wq::test::start_helper({"wait", "Local\\dead-waiter", "60000"});
    ASSERT_TRUE(wq::test::wait_until_blocked(other->pid(), other->pid()));
    other->kill();
    other->wait();
    set_event(event);
    EXPECT_EQ(wait_for_single_object(event, 0), WAIT_OBJECT_0);
    close_handle(event);
}
