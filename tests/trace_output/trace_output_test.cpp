// The trace file stage: the switch in the user hives and its 3000 ms cache,
// the file's byte-order mark and line prefixes, lines written in pieces,
// blotting on the way, the trace lock shared with other processes, and the
// safe opening of the file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/trace.h"
#include "foundation/trace_output.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/temp.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"
#include "tests/sync/helper_process.h"

using namespace wq::platform;
namespace fs = std::filesystem;

namespace {

// Begins with a backslash because key() puts it directly behind a user's SID.
constexpr const char16_t* logging_key = u"\\Software\\Harlune\\Brantal\\Logging";
constexpr const char16_t* switch_name = u"EnableUserModeTrace";
// The helper process takes the lock under this name. It must be the same name the output stage
// uses, or the helper would hold some other lock and the tracer would not wait.
constexpr const char* trace_lock = "Local\\{D3D2B267-5CBA-451a-9F2E-E236A8060636}_WQA";

std::atomic<DWORD> fake_ticks{100000};
DWORD fake_clock() { return fake_ticks.load(); }

// A sandbox whose trace switch the test sets, with the output stage's cache
// forgotten so each test starts with a check.
struct trace_box : wq::test::sandbox {
    trace_box()
    {
        trace_output_set_clock(nullptr);
        // An answer cached under an earlier test's root could otherwise stay valid for up to 3000
        // ms and decide this test.
        trace_output_forget_switch();
    }
    ~trace_box() { trace_output_set_clock(nullptr); }

    std::u16string key(const std::u16string& sid = current_user_sid()) const { return sid + logging_key; }
    void switch_to(DWORD value, const std::u16string& sid = current_user_sid())
    {
        set_dword(registry::root_key::users, key(sid), switch_name, value);
    }
    std::string file() const { return path("tmp/" + std::to_string(current_uid()) + "/TraceFile.wq"); }
    bool has_file() const { return fs::exists(file()); }
    // The file's text after its byte-order mark (which must be there).
    std::u16string text() const
    {
        std::string bytes = wq::test::read_host_file(file());
        EXPECT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes.substr(0, 2), "\xff\xfe");
        std::u16string out;
        // Joins two bytes, low one first, into one character: 41 00 becomes 0x0041. Without the
        // casts to unsigned char a byte such as E4 could be negative and fill the upper half with
        // ones, giving 0xFFE4. The loop starts behind the two bytes of the mark.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                static_cast<unsigned char>(bytes[i + 1]) << 8));
        return out;
    }
    // Splits the text after each '\n' and leaves that character, and a '\r' before it, in the line
    // so that tests can check the line ends.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::string all = to_utf8(text());
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            // A last piece without a line end is returned too: in "ab\ncd" the second round starts
            // at 3, end becomes 4, and "cd" comes out.
            if (end == std::string::npos) end = all.size() - 1;
            out.push_back(all.substr(start, end - start + 1));
            start = end + 1;
        }
        return out;
    }
};

// The file prefix "hh:mm:ss [pid] ".
std::string prefix_pattern(DWORD pid) { return "\\d\\d:\\d\\d:\\d\\d \\[" + std::to_string(pid) + "\\] "; }

}  // namespace

