// Named mutexes, events and sections: namespaces, the object files and what
// is refused in them, mutex ownership and abandonment (also across
// processes), event reset modes, sections, and handle checks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "tests/fixtures/sandbox.h"
#include "tests/sync/blocked_waiter.h"
#include "tests/sync/helper_process.h"

using namespace wq::platform;
namespace fs = std::filesystem;

namespace {

// Path of the file behind a "Local\" object. The caller passes the name already folded, so an
// object created as "Local\Perm" is looked up as "perm"; for uid 1000 that gives
// objects/wq.L.1000.perm. Global objects use a wq.G. prefix without the uid.
std::string local_file(const wq::test::sandbox& box, const std::string& folded)
{
    return box.path("objects/wq.L." + std::to_string(current_uid()) + "." + folded);
}

// Runs one wait on a new thread and joins it, so the result is complete when it is read. The
// thread ends right after the wait: if the wait takes a mutex, that mutex is left abandoned, which
// some tests below rely on and others must allow for.
DWORD wait_in_other_thread(HANDLE h, DWORD timeout)
{
    DWORD result = 0;
    std::thread([&] { result = wait_for_single_object(h, timeout); }).join();
    return result;
}

}  // namespace

TEST(NamedObjects, PrefixesChooseTheNamespace)
{
    wq::test::sandbox box;
    const struct {
        const char16_t* first;
        const char16_t* second;
        // Whether the second name must reach the object made under the first. The last pair keeps
        // a name with the literal text "%002e" apart from one with a real dot.
        bool same;
    } cases[] = {
        {u"Local\\a", u"a", true},          {u"Local\\a", u"LOCAL\\A", true},
        {u"Global\\a", u"Local\\a", false}, {u"Global\\b", u"global\\B", true},
        {u"Local\\c", u"Local\\d", false},  {u"Local\\e.f", u"Local\\e%002ef", false},
    };
    for (const auto& c : cases) {
        // Narrows the name unit by unit, which works because the names in the table are plain
        // ASCII.
        SCOPED_TRACE(std::string(c.first, c.first + std::char_traits<char16_t>::length(c.first)));
        HANDLE first = create_event(c.first, true, false);
        ASSERT_NE(first, nullptr);
        // Nothing clears the last error beforehand, so a create that makes a new object has to set
        // ERROR_SUCCESS itself.
        EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
        HANDLE second = create_event(c.second, true, false);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(get_last_error(), c.same ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        // The error code alone would not prove sharing, so a signal is sent through one handle and
        // looked for through the other.
        ASSERT_TRUE(set_event(first));
        EXPECT_EQ(wait_for_single_object(second, 0), c.same ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // Both handles must go before the next case: "Local\a" is used by three of them, and a
        // surviving object would turn the expected ERROR_SUCCESS into ERROR_ALREADY_EXISTS.
        close_handle(second);
        close_handle(first);
    }
}

TEST(NamedObjects, BadNamesAreRefused)
{
    wq::test::sandbox box;
    // A u16string rather than a pointer, so that a name can hold a NUL. The explicit length 9 in
    // the last case counts six units of "Local\", then 'a', the NUL and 'b'; without it the name
    // would end at the NUL and be the valid "Local\a".
    const struct {
        std::u16string name;
        DWORD error;
    } cases[] = {
        {u"Local\\a\\b", ERROR_PATH_NOT_FOUND},
        {u"Global\\", ERROR_INVALID_NAME},
        {u"Local\\" + std::u16string(261, u'x'), ERROR_FILENAME_EXCED_RANGE},
        {std::u16string(u"Local\\a\0b", 9), ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        // Cleared so that the expected code can only come from the create that follows.
        set_last_error(0);
        EXPECT_EQ(create_mutex(c.name, false), nullptr);
        EXPECT_EQ(get_last_error(), c.error);
    }
}

TEST(NamedObjects, LongNamesStayDistinct)
{
    wq::test::sandbox box;
    // Names this long are stored under a hash; the full name tells them apart.
    std::u16string base = u"Local\\" + std::u16string(250, u'\u00e9');
    // The two names share their first 256 units and differ in the last one, so cutting them short
    // would merge them.
    HANDLE a = create_event(base + u"a", true, false);
    HANDLE b = create_event(base + u"b", true, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // This is still the last error of creating b, which must count as new although a is open.
    EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
    // Case folding has to happen before names are compared or hashed: the "A" ending must find the
    // object made with "a".
    HANDLE a_again = create_event(base + u"A", true, false);
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    set_event(a);
    EXPECT_EQ(wait_for_single_object(a_again, 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single_object(b, 0), WAIT_TIMEOUT);
    for (HANDLE h : {a, b, a_again}) close_handle(h);
}

TEST(NamedObjects, ANameBelongsToOneKind)
{
    wq::test::sandbox box;
    // The event stays open throughout, so its name is in use when the other two kinds ask for it.
    // They are refused with ERROR_INVALID_HANDLE instead of getting a handle to the event.
    HANDLE event = create_event(u"Local\\kind", false, false);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(create_mutex(u"Local\\kind", false), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(create_file_mapping(u"Local\\kind", 16), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    close_handle(event);
}

TEST(NamedObjects, FilesAreOwnerOnlyLocallyOpenGloballyAndGoWithTheLastHandle)
{
    wq::test::sandbox box;
    HANDLE local = create_event(u"Local\\Perm", true, false);
    HANDLE global = create_event(u"Global\\Perm", true, false);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(global, nullptr);
    std::string local_path = local_file(box, "perm");
    std::string global_path = box.path("objects/wq.G.perm");
    // Masking with perms::all drops the set-id and sticky bits and leaves the nine access bits.
    // Local files must be 0600 and global ones 0666; a common umask such as 022 would cut the
    // latter to 0644, so creation may not leave the mode to the umask.
    EXPECT_EQ(fs::status(local_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(global_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                  fs::perms::others_read | fs::perms::others_write);

    // A second handle keeps the object, with its state, after the first is closed.
    HANDLE again = create_event(u"Local\\Perm", true, false);
    set_event(local);
    close_handle(local);
    EXPECT_TRUE(fs::exists(local_path));
    EXPECT_EQ(wait_for_single_object(again, 0), WAIT_OBJECT_0);
    close_handle(again);
    close_handle(global);
    EXPECT_FALSE(fs::exists(local_path));
    EXPECT_FALSE(fs::exists(global_path));

    // The old event was signalled when its last handle closed. A new one under the same name must
    // start from its own arguments, so the wait times out.
    HANDLE fresh = create_event(u"Local\\Perm", true, false);
    EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
    EXPECT_EQ(wait_for_single_object(fresh, 0), WAIT_TIMEOUT);
    close_handle(fresh);
}

TEST(NamedObjects, PlantedFilesAreRefused)
{
    wq::test::sandbox box;
    std::string outside = box.path("outside");
    wq::test::write_host_file(outside, "keep");
    std::string path = local_file(box, "planted");

    // A symbolic link at the object's path must not be followed. Besides the refusal, the target's
    // content is compared, since following the link could have overwritten it.
    fs::create_symlink(outside, path);
    EXPECT_EQ(create_event(u"Local\\planted", false, false), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(wq::test::read_host_file(outside), "keep");
    fs::remove(path);

    // Now a regular file of the user's own, but with mode 0640: the group-read bit goes beyond the
    // owner-only mode that local objects have.
    wq::test::write_host_file(path, std::string(4096, '\0'));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(create_event(u"Local\\planted", false, false), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    fs::remove(path);

    // A directory at the path gets the same error as the two cases before it.
    fs::create_directory(path);
    EXPECT_EQ(create_event(u"Local\\planted", false, false), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
}

TEST(NamedObjects, HeadersOfHeldObjectsAreChecked)
{
    // A live process holds a section while its header is damaged; an opener
    // must refuse it rather than trust any field.
    const struct {
        const char* what;
        size_t offset;
        uint32_t value;
        DWORD error;
    } cases[] = {
        {"magic", 0, 0x12345678, ERROR_INVALID_DATA},
        {"version", 4, 0x00030007, ERROR_INVALID_DATA},
        {"kind", 4, 0x00020002, ERROR_INVALID_HANDLE},
        {"page size", 8, 65536, ERROR_INVALID_DATA},
        {"flags", 12, 0x80, ERROR_INVALID_DATA},
        {"section size beyond the file", 16, 1u << 20, ERROR_INVALID_DATA},
        {"section size zero", 16, 0, ERROR_INVALID_DATA},
        {"name length", 20, 0xFFFFFFFF, ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sandbox per case, so that one damaged file cannot affect the next.
        wq::test::sandbox box;
        // The helper makes a 26-byte section, writes byte 01 at offset 0 and then pauses with the
        // section open. Without a live holder the file would count as a leftover and be replaced,
        // as LeftoversOfDeadProcessesAreReplaced shows, and the header would not be put to the
        // test.
        auto helper = wq::test::start_helper({"write", "Local\\sec", "26", "0", "01", "pause"});
        ASSERT_EQ(wq::test::next_report(*helper), "write Local\\sec");
        ASSERT_EQ(wq::test::next_report(*helper), "paused");
        {
            // Opening with both in and out keeps the existing content; out alone would truncate
            // the file. The inner scope closes the stream, so the bytes are written before the
            // section is opened below.
            std::fstream file(local_file(box, "sec"), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(c.offset));
            file.write(reinterpret_cast<const char*>(&c.value), sizeof c.value);
        }
        set_last_error(0);
        EXPECT_EQ(create_file_mapping(u"Local\\sec", 26), nullptr);
        EXPECT_EQ(get_last_error(), c.error);
        // Ends the helper's pause. Its exit code 0 shows that the damaged header did not upset the
        // process holding the section.
        helper->close_input();
        EXPECT_EQ(helper->wait(), 0);
    }
}

TEST(NamedObjects, LeftoversOfDeadProcessesAreReplaced)
{
    wq::test::sandbox box;
    auto helper = wq::test::start_helper({"set", "Local\\left", "die"});
    EXPECT_EQ(wq::test::next_report(*helper), "set Local\\left");
    EXPECT_EQ(helper->wait(), 9);
    EXPECT_TRUE(fs::exists(local_file(box, "left")));   // nobody was left to remove it

    // The dead helper had set its event. ERROR_SUCCESS and the timeout together show that the name
    // was made anew, with neither the object nor its signal carried over.
    HANDLE event = create_event(u"Local\\left", false, false);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
    EXPECT_EQ(wait_for_single_object(event, 0), WAIT_TIMEOUT);
    close_handle(event);
}

TEST(NamedObjects, AProcessEndingWithOpenHandlesTakesItsObjectsAlong)
{
    wq::test::sandbox box;
    HANDLE shared = create_event(u"Local\\shared-at-exit", true, false);
    // There is no "die" step here, so the helper ends normally with both events still open. The
    // event it alone held must vanish, while the one also held by this process must survive with
    // the signal the helper gave it.
    auto helper = wq::test::start_helper({"set", "Local\\alone-at-exit", "set", "Local\\shared-at-exit"});
    EXPECT_EQ(wq::test::next_report(*helper), "set Local\\alone-at-exit");
    EXPECT_EQ(wq::test::next_report(*helper), "set Local\\shared-at-exit");
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_FALSE(fs::exists(local_file(box, "alone-at-exit")));
    EXPECT_TRUE(fs::exists(local_file(box, "shared-at-exit")));   // still held here
    EXPECT_EQ(wait_for_single_object(shared, 0), WAIT_OBJECT_0);
    close_handle(shared);
    EXPECT_FALSE(fs::exists(local_file(box, "shared-at-exit")));
}

TEST(Mutex, IsRecursiveForItsOwnerOnly)
{
    wq::test::sandbox box;
    for (const char16_t* name : {u"", u"Local\\recursive"}) {
        HANDLE m = create_mutex(name, false);
        ASSERT_NE(m, nullptr);
        // Two waits by the same thread raise the count to 2, so two releases are needed. The third
        // release further down finds the mutex free and fails with ERROR_NOT_OWNER.
        EXPECT_EQ(wait_for_single_object(m, 0), WAIT_OBJECT_0);
        EXPECT_EQ(wait_for_single_object(m, 0), WAIT_OBJECT_0);
        EXPECT_EQ(wait_in_other_thread(m, 0), WAIT_TIMEOUT);
        std::thread([&] {
            // The last error is read on the thread whose release failed, not after the join.
            EXPECT_FALSE(release_mutex(m));
            EXPECT_EQ(get_last_error(), ERROR_NOT_OWNER);
        }).join();
        EXPECT_TRUE(release_mutex(m));
        EXPECT_EQ(wait_in_other_thread(m, 0), WAIT_TIMEOUT);   // still held once
        EXPECT_TRUE(release_mutex(m));
        EXPECT_FALSE(release_mutex(m));
        EXPECT_EQ(get_last_error(), ERROR_NOT_OWNER);
        close_handle(m);
    }
}

TEST(Mutex, ItsOwnersCountIsNotTakenFromTheSharedFile)
{
    // Every account may write a global object's file. Whatever it writes
    // there must not make one release free a mutex taken twice, nor keep a
    // mutex taken once from being freed.
    wq::test::sandbox box;
    const struct {
        const char* what;
        int taken;
        uint32_t written;
        // What another thread's wait must return after the owner has released once: a timeout
        // while one of two takes remains, success when the single take is gone.
        DWORD other_thread_after_one_release;
    } cases[] = {
        {"taken twice, 1 written", 2, 1, WAIT_TIMEOUT},
        {"taken twice, 0 written", 2, 0, WAIT_TIMEOUT},
        {"taken once, 5 written", 1, 5, WAIT_OBJECT_0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE m = create_mutex(u"Global\\counted", false);
        ASSERT_NE(m, nullptr);
        for (int i = 0; i < c.taken; ++i) ASSERT_EQ(wait_for_single_object(m, 0), WAIT_OBJECT_0);
        // Stamps the value over all aligned words from offset 1024 to 4084, leaving the first 1024
        // and the last 8 bytes alone. A count kept anywhere in that range would be changed, so the
        // test need not know a field's position.
        for (size_t offset = 1024; offset + 4 <= 4096 - 8; offset += 4) {
            std::fstream file(box.path("objects/wq.G.counted"), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(offset));
            file.write(reinterpret_cast<const char*>(&c.written), sizeof c.written);
        }
        EXPECT_TRUE(release_mutex(m));
        DWORD other = WAIT_FAILED;
        std::thread([&] {
            other = wait_for_single_object(m, 0);
            // Released here because a thread ending as owner would leave the mutex abandoned.
            if (other == WAIT_OBJECT_0) release_mutex(m);
        }).join();
        EXPECT_EQ(other, c.other_thread_after_one_release);
        // Gives back what this thread still holds: one take after the "taken twice" cases, none
        // after "taken once". Closing the handle would not free an owned mutex, and the next case
        // opens the same name.
        while (release_mutex(m)) {
        }
        close_handle(m);
    }
}

TEST(Mutex, AThreadThatEndsOwningItAbandonsIt)
{
    wq::test::sandbox box;
    for (const char16_t* name : {u"", u"Local\\abandoned"}) {
        HANDLE m = create_mutex(name, false);
        // The mutex is free, so even an INFINITE wait returns at once; the helper thread then ends
        // as its owner.
        EXPECT_EQ(wait_in_other_thread(m, INFINITE), WAIT_OBJECT_0);
        // WAIT_ABANDONED_0 also hands over ownership, which is why the release after it succeeds.
        EXPECT_EQ(wait_for_single_object(m, 0), WAIT_ABANDONED_0);
        EXPECT_TRUE(release_mutex(m));
        EXPECT_EQ(wait_for_single_object(m, 0), WAIT_OBJECT_0);   // abandoned is told once
        EXPECT_TRUE(release_mutex(m));
        close_handle(m);
    }
}

TEST(Mutex, ClosingTheLastHandleOfAnOwnedMutexKeepsItOwned)
{
    wq::test::sandbox box;
    HANDLE m = create_mutex(u"Local\\closed-owned", true);
    ASSERT_NE(m, nullptr);
    close_handle(m);   // the thread still owns the mutex
    // No handle is open at this point, yet ownership alone must keep the object alive, so the
    // create finds the existing mutex.
    HANDLE again = create_mutex(u"Local\\closed-owned", false);
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(wait_in_other_thread(again, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(release_mutex(again));   // the owner releases it through another handle
    EXPECT_EQ(wait_in_other_thread(again, 0), WAIT_OBJECT_0);   // and that thread ends owning it
    EXPECT_EQ(wait_for_single_object(again, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(release_mutex(again));
    close_handle(again);
}

TEST(Mutex, CreatedOwnedByTheCreatingThreadOnly)
{
    wq::test::sandbox box;
    HANDLE m = create_mutex(u"Local\\owned", true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
    std::thread([] {
        // Asking for initial ownership has no effect when the mutex already exists. If it did, the
        // owner's release after the join would be in doubt.
        HANDLE same = create_mutex(u"Local\\owned", true);
        EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
        EXPECT_FALSE(release_mutex(same));   // opening does not give ownership
        EXPECT_EQ(wait_for_single_object(same, 0), WAIT_TIMEOUT);
        close_handle(same);
    }).join();
    EXPECT_TRUE(release_mutex(m));
    close_handle(m);
}

TEST(MutexAcrossProcesses, AMutexHeldElsewhereBlocksUntilReleased)
{
    wq::test::sandbox box;
    // The second pause keeps the helper alive after its unlock. The wait below can then only be
    // satisfied by the release, not by the helper's exit.
    auto helper = wq::test::start_helper({"own", "Local\\held", "pause", "unlock", "Local\\held", "pause"});
    ASSERT_EQ(wq::test::next_report(*helper), "own Local\\held 0");
    ASSERT_EQ(wq::test::next_report(*helper), "paused");

    // As within one process, opening with ownership requested does not take the mutex; the 50 ms
    // timeout confirms that the helper still has it.
    HANDLE m = create_mutex(u"Local\\held", true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(wait_for_single_object(m, 50), WAIT_TIMEOUT);
    helper->write("\n");
    EXPECT_EQ(wq::test::next_report(*helper), "unlock Local\\held 1");
    EXPECT_EQ(wait_for_single_object(m, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(wq::test::next_report(*helper), "paused");
    helper->close_input();
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_TRUE(release_mutex(m));
    close_handle(m);
}

TEST(MutexAcrossProcesses, AReleaseWhoseProcessIsKilledBeforeItsWakeUpStillReleasesTheWaiter)
{
    // The mutex is free once its word is cleared; a process killed before
    // it could wake the sleeper must not leave that sleeper asleep. The
    // sleeper also waits on an event, ahead of the mutex, that only a stuck
    // test sets (after 20 s, far beyond the microseconds the hand-over takes).
    wq::test::sandbox box;
    auto helper = wq::test::start_helper({"own", "Local\\handed", "pause", "die-at-wake", "unlock", "Local\\handed"});
    ASSERT_EQ(wq::test::next_report(*helper), "own Local\\handed 0");
    ASSERT_EQ(wq::test::next_report(*helper), "paused");
    // The order fixes the results: index 0 is the rescue event, index 1 the mutex, so a proper
    // hand-over returns WAIT_OBJECT_0 + 1.
    HANDLE objects[2] = {create_event(u"", true, false), create_mutex(u"Local\\handed", false)};
    ASSERT_NE(objects[0], nullptr);
    ASSERT_NE(objects[1], nullptr);
    std::promise<DWORD> tid;
    std::promise<DWORD> result;
    std::thread sleeper([&] {
        tid.set_value(current_thread_id());
        DWORD waited = wait_for_multiple_objects(2, objects, INFINITE);
        // Either result makes this thread the owner, so it must release before ending or the mutex
        // would be abandoned.
        if (waited == WAIT_OBJECT_0 + 1 || waited == WAIT_ABANDONED_0 + 1) release_mutex(objects[1]);
        result.set_value(waited);
    });
    // The helper may go on only once the sleeper is really blocked. If the release came first, the
    // wait would find the mutex free and the missing wake-up would go untested.
    ASSERT_TRUE(wq::test::wait_until_blocked(current_process_id(), tid.get_future().get()));
    helper->write("\n");
    EXPECT_NE(helper->wait(), 0);   // it died where it would have woken the sleeper
    std::future<DWORD> waited = result.get_future();
    // Setting the event lets a stuck sleeper return, so the join cannot hang. The wait then yields
    // WAIT_OBJECT_0, and the check below fails instead of the whole run stalling.
    if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready) set_event(objects[0]);
    sleeper.join();
    EXPECT_EQ(waited.get(), WAIT_OBJECT_0 + 1);
    for (HANDLE h : objects) close_handle(h);
}

TEST(MutexAcrossProcesses, AProcessThatEndsOwningMutexesAbandonsThem)
{
    // Three mutexes taken, the middle one released (so the list of held
    // mutexes is not unwound in order), then the process ends in one of
    // three ways.
    enum class ending { dies, killed, exits };
    for (ending how : {ending::dies, ending::killed, ending::exits}) {
        SCOPED_TRACE(static_cast<int>(how));
        wq::test::sandbox box;
        std::vector<std::string> steps = {"lock", "Local\\A", "lock", "Local\\B", "lock", "Local\\C",
                                          "unlock", "Local\\B", "pause"};
        // Killed and exiting helpers get no further step: the first is killed while paused, the
        // second runs off the end of its list once its input closes.
        if (how == ending::dies) steps.push_back("die");
        auto helper = wq::test::start_helper(steps);
        EXPECT_EQ(wq::test::next_report(*helper), "lock Local\\A 0");
        EXPECT_EQ(wq::test::next_report(*helper), "lock Local\\B 0");
        EXPECT_EQ(wq::test::next_report(*helper), "lock Local\\C 0");
        EXPECT_EQ(wq::test::next_report(*helper), "unlock Local\\B 1");
        EXPECT_EQ(wq::test::next_report(*helper), "paused");

        // These handles must be opened while the helper lives. They keep the three objects in
        // existence after it ends; otherwise fresh mutexes would be made and no abandonment seen.
        HANDLE a = create_mutex(u"Local\\A", false);
        HANDLE b = create_mutex(u"Local\\B", false);
        HANDLE c = create_mutex(u"Local\\C", false);
        // Only A is probed, because a wait on the released B would take it.
        EXPECT_EQ(wait_for_single_object(a, 0), WAIT_TIMEOUT);
        if (how == ending::killed)
            helper->kill();
        else
            helper->close_input();
        helper->wait();

        // A and C were held at the end and are abandoned; B, released by the helper beforehand,
        // must be acquired normally.
        EXPECT_EQ(wait_for_single_object(a, INFINITE), WAIT_ABANDONED_0);
        EXPECT_EQ(wait_for_single_object(b, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(wait_for_single_object(c, INFINITE), WAIT_ABANDONED_0);
        for (HANDLE h : {a, b, c}) {
            EXPECT_TRUE(release_mutex(h));
            close_handle(h);
        }
    }
}

TEST(Event, ResetModes)
{
    wq::test::sandbox box;
    const struct {
        bool manual;
        bool initially;
        // Results of two waits in a row on the new event. With {false, true} the first wait uses
        // up the signal and the second times out; with {true, true} both succeed.
        DWORD first, second;
    } cases[] = {
        {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
    };
    for (const char16_t* name : {u"", u"Local\\modes"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.manual << c.initially);
            HANDLE e = create_event(name, c.manual, c.initially);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(wait_for_single_object(e, 0), c.first);
            EXPECT_EQ(wait_for_single_object(e, 0), c.second);
            EXPECT_TRUE(set_event(e));
            EXPECT_EQ(wait_for_single_object(e, 0), WAIT_OBJECT_0);
            EXPECT_EQ(wait_for_single_object(e, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
            // For an auto-reset event the signal has already been taken, and the reset must still
            // report success.
            EXPECT_TRUE(reset_event(e));
            EXPECT_EQ(wait_for_single_object(e, 0), WAIT_TIMEOUT);
            // The next case reuses the name with other arguments, which an event still open would
            // ignore, as the test below shows.
            close_handle(e);
        }
    }
}

TEST(Event, OpeningKeepsTheStateAndTheResetMode)
{
    wq::test::sandbox box;
    HANDLE manual = create_event(u"Local\\kept", true, true);
    // Asks for the opposite of what exists: auto-reset and unsignalled. The first wait shows that
    // the signal was kept; the second shows that the event is still manual-reset, since an
    // auto-reset one would have been used up.
    HANDLE opened = create_event(u"Local\\kept", false, false);
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(wait_for_single_object(opened, 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single_object(opened, 0), WAIT_OBJECT_0);
    close_handle(opened);
    close_handle(manual);
}

TEST(EventAcrossProcesses, ASetInOneProcessEndsAWaitInTheOther)
{
    wq::test::sandbox box;
    HANDLE event = create_event(u"Local\\ping", false, false);

    // 4294967295 is INFINITE in decimal. It does not matter whether the set comes before or after
    // the helper starts waiting, because an auto-reset event stays signalled until a wait takes
    // it.
    auto waiter = wq::test::start_helper({"wait", "Local\\ping", "4294967295"});
    EXPECT_TRUE(set_event(event));
    EXPECT_EQ(wq::test::next_report(*waiter), "wait Local\\ping 0");
    EXPECT_EQ(waiter->wait(), 0);
    EXPECT_EQ(wait_for_single_object(event, 0), WAIT_TIMEOUT);   // the helper's wait took the signal

    // The pause holds back the set until this process has started its waiting thread.
    auto setter = wq::test::start_helper({"pause", "set", "Local\\ping"});
    EXPECT_EQ(wq::test::next_report(*setter), "paused");
    DWORD result = WAIT_FAILED;
    std::thread blocked([&] { result = wait_for_single_object(event, INFINITE); });
    setter->write("\n");
    blocked.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(setter->wait(), 0);
    close_handle(event);
}

TEST(Section, ViewsShareBytesAcrossHandlesAndProcesses)
{
    wq::test::sandbox box;
    HANDLE section = create_file_mapping(u"Local\\bytes", 26);
    ASSERT_NE(section, nullptr);
    DWORD size = 0;
    auto* view = static_cast<unsigned char*>(map_view_of_file(section, &size));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(size, 26u);
    for (DWORD i = 0; i < size; ++i) EXPECT_EQ(view[i], 0) << "a new section is zero-filled";
    // Marks the first and last byte, so that the helper's read covers both ends of the section.
    view[0] = 0x01;
    view[25] = 0x02;

    // Read takes size, offset and length; write takes size, offset and hex bytes. The reply has
    // two digits per byte: 01, then 24 zero bytes as 48 digits, then 02. The write at offset 3
    // puts aa and bb into view[3] and view[4].
    auto helper = wq::test::start_helper({"read", "Local\\bytes", "26", "0", "26", "write", "Local\\bytes", "26",
                                          "3", "aabb"});
    EXPECT_EQ(wq::test::next_report(*helper), "read Local\\bytes 01" + std::string(48, '0') + "02");
    EXPECT_EQ(wq::test::next_report(*helper), "write Local\\bytes");
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_EQ(view[3], 0xaa);
    EXPECT_EQ(view[4], 0xbb);

    // An opener asking for another size gets the section as it was made.
    HANDLE opened = create_file_mapping(u"Local\\bytes", 4096);
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    auto* second = static_cast<unsigned char*>(map_view_of_file(opened, &size));
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(second[3], 0xaa);
    close_handle(opened);
    close_handle(section);
    EXPECT_EQ(view[25], 0x02);   // views outlive their handles
    EXPECT_TRUE(unmap_view_of_file(second));
    EXPECT_TRUE(unmap_view_of_file(view));
}

TEST(Section, BadRequests)
{
    wq::test::sandbox box;
    // Zero and one byte more than 1 GiB.
    for (DWORD size : {0u, (1u << 30) + 1}) {
        EXPECT_EQ(create_file_mapping(u"Local\\bad", size), nullptr);
        EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    }
    HANDLE event = create_event(u"", false, false);
    EXPECT_EQ(map_view_of_file(event), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    // An address that never came from map_view_of_file must be refused.
    int local = 0;
    EXPECT_FALSE(unmap_view_of_file(&local));
    HANDLE section = create_file_mapping(u"", 10);
    EXPECT_EQ(wait_for_single_object(section, 0), WAIT_FAILED);   // sections cannot be waited on
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    close_handle(section);
    close_handle(event);
}

TEST(Handles, ClosedOrMadeUpHandlesFailCleanly)
{
    wq::test::sandbox box;
    HANDLE closed = create_event(u"", true, false);
    close_handle(closed);
    HANDLE reused = create_event(u"", true, false);   // may take the closed handle's slot
    // Null, the invalid value, a closed handle and two invented numbers. Apart from being
    // rejected, the closed one must not act on the event created after it, even if that event took
    // over its slot.
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, closed, reinterpret_cast<HANDLE>(0x1234),
                          reinterpret_cast<HANDLE>(0x7ffffffff0)};
    for (HANDLE h : bad) {
        EXPECT_FALSE(set_event(h));
        EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(wait_for_single_object(h, 0), WAIT_FAILED);
        EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(release_mutex(h));
        EXPECT_FALSE(close_handle(h));
    }
    EXPECT_EQ(wait_for_single_object(reused, 0), WAIT_TIMEOUT);   // untouched by the stale handle
    // A live handle of the wrong kind gives the same ERROR_INVALID_HANDLE as a dead one.
    HANDLE event = reused;
    EXPECT_FALSE(release_mutex(event));   // not a mutex
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    close_handle(reused);
}
