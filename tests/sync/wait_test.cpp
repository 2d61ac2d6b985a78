// The wait over several objects: index order, each kind of object ending a
// blocked wait, abandoned mutexes, limits and bad arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/notify.h"
#include "platform/sync.h"
#include "tests/fixtures/sandbox.h"

using namespace wq::platform;

// The events are set in reverse, 3 before 2, so taking them by time of signalling would give the
// wrong index. They reset automatically: the first wait takes 2, the second takes 3, and the third
// finds nothing and times out after 20 ms.
TEST(WaitForMultiple, TheFirstSignalledObjectInIndexOrderIsTaken)
{
    wq::test::sandbox box;
    std::vector<HANDLE> events;
    for (int i = 0; i < 4; ++i) events.push_back(create_event(u"", false, false));
    set_event(events[3]);
    set_event(events[2]);
    EXPECT_EQ(wait_for_multiple_objects(4, events.data(), 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(wait_for_multiple_objects(4, events.data(), 0), WAIT_OBJECT_0 + 3);
    EXPECT_EQ(wait_for_multiple_objects(4, events.data(), 20), WAIT_TIMEOUT);
    for (HANDLE h : events) close_handle(h);
}

// The stop event sits at index 0 and is never set, so only the object under test, at index 1, can
// end the wait. The waiter need not be blocked yet when the object is signalled: the signal stays
// until a wait takes it, so either order gives the same result.
TEST(WaitForMultiple, EachKindOfObjectEndsABlockedWait)
{
    wq::test::sandbox box;
    std::string drive = box.add_drive('C');
    std::filesystem::create_directories(drive + "/watched");
    enum class kind { automatic_event, manual_event, named_event, mutex, notification };
    for (kind k : {kind::automatic_event, kind::manual_event, kind::named_event, kind::mutex, kind::notification}) {
        SCOPED_TRACE(static_cast<int>(k));
        HANDLE stop = create_event(u"", true, false);
        HANDLE object = nullptr;
        // The mutex is created already owned by this thread, which is what makes the waiter block
        // on it. The events start unsignalled, and the notification is armed before its folder is
        // changed.
        switch (k) {
        case kind::automatic_event: object = create_event(u"", false, false); break;
        case kind::manual_event: object = create_event(u"", true, false); break;
        case kind::named_event: object = create_event(u"Local\\wake", false, false); break;
        case kind::mutex: object = create_mutex(u"Local\\wake-mutex", true); break;
        case kind::notification:
            object = find_first_change_notification(u"C:\\watched", false, FILE_NOTIFY_CHANGE_DIR_NAME);
            break;
        }
        // The create calls and the notification call report failure by different values, so both
        // are ruled out. These ASSERTs come before the thread starts, since returning with a
        // joinable std::thread would end the program.
        ASSERT_NE(object, nullptr);
        ASSERT_NE(object, INVALID_HANDLE_VALUE);
        HANDLE both[] = {stop, object};
        // Starts as a failure, so a waiter that never stored a result cannot pass the check.
        DWORD result = WAIT_FAILED;
        bool released_in_waiter = false;
        // The waiter releases the mutex itself, because a mutex belongs to the thread whose wait
        // acquired it. That the release succeeds shows that the wait really passed on ownership.
        std::thread waiter([&] {
            result = wait_for_multiple_objects(2, both, INFINITE);
            if (k == kind::mutex) released_in_waiter = release_mutex(object);
        });
        switch (k) {
        case kind::mutex: release_mutex(object); break;
        case kind::notification: std::filesystem::create_directory(drive + "/watched/new"); break;
        default: set_event(object); break;
        }
        // The join also makes it valid to read result and released_in_waiter, which are plain
        // variables written by the other thread.
        waiter.join();
        EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
        if (k == kind::mutex) {
            EXPECT_TRUE(released_in_waiter);
        }
        if (k == kind::notification) std::filesystem::remove(drive + "/watched/new");
        close_handle(object);
        close_handle(stop);
    }
}

// The thread takes the mutex and ends without releasing it, and the join ensures that it has ended
// before the wait begins. The result is WAIT_ABANDONED_0 plus the index, here 1, but the mutex is
// acquired all the same, as the successful release shows.
TEST(WaitForMultiple, AnAbandonedMutexIsReportedAtItsIndex)
{
    wq::test::sandbox box;
    HANDLE event = create_event(u"", false, false);
    HANDLE mutex = create_mutex(u"", false);
    std::thread([&] { EXPECT_EQ(wait_for_single_object(mutex, 0), WAIT_OBJECT_0); }).join();
    HANDLE both[] = {event, mutex};
    EXPECT_EQ(wait_for_multiple_objects(2, both, INFINITE), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(release_mutex(mutex));
    close_handle(mutex);
    close_handle(event);
}

TEST(WaitForMultiple, ASignalMeantForOneWaiterReachesIt)
{
    // The first waiter is woken and takes the lower-index manual event; the
    // automatic event's single wake-up must still reach the second waiter.
    wq::test::sandbox box;
    // How the two threads and the two signals interleave differs from run to run, so many rounds
    // are needed to meet the awkward orders.
    for (int round = 0; round < 50; ++round) {
        HANDLE manual = create_event(u"", true, false);
        HANDLE automatic = create_event(u"", false, false);
        HANDLE first[] = {manual, automatic};
        DWORD a = WAIT_FAILED, b = WAIT_FAILED;
        std::thread one([&] { a = wait_for_multiple_objects(2, first, INFINITE); });
        std::thread two([&] { b = wait_for_single_object(automatic, INFINITE); });
        set_event(automatic);
        set_event(manual);
        one.join();
        // The value of a may be read only after the join. If it is index 1, the single signal is
        // used up and the second waiter would block for ever, so it is given another. If it is
        // index 0, the first signal alone must have reached the second waiter.
        if (a == WAIT_OBJECT_0 + 1) set_event(automatic);   // the first took the automatic signal itself
        two.join();
        EXPECT_TRUE(a == WAIT_OBJECT_0 || a == WAIT_OBJECT_0 + 1);
        EXPECT_EQ(b, WAIT_OBJECT_0);
        close_handle(automatic);
        close_handle(manual);
    }
}

// Index 63 is the last one a wait can report, and it is the only event set. One handle more fails
// at once with ERROR_INVALID_PARAMETER, although every handle in the list is valid.
TEST(WaitForMultiple, SixtyFourObjectsAtMost)
{
    wq::test::sandbox box;
    std::vector<HANDLE> events;
    for (int i = 0; i < 65; ++i) events.push_back(create_event(u"", false, false));
    set_event(events[63]);
    EXPECT_EQ(wait_for_multiple_objects(64, events.data(), INFINITE), WAIT_OBJECT_0 + 63);
    EXPECT_EQ(wait_for_multiple_objects(65, events.data(), 0), WAIT_FAILED);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    for (HANDLE h : events) close_handle(h);
}

TEST(WaitForMultiple, BadArguments)
{
    wq::test::sandbox box;
    HANDLE event = create_event(u"", false, true);
    HANDLE section = create_file_mapping(u"", 8);
    HANDLE closed = create_event(u"", false, true);
    close_handle(closed);
    // The good event is signalled and stands at index 0, so a wait that took objects as it went
    // would succeed before reaching the bad handle. The section is an open handle, but not of a
    // kind that can be waited for. The first row does hold a handle, so its count of 0 is what is
    // refused.
    const struct {
        DWORD count;
        std::vector<HANDLE> handles;
        DWORD error;
    } cases[] = {
        {0, {event}, ERROR_INVALID_PARAMETER},
        {2, {event, nullptr}, ERROR_INVALID_HANDLE},
        {2, {event, closed}, ERROR_INVALID_HANDLE},
        {2, {event, section}, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wait_for_multiple_objects(c.count, c.handles.data(), 0), WAIT_FAILED);
        EXPECT_EQ(get_last_error(), c.error);
    }
    EXPECT_EQ(wait_for_multiple_objects(1, nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(1, &event, 1, 0), WAIT_FAILED);   // wait-all is not offered
    EXPECT_EQ(get_last_error(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(wait_for_single_object(event, 0), WAIT_OBJECT_0);   // a failed wait took nothing
    close_handle(section);
    close_handle(event);
}
