// WQ_mutex, WQ_event, WQ_section and WQ_message_event: names, the ownership
// wait of the constructor (against another process), abandoned guards, the
// checks and error codes of read and write, and the message protocol within
// a process and between two.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/wq_sync.h"
#include "platform/error.h"
#include "platform/process.h"
#include "tests/fixtures/sandbox.h"
#include "tests/sync/helper_process.h"

namespace {

// Writes two lower-case digits for each byte, high half first, so 0x5a becomes "5a" and a 26-byte
// section becomes 52 characters. The maps exchanged with the helper process have the same form.
std::string hex(const unsigned char* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// As long as the sections used here. It serves both as data to write and as the contents that take
// leaves behind in the section.
const unsigned char zeros[26] = {};

}  // namespace

// For the named cases the mutex gets the name first, so the event of the same name has no handle
// but still reports its full name. The null case makes unnamed objects, which cannot collide, so
// all three get handles.
TEST(WQ_sync, NamesTakeTheirNamespacePrefix)
{
    wq::test::sandbox box;
    const struct {
        const char16_t* name;
        bool global;
        const char16_t* kernel;
    } cases[] = {{u"x", true, u"Global\\x"}, {u"x", false, u"Local\\x"}, {nullptr, false, nullptr}};
    for (const auto& c : cases) {
        // One name holds one kind of object: the event goes in the other namespace.
        WQ_mutex mutex(c.name, c.global, false);
        WQ_event event(c.name, c.global, false);
        WQ_event other(c.name, !c.global, false);
        // The other namespace must give a different name, except when there is no name at all:
        // then both are null and compare equal.
        EXPECT_TRUE(other.get_name().equals(c.kernel) == (c.name == nullptr));
        EXPECT_TRUE(mutex.get_name().equals(c.kernel));
        EXPECT_TRUE(event.get_name().equals(c.kernel));
        EXPECT_NE(mutex.get_handle(), nullptr);
        EXPECT_EQ(event.get_handle() != nullptr, c.name == nullptr);
        EXPECT_NE(other.get_handle(), nullptr);
    }
    // A section shows its own name; its handle is the guard's, named with "_mutex".
    WQ_section section(u"s", 26, false, false);
    EXPECT_TRUE(section.get_name().equals(u"Local\\s"));
    // Creating a mutex under the expected name opens the existing one, and ERROR_ALREADY_EXISTS
    // proves that the section had made it. The code has to be read before another call can change
    // it.
    HANDLE guard = wq::platform::create_mutex(u"Local\\s_mutex", false);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    wq::platform::close_handle(guard);
    // A message event's section is named after it with "_message", its guard with "_message_mutex".
    WQ_message_event message(u"m", 26, false, true);
    EXPECT_TRUE(message.get_name().equals(u"Local\\m"));
    for (const char16_t* name : {u"Local\\m_message", u"Local\\m_message_mutex"}) {
        // The suffix decides which kind to ask for, since a name held by one kind of object cannot
        // be opened as another.
        HANDLE h = std::u16string_view(name).ends_with(u"_mutex") ? wq::platform::create_mutex(name, false)
                                                                   : wq::platform::create_file_mapping(name, 26);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        wq::platform::close_handle(h);
    }
}

// A default-constructed mutex has neither handle nor name. The flag starts true to show that lock
// writes it even when there is nothing to wait for. The infinite wait_any must return at once, and
// it accepts a null flag.
TEST(WQ_mutex, WithoutAHandleNothingIsAcquired)
{
    WQ_mutex none;
    bool timed_out = true;
    EXPECT_FALSE(none.lock(0, &timed_out));
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(none.wait_any(nullptr, INFINITE, nullptr));
    EXPECT_EQ(none.get_handle(), nullptr);
    EXPECT_TRUE(none.get_name().is_null());
    EXPECT_FALSE(none.unlock());
}

TEST(WQ_mutex, WaitAnyIsTrueOnlyForTheMutexItself)
{
    wq::test::sandbox box;
    WQ_mutex mutex(u"any", false, false);
    // Manual reset, so once set it stays signalled through the later waits. That makes the final
    // wait_any a real choice between two ready objects.
    WQ_event second(nullptr, false, true);
    bool timed_out = false;

    // Held by another thread: the second object ends the wait, or the time does.
    std::atomic<bool> holding{false}, done{false};
    // The lock and unlock must happen on one thread, so the holder stays alive between them:
    // holding tells the test that the mutex is taken, and done tells the holder to let go.
    std::thread holder([&] {
        mutex.lock(INFINITE, nullptr);
        holding = true;
        while (!done) wq::platform::sleep_ms(1);
        mutex.unlock();
    });
    while (!holding) wq::platform::sleep_ms(1);
    EXPECT_FALSE(mutex.wait_any(second.get_handle(), 10, &timed_out));
    EXPECT_TRUE(timed_out);
    second.set();
    // Ended by the second object, not by time, so the result is again false but timed_out is now
    // false. The flag is what tells these two outcomes apart.
    EXPECT_FALSE(mutex.wait_any(second.get_handle(), INFINITE, &timed_out));
    EXPECT_FALSE(timed_out);
    done = true;
    holder.join();
    EXPECT_TRUE(mutex.wait_any(second.get_handle(), INFINITE, &timed_out));   // index order: the mutex first
    EXPECT_TRUE(mutex.unlock());

    // Abandoned: false, but the mutex is held now.
    std::thread([&] { mutex.lock(INFINITE, nullptr); }).join();
    // A false result with timed_out false does not mean that the mutex is free. Here the caller
    // owns it and must unlock it.
    EXPECT_FALSE(mutex.lock(INFINITE, &timed_out));
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(mutex.unlock());
}

TEST(WQ_mutex, OwnedConstructionWaitsForAnotherProcessToRelease)
{
    wq::test::sandbox box;
    // The helper carries out its commands in order. It stops at each "pause" until its input gets
    // a line or is closed, which lets the test decide when the mutex is released.
    auto helper = wq::test::start_helper({"own", "Local\\busy", "pause", "unlock", "Local\\busy", "pause"});
    ASSERT_EQ(wq::test::next_report(*helper), "own Local\\busy 0");
    ASSERT_EQ(wq::test::next_report(*helper), "paused");

    std::atomic<bool> constructed{false};
    bool owned_afterwards = false;
    // Construction blocks, so it needs its own thread. The unlock is done there too, because
    // ownership belongs to the thread that constructed the object.
    std::thread constructor([&] {
        WQ_mutex mine(u"busy", false, true);
        constructed = true;
        owned_afterwards = mine.unlock();
    });
    // Gives a constructor that did not wait enough time to return and set the flag.
    wq::platform::sleep_ms(100);
    EXPECT_FALSE(constructed) << "the constructor returned while another process held the mutex";
    helper->write("\n");
    EXPECT_EQ(wq::test::next_report(*helper), "unlock Local\\busy 1");
    constructor.join();
    EXPECT_TRUE(constructed);
    EXPECT_TRUE(owned_afterwards);
    // Closing the input ends the second pause, so the helper can finish with exit code 0.
    helper->close_input();
    EXPECT_EQ(helper->wait(), 0);
}

// The other process tries the mutex by its full name and reports 258, which is WAIT_TIMEOUT: it is
// held from the moment the function returns. The release here shows that this thread is the owner.
TEST(WQ_mutex, TheFreeFunctionReturnsHoldingTheMutex)
{
    wq::test::sandbox box;
    HANDLE first = WQ_create_mutex(u"{D3D2B267-5CBA-451a-9F2E-E236A8060636}_WQA", false, true);
    ASSERT_NE(first, nullptr);
    auto helper = wq::test::start_helper({"try", "Local\\{D3D2B267-5CBA-451a-9F2E-E236A8060636}_WQA"});
    EXPECT_EQ(wq::test::next_report(*helper), "try Local\\{D3D2B267-5CBA-451a-9F2E-E236A8060636}_WQA 258");
    EXPECT_TRUE(wq::platform::release_mutex(first));
    wq::platform::close_handle(first);
}

// The second wait tells the two kinds apart: an automatic event was used up by the first, while a
// manual one stays set until reset. Each round's event is destroyed before the next is made, so
// the name can be used again with the other kind.
TEST(WQ_event, SetResetWait)
{
    wq::test::sandbox box;
    for (bool manual : {false, true}) {
        WQ_event event(u"ev", false, manual);
        EXPECT_FALSE(event.wait(0));
        EXPECT_TRUE(event.set());
        EXPECT_TRUE(event.wait(0));
        EXPECT_EQ(event.wait(0), manual);
        EXPECT_TRUE(event.reset());
        EXPECT_FALSE(event.wait(10));
    }
}

// The checks come in a fixed order: ownership, then the range, then the pointer, then the buffer
// size. Calls that break two rules at once show which code wins.
TEST(WQ_section, ReadAndWriteCheckInOrder)
{
    wq::test::sandbox box;
    WQ_section section(u"checks", 26, false, false);
    unsigned char buffer[26];
    std::memset(buffer, 0x5a, sizeof buffer);

    EXPECT_FALSE(section.read(buffer, 26, 0, 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_FALSE(section.write(zeros, 0, 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    ASSERT_TRUE(section.lock(INFINITE, nullptr));

    // Some rows combine faults: with no buffer and a range of 20 + 10 = 30 in 26 bytes, the range
    // is reported. Adding 2 to 0xFFFFFFFF in 32 bits gives 1, which would look in range, so the
    // check must not depend on that sum. Reading 0 bytes at offset 26 is allowed, as it ends
    // exactly at the end.
    const struct {
        const char* what;
        bool use_buffer;
        DWORD buffer_size, offset, count;
        DWORD error;
    } reads[] = {
        {"10 at 20 of 26", true, 26, 20, 10, ERROR_HANDLE_EOF},
        {"past the end and no buffer", false, 26, 20, 10, ERROR_HANDLE_EOF},
        {"offset that would wrap", true, 26, 0xFFFFFFFF, 2, ERROR_HANDLE_EOF},
        {"no buffer and too small", false, 1, 0, 10, ERROR_INVALID_PARAMETER},
        {"too small", true, 5, 0, 10, ERROR_INSUFFICIENT_BUFFER},
        {"all of it", true, 26, 0, 26, ERROR_SUCCESS},
        {"nothing at the end", true, 0, 26, 0, ERROR_SUCCESS},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.what);
        // Refilled for each row, because a read that succeeded in an earlier row would have
        // overwritten the pattern that a failed read must leave alone.
        std::memset(buffer, 0x5a, sizeof buffer);
        // Cleared so that a row expecting success cannot see the code left by the row before.
        SetLastError(ERROR_SUCCESS);
        bool ok = section.read(r.use_buffer ? buffer : nullptr, r.buffer_size, r.offset, r.count);
        EXPECT_EQ(ok, r.error == ERROR_SUCCESS);
        EXPECT_EQ(GetLastError(), r.error);
        if (!ok) {
            EXPECT_EQ(buffer[0], 0x5a) << "a failed read copies nothing";
        }
    }
    EXPECT_FALSE(section.write(nullptr, 0, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // 25 + 2 = 27 is one byte past the end, while 24 + 2 = 26 just below still fits.
    EXPECT_FALSE(section.write(zeros, 25, 2));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    // The count is in bytes, so these two bytes are the letter A alone, with its low byte first on
    // a little-endian machine.
    EXPECT_TRUE(section.write(u"AB", 24, 2));
    EXPECT_TRUE(section.read(buffer, 26, 24, 2));
    EXPECT_EQ(buffer[0], 'A');

    // Access ends with the lock: a read that would have been valid a moment ago now fails with
    // ERROR_NOT_OWNER.
    EXPECT_TRUE(section.unlock());
    EXPECT_FALSE(section.read(buffer, 26, 0, 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

// The guard has a name of its own, "noview_mutex", so it is still created and held by the
// constructor even though the section is not. That is why the code is ERROR_INVALID_HANDLE and not
// ERROR_NOT_OWNER, and why the unlock succeeds.
TEST(WQ_section, WithoutAViewReadAndWriteReportAnInvalidHandle)
{
    wq::test::sandbox box;
    WQ_event squatter(u"noview", false, false);   // the section's name is taken by an event
    WQ_section section(u"noview", 26, false, true);
    unsigned char buffer[26];
    EXPECT_FALSE(section.read(buffer, 26, 0, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(section.write(zeros, 0, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(section.unlock());
}

TEST(WQ_section, AnOpenerAskingForMoreCannotReachPastTheRealSection)
{
    wq::test::sandbox box;
    WQ_section maker(u"small", 26, false, false);
    // The last argument makes the constructor return holding the guard, so the reads and writes
    // below need no lock call.
    WQ_section opener(u"small", 8192, false, true);
    // The size shown is the one asked for, not the real one, so it must not be used as the limit
    // for access. The write at 4000 of 100 bytes ends at 4100, well within 8192, and is refused
    // all the same.
    EXPECT_EQ(opener.get_size(), 8192u);
    unsigned char buffer[100];
    EXPECT_TRUE(opener.read(buffer, sizeof buffer, 0, 26));
    EXPECT_FALSE(opener.read(buffer, sizeof buffer, 26, 1));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_FALSE(opener.write(buffer, 4000, 100));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    opener.unlock();
}

TEST(WQ_section, AnAbandonedGuardIsHeldAndLocksTheSection)
{
    wq::test::sandbox box;
    WQ_section section(u"guarded", 26, false, false);
    // The helper locks the guard by its full name and dies without unlocking it. Waiting for its
    // exit code, 9, makes sure that the guard is abandoned before the lock below.
    auto helper = wq::test::start_helper({"lock", "Local\\guarded_mutex", "die"});
    EXPECT_EQ(wq::test::next_report(*helper), "lock Local\\guarded_mutex 0");
    EXPECT_EQ(helper->wait(), 9);
    bool timed_out = true;
    // False, yet the section counts as locked: the read below works, and the unlock is still owed.
    EXPECT_FALSE(section.lock(INFINITE, &timed_out));   // abandoned
    EXPECT_FALSE(timed_out);
    unsigned char buffer[26];
    EXPECT_TRUE(section.read(buffer, 26, 0, 26));
    EXPECT_TRUE(section.unlock());

    // A timed-out wait leaves it unlocked.
    auto holder = wq::test::start_helper({"lock", "Local\\guarded_mutex", "pause"});
    EXPECT_EQ(wq::test::next_report(*holder), "lock Local\\guarded_mutex 0");
    // Once the helper reports that it has paused, it is sure to hold the guard for as long as its
    // input stays open.
    EXPECT_EQ(wq::test::next_report(*holder), "paused");
    EXPECT_FALSE(section.lock(10, &timed_out));
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(section.read(buffer, 26, 0, 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    holder->close_input();
    holder->wait();
}

// Peek only copies. Take copies, writes the given replacement into the same range and resets the
// event, so a message is delivered once.
TEST(WQ_message_event, TakeCopiesClearsAndResets)
{
    wq::test::sandbox box;
    WQ_message_event event(u"{36A6DF66-140D-4ab9-A387-13B881BE61B3}", 26, false, true);
    unsigned char map[26];
    // Gives 0, 1, 2, 0, 1, 2 and so on, so a copy that is shifted or cut short differs from the
    // original.
    for (int i = 0; i < 26; ++i) map[i] = static_cast<unsigned char>(i % 3);
    EXPECT_TRUE(event.send(map, 0, WQ_message_event::whole_section));

    unsigned char out[26] = {};
    EXPECT_TRUE(event.peek(out, sizeof out, 0, WQ_message_event::whole_section));
    EXPECT_EQ(hex(out, 26), hex(map, 26));
    EXPECT_TRUE(event.wait(0)) << "peek leaves the event signalled";

    // Overwritten so that the next comparison proves that take copied the map itself and did not
    // merely leave the result of the peek.
    std::memset(out, 0xff, sizeof out);
    EXPECT_TRUE(event.take(out, zeros, sizeof out, 0, WQ_message_event::whole_section));
    EXPECT_EQ(hex(out, 26), hex(map, 26));
    EXPECT_FALSE(event.wait(0));
    EXPECT_TRUE(event.peek(out, sizeof out, 0, 26));
    EXPECT_EQ(hex(out, 26), hex(zeros, 26));
}

// The steps build on each other: each starts from the event state and the section contents that
// the one before left behind.
TEST(WQ_message_event, EdgeCasesAndTheirErrorCodes)
{
    wq::test::sandbox box;
    WQ_message_event event(u"edges", 26, false, true);
    const unsigned char data[26] = {1, 2, 3};
    unsigned char out[26] = {};

    // Without data: nothing written, but the event is signalled.
    EXPECT_FALSE(event.send(nullptr, 0, 26));
    EXPECT_TRUE(event.wait(0));
    // Without a destination: nothing read, the event is reset all the same.
    EXPECT_FALSE(event.take(nullptr, zeros, 26, 0, 26));
    EXPECT_FALSE(event.wait(0));

    EXPECT_TRUE(event.send(data, 0, 26));
    // A range past the end fails with 38 and clears nothing.
    EXPECT_FALSE(event.take(out, zeros, sizeof out, 20, 10));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_FALSE(event.wait(0)) << "take resets even when it fails";
    EXPECT_FALSE(event.peek(out, 10, 0, 26));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(event.peek(out, sizeof out, 0, 26));
    // The third byte of the data is still 3, which shows that neither the failed take nor the
    // failed peek changed the section.
    EXPECT_EQ(out[2], 3);

    // Not signalled: wait_and_take with timeout 0 gives false and leaves the section.
    EXPECT_FALSE(event.wait_and_take(out, zeros, sizeof out, 0, 26, 0));
    EXPECT_TRUE(event.peek(out, sizeof out, 0, 26));
    EXPECT_EQ(out[2], 3);

    // Signalled, no destination: the wait's answer; the section and the event stay.
    event.set();
    // This step only set the event and sent nothing, so the section still holds the earlier data.
    // A null destination turns the call into a plain wait.
    EXPECT_TRUE(event.wait_and_take(nullptr, zeros, 26, 0, 26, 0));
    EXPECT_TRUE(event.wait(0));
    // Signalled with a destination: copied and cleared, the event not reset.
    std::memset(out, 0, sizeof out);
    // Unlike take, this leaves the event signalled, so a caller that wants to block for the next
    // message has to reset it.
    EXPECT_TRUE(event.wait_and_take(out, zeros, sizeof out, 0, WQ_message_event::whole_section, 0));
    EXPECT_EQ(out[2], 3);
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.peek(out, sizeof out, 0, 26));
    EXPECT_EQ(out[2], 0);
    // A failed read inside wait_and_take keeps its code.
    EXPECT_FALSE(event.wait_and_take(out, zeros, 5, 0, 26, 0));
    // The event is still signalled, so the wait succeeds and the read is what fails: a buffer of 5
    // bytes cannot hold 26.
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(WQ_message_event, SentInOneProcessTakenInAnother)
{
    wq::test::sandbox box;
    // The 26 bytes 0, 1, 2 and then zeros, as 52 digits.
    const std::string map = "0001020000000000000000000000000000000000000000000000";
    // Made before the helper starts, so the event and its section exist on this side whenever the
    // message arrives.
    WQ_message_event receiver(u"drivemap", 26, false, true);
    auto sender = wq::test::start_helper({"send", "drivemap", map});
    EXPECT_EQ(wq::test::next_report(*sender), "send drivemap 1");
    unsigned char out[26] = {};
    EXPECT_TRUE(receiver.wait_and_take(out, zeros, sizeof out, 0, WQ_message_event::whole_section, INFINITE));
    EXPECT_EQ(hex(out, 26), map);
    // The event is still signalled after wait_and_take, and the section has already been cleared,
    // so this take returns zeros. Its purpose is the reset: otherwise the taker started below
    // would find an old signal and take an empty map.
    EXPECT_TRUE(receiver.take(out, zeros, sizeof out, 0, WQ_message_event::whole_section));
    EXPECT_EQ(hex(out, 26), std::string(52, '0'));

    // And the other way round.
    auto taker = wq::test::start_helper({"take", "drivemap", "4294967295"});
    const unsigned char arrived[26] = {0, 0, 2};
    // The taker waits without a limit (4294967295 is INFINITE), and the signal stays until it is
    // reset, so it does not matter whether the send comes before or after its wait begins.
    EXPECT_TRUE(receiver.send(arrived, 0, WQ_message_event::whole_section));
    // The three bytes sent make "000002", and the other 23 bytes make 46 zeros, 52 digits in all.
    EXPECT_EQ(wq::test::next_report(*taker), "take drivemap 1 000002" + std::string(46, '0'));
    // The taker must have ended before the event is polled, so that its reset is sure to have
    // happened.
    EXPECT_EQ(taker->wait(), 0);
    EXPECT_FALSE(receiver.wait(0)) << "the taker reset the event";
    EXPECT_EQ(sender->wait(), 0);
}