TEST(TraceSwitch, OnlyAFourByteDwordOfOneInSomeUserHiveSwitchesItOn)
{
    const struct {
        const char* what;
        void (*set)(trace_box&);
        bool on;
    } cases[] = {
        {"no value", [](trace_box&) {}, false},
        {"dword 1", [](trace_box& b) { b.switch_to(1); }, true},
        {"dword 0", [](trace_box& b) { b.switch_to(0); }, false},
        {"dword 2", [](trace_box& b) { b.switch_to(2); }, false},
        {"string 1",
         [](trace_box& b) { b.set_string(registry::root_key::users, b.key(), switch_name, u"1"); }, false},
        {"binary 01 00 00 00",
         [](trace_box& b) {
             // In little-endian order these are the same four bytes as a dword of 1, so the type
             // alone must make the stage refuse them.
             const unsigned char one[4] = {1, 0, 0, 0};
             ASSERT_EQ(registry::write_value(registry::root_key::users, b.key(), switch_name, registry::REG_BINARY,
                                             one, 4),
                       ERROR_SUCCESS);
         },
         false},
        {"qword 1",
         [](trace_box& b) {
             const unsigned char one[8] = {1};
             ASSERT_EQ(registry::write_value(registry::root_key::users, b.key(), switch_name, registry::REG_QWORD,
                                             one, 8),
                       ERROR_SUCCESS);
         },
         false},
        {"another user's hive, after one with 0",
         [](trace_box& b) {
             // The 0 in the current user's hive does not settle the matter: a 1 in any other hive
             // is enough.
             b.switch_to(0);
             b.switch_to(1, u"S-1-5-21-1-2-3-999999");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new box for each case brings an empty root and a forgotten cache, so no value or file
        // is left over from the case before.
        trace_box box;
        c.set(box);
        write_trace_line(u"switch test\n");
        // The file is created when a line is written and not before, so its presence tells whether
        // the switch counted as on.
        EXPECT_EQ(box.has_file(), c.on);
    }
}

TEST(TraceSwitch, TheCheckIsCachedFor3000Milliseconds)
{
    trace_box box;
    trace_output_set_clock(fake_clock);
    box.switch_to(1);
    fake_ticks = 100000;
    write_trace_line(u"checked on\n");
    box.switch_to(0);
    // 2999 ms after the check at 100000 the old answer still holds, although the value is now 0.
    // At 103000 the age is 3000, so the value is read again and the line is dropped.
    fake_ticks = 102999;
    write_trace_line(u"still cached on\n");
    fake_ticks = 103000;
    write_trace_line(u"checked again: dropped\n");
    box.switch_to(1);
    // An "off" is cached just as long: the check at 103000 holds until 105999, and 106000 brings
    // the next one.
    fake_ticks = 105999;
    write_trace_line(u"cached off: dropped\n");
    fake_ticks = 106000;
    write_trace_line(u"checked on again\n");
    // The tick count wraps like a 32-bit counter.
    fake_ticks = 0xFFFFFF00u;
    write_trace_line(u"after a long pause\n");
    box.switch_to(0);
    // In 32-bit unsigned arithmetic 0x00000100 - 0xFFFFFF00 is 0x200, so 512 ms have passed and
    // the cached "on" still holds. A signed or wider subtraction would give another age.
    fake_ticks = 0x00000100u;
    write_trace_line(u"across the wrap: still cached\n");

    std::u16string text = box.text();
    for (const char16_t* kept : {u"checked on\n", u"still cached on\n", u"checked on again\n", u"after a long pause\n",
                                 u"across the wrap: still cached\n"})
        EXPECT_NE(text.find(kept), std::u16string::npos) << to_utf8(kept);
    // Both lines that must be missing contain this word, and none of the kept ones does.
    for (const char16_t* dropped : {u"dropped"}) EXPECT_EQ(text.find(dropped), std::u16string::npos);
}

TEST(TraceFile, EachPhysicalLineHasOnePrefix)
{
    trace_box box;
    box.switch_to(1);
    // Has no line end, so the next call continues the same physical line and gets no prefix of its
    // own.
    write_trace_line(u"P:   1,T:   2 first half, ");
    write_trace_line(u"second half\n");
    // One call can make several lines: "a" and "b" are complete, while "c" stays open until the
    // "d\n" of the next call.
    write_trace_line(u"a\nb\r\nc");
    write_trace_line(u"d\n");
    // An empty text writes nothing, not even a prefix, while the lone line end after it makes an
    // empty line with one.
    write_trace_line(u"");
    write_trace_line(u"\n");

    std::vector<std::string> lines = box.lines();
    ASSERT_EQ(lines.size(), 5u);
    std::string prefix = prefix_pattern(current_process_id());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "P:   1,T:   2 first half, second half\n")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(prefix + "a\n"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(prefix + "b\r\n"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(prefix + "cd\n"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(prefix + "\n"))) << lines[4];
    // Nobody but the owner may read or write the file.
    EXPECT_EQ(fs::status(box.file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(TraceFile, SecretsAreBlottedBeforeTheyReachIt)
{
    trace_box box;
    box.switch_to(1);
    write_trace_line(u"<KeyStore><secret>abc</secret><secret>de</secret></KeyStore>\n");
    // Tag and secret come from two arguments, so blotting has to work on the finished line. With
    // no closing tag it runs to the end and takes the line end too, hence four stars for "xyz\n".
    trace(u"YL_key_store::save", u"%s%s\n", u"<secret>", u"xyz");
    std::u16string text = box.text();
    EXPECT_NE(text.find(u"<KeyStore><secret>***</secret><secret>**</secret></KeyStore>\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"YL_key_store::save: <secret>****"), std::u16string::npos);
    EXPECT_EQ(text.find(u"abc"), std::u16string::npos);
    EXPECT_EQ(text.find(u"xyz"), std::u16string::npos);
}

TEST(TraceFile, TracingKeepsTheLastError)
{
    // Covers both paths: with 0 the stage stops after looking up the switch, with 1 it goes on to
    // the file.
    for (DWORD on : {0u, 1u}) {
        trace_box box;
        box.switch_to(on);
        SetLastError(1234);
        write_trace_line(u"kept\n");
        EXPECT_EQ(GetLastError(), 1234u);
        trace_function(u"DllMain", 0);
        EXPECT_EQ(GetLastError(), 1234u);
    }
}

TEST(TraceFile, ALinkInPlaceOfTheFileIsNotFollowed)
{
    trace_box box;
    box.switch_to(1);
    std::string folder;
    // The folder has to exist before a link can be made in it; the path that comes back is not
    // needed.
    ASSERT_TRUE(user_temp_folder(folder));
    std::string target = box.path("victim");
    wq::test::write_host_file(target, "untouched");
    fs::create_symlink(target, box.file());
    write_trace_line(u"must not land in the victim\n");
    EXPECT_EQ(wq::test::read_host_file(target), "untouched");
    // The link is still there, so the stage neither wrote through it nor put a file of its own in
    // its place.
    EXPECT_TRUE(fs::is_symlink(box.file()));
}

TEST(TraceLock, AHolderInAnotherProcessHoldsTheLineBack)
{
    trace_box box;
    box.switch_to(1);
    // Creates the file with its byte-order mark, which text() expects to find while the lock is
    // held below.
    write_trace_line(u"before\n");
    auto holder = wq::test::start_helper({"own", trace_lock, "pause"});
    ASSERT_EQ(wq::test::next_report(*holder), std::string("own ") + trace_lock + " 0");
    // Waiting for both reports makes sure that the helper has the lock before the tracer thread
    // starts.
    ASSERT_EQ(wq::test::next_report(*holder), "paused");

    std::atomic<bool> written{false};
    std::thread tracer([&] {
        write_trace_line(u"after the release\n");
        written = true;
    });
    // Gives the tracer time to reach the lock. A slow machine cannot make the test fail here,
    // since the line stays unwritten either way.
    sleep_ms(100);
    EXPECT_FALSE(written) << "the line went out while another process held the trace lock";
    EXPECT_EQ(box.text().find(u"after the release"), std::u16string::npos);
    // Ends the helper's pause and so frees the lock. It must come before the join, because the
    // tracer cannot finish while the lock is held.
    holder->close_input();
    tracer.join();
    EXPECT_NE(box.text().find(u"after the release\n"), std::u16string::npos);
    holder->wait();
}

TEST(TraceLock, LinesOfSeveralProcessesAndThreadsNeverMix)
{
    trace_box box;
    box.switch_to(1);
    const int count = 150;
    auto first = wq::test::start_helper({"trace", "from the first helper process", std::to_string(count)});
    auto second = wq::test::start_helper({"trace", "from the second helper process", std::to_string(count)});
    // Each call is written whole under the lock (a line traced in two calls
    // may meet another process's line between its pieces, so these are whole).
    std::thread here([&] {
        for (int i = 0; i < count; ++i) write_trace_line(u"from this process\n");
    });
    // The fourth writer next to the two helpers and the thread above, so the lock is contested
    // within this process as well as between processes.
    for (int i = 0; i < count; ++i) write_trace_line(u"from this process\n");
    here.join();
    EXPECT_EQ(wq::test::next_report(*first), "trace");
    EXPECT_EQ(wq::test::next_report(*second), "trace");
    DWORD first_pid = first->pid(), second_pid = second->pid();
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(second->wait(), 0);

    std::vector<std::string> lines = box.lines();
    // Four writers with 150 lines each make 600; a lost or split line would change the count.
    ASSERT_EQ(lines.size(), 4u * count);
    const std::regex ours(prefix_pattern(current_process_id()) + "from this process\n");
    const std::regex one(prefix_pattern(first_pid) + "from the first helper process\n");
    const std::regex two(prefix_pattern(second_pid) + "from the second helper process\n");
    // regex_match has to cover the whole line, so a fragment of another writer's line or a second
    // prefix fails.
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, ours) || std::regex_match(line, one) || std::regex_match(line, two))
            << line;
    // The search starts behind the mark at the top. A process that wrongly took the file for a new
    // one would have put a second mark further down.
    std::string bytes = wq::test::read_host_file(box.file());
    EXPECT_EQ(bytes.find("\xff\xfe", 2), std::string::npos) << "one byte-order mark only";
}
