// The trace calls' line formats, heard through an observer, the blotting of
// secrets, the thread's last error and the observers themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/interface_names.h"
#include "foundation/trace.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"

namespace {

// Collects the lines traced while it lives.
class trace_listener {
 public:
    // The observer captures this and appends to lines_. Members are built in the order of their
    // declaration, so lines_ must stay above id_: a line may arrive as soon as the observer is
    // registered, and the vector has to exist by then.
    trace_listener()
        : id_(add_trace_observer([this](std::u16string_view line) { lines_.emplace_back(line); }))
    {
    }
    // The destructor's body runs before the members are destroyed, so the observer is gone before
    // the vector it writes to.
    ~trace_listener() { remove_trace_observer(id_); }
    const std::vector<std::u16string>& lines() const { return lines_; }

 private:
    std::vector<std::u16string> lines_;
    trace_observer_id id_;
};

// Builds the start that entry, message and reference-count lines share. The ids are padded with
// spaces to four columns, so process 17 and thread 17 give "P:  17,T:  17 ", while longer ids are
// printed in full. The thread id is the caller's, so the result fits lines traced on that same
// thread.
std::u16string line_prefix()
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "P:%4d,T:%4d ", static_cast<int>(wq::platform::current_process_id()),
                  static_cast<int>(wq::platform::current_thread_id()));
    return wq::platform::from_utf8(buffer);
}

// Sixteen upper-case hex digits with leading zeros: the address 0x7ffc10 becomes 00000000007FFC10.
std::u16string pointer_text(const void* p)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return wq::platform::from_utf8(buffer);
}

// The one line that an action traces.
std::u16string traced(const std::function<void()>& action)
{
    trace_listener listener;
    action();
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns one. The next line therefore has to cope with an empty
    // list, where front() would be undefined.
    EXPECT_EQ(listener.lines().size(), 1u);
    return listener.lines().empty() ? std::u16string() : listener.lines().front();
}

// Every test traces inside a fresh platform root, so the file stage behind
// the observers reads no real user's settings.
class Trace : public testing::Test {
    // gtest builds a new fixture object for each test, so each one gets its own root.
    wq::test::sandbox root_;
};
// The derived fixture gives the observer tests a suite name of their own while they keep the same
// sandbox.
class TraceObservers : public Trace {};

}  // namespace

TEST_F(Trace, LineFormats)
{
    const std::u16string p = line_prefix();
    // The object matters for its address alone, which the reference-count lines print between the
    // brackets.
    int object = 0;
    const std::u16string at = pointer_text(&object);
    // The expected texts fix details that are easy to break. Error lines start with the name and
    // carry no process and thread prefix. Message lines get no line end added, so "part" stays
    // open. The query and reference-count lines end in "\r\n", the entry lines in "\n". 0x80100001
    // and 0x80190005 take the SpecialError form, while 0x80000001 and 0x10000005 are plain errors
    // that have no text.
    const struct {
        const char* what;
        std::function<void()> action;
        std::u16string line;
    } cases[] = {
        {"entry", [] { trace_function(u"YL_key_store::YL_key_store", 0); }, p + u"YL_key_store::YL_key_store[0]\n"},
        {"entry with arguments", [] { trace_function(u"YL_key_store::YL_key_store", 0, u"%s", u"context_xml"); },
         p + u"YL_key_store::YL_key_store[0](context_xml)\n"},
        {"entry with formatted arguments", [] { trace_function(u"A::b", 3, u"%d,%d", 1, 2); }, p + u"A::b[3](1,2)\n"},
        {"message", [] { trace(u"YL_key_store::get_keys", u"Unable to find keys!\n"); },
         p + u"YL_key_store::get_keys: Unable to find keys!\n"},
        {"message with arguments", [] { trace(u"A::b", u"Requesting key with id: '%s' (%08X)\n", u"{X}", 0xabcu); },
         p + u"A::b: Requesting key with id: '{X}' (00000ABC)\n"},
        {"message without line end", [] { trace(u"A::b", u"part"); }, p + u"A::b: part"},
        {"a '%' in the name stays as it is", [] { trace(u"A::b%s%n", u"x\n"); }, p + u"A::b%s%n: x\n"},
        {"error with text", [] { trace_error(u"A::b", 0x80070005); }, u"A::b: Error: 0x80070005 ==> Access is denied.\r\n"},
        {"plain system error", [] { trace_error(u"A::b", 2); },
         u"A::b: Error: 0x00000002 ==> The system cannot find the file specified.\r\n"},
        {"special without text", [] { trace_error(u"A::b", 0x80100001); }, u"A::b: SpecialError: 0x80100001\n"},
        {"special with text", [] { trace_error(u"A::b", 0x80190005); },
         u"A::b: SpecialError: 0x80190005 ==> Bad Data.\r\n"},
        {"driver status", [] { trace_error(u"A::b", 0x10000005); }, u"A::b: Error: 0x10000005\n"},
        {"error without text", [] { trace_error(u"A::b", 0x80000001); }, u"A::b: Error: 0x80000001\n"},
        {"last error", [] {
             // The error is set inside the action, directly before the call that reads it, so
             // nothing in between can change it.
             SetLastError(5);
             trace_last_error(u"A::b");
         },
         u"A::b: Error: 0x00000005 ==> Access is denied.\r\n"},
        {"query by GUID", [] { trace_query_interface(u"WQ_com::QueryInterface", 0, GUID{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}}); },
         p + u"WQ_com::QueryInterface[0]({12345678-9ABC-DEF0-0102-030405060708})\r\n"},
        {"addref", [&] { trace_addref(u"WQ_com::AddRef", &object, 2); }, p + u"WQ_com::AddRef[" + at + u"](2)  \r\n"},
        {"release to zero", [&] { trace_release(u"WQ_com::Release", &object, 0); },
         p + u"WQ_com::Release[" + at + u"](0) Dead! \r\n"},
        {"release of a name without colon", [&] { trace_release(u"Thing", &object, 1); },
         p + u"Thing::Release[" + at + u"](1)  \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sides are turned into UTF-8 so that gtest prints a mismatch as readable text.
        EXPECT_EQ(wq::platform::to_utf8(traced(c.action)), wq::platform::to_utf8(c.line));
    }
}

TEST_F(Trace, NamesWithoutAColonTakeTheModulePrefix)
{
    // The module here is the test program itself.
    const std::u16string p = line_prefix();
    // The part before the '!' is the test program's own name, so these expected lines must change
    // if the binary is renamed.
    EXPECT_EQ(traced([] { trace_function(u"DllMain", 0); }), p + u"trace_tests!DllMain[0]\n");
    EXPECT_EQ(traced([] { trace_function(u"DllMain", 0, u"%d", 1); }), p + u"trace_tests!DllMain[0](1)\n");
    EXPECT_EQ(traced([] { trace(u"DllGetClassObject", u"x\n"); }), p + u"trace_tests!DllGetClassObject: x\n");
    EXPECT_EQ(traced([] { trace_query_interface(u"DllGetClassObject", 0, IID_IClassFactory); }),
              p + u"trace_tests!DllGetClassObject[0]({00000001-0000-0000-C000-000000000046})\r\n");
    // Error lines and reference-count lines take no prefix.
    EXPECT_EQ(traced([] { trace_error(u"DllMain", 5); }), u"DllMain: Error: 0x00000005 ==> Access is denied.\r\n");
}

TEST_F(Trace, MalformedFormatsDropTheLine)
{
    // One listener spans all three calls, because traced() expects exactly one line and would fail
    // when none comes.
    trace_listener listener;
    // The '%' at the end starts a conversion that never gets its letter.
    trace(u"A::b", u"100%");
    trace(u"A::b", static_cast<const char16_t*>(nullptr));
    // The whole line is lost, not just its arguments: not even "A::b[0]" is traced.
    trace_function(u"A::b", 0, u"%q");
    EXPECT_TRUE(listener.lines().empty());
}

TEST_F(Trace, LongLinesAreWhole)
{
    // A fixed buffer of fewer than 20000 characters would cut this text. The characters after the
    // long run, ">\n" here and ")\n" below, show that the tail arrives too.
    std::u16string big(20000, u'k');
    std::u16string line = traced([&] { trace(u"A::b", u"<%s>\n", big.c_str()); });
    EXPECT_EQ(line, line_prefix() + u"A::b: <" + big + u">\n");
    line = traced([&] { trace_function(u"A::b", 0, u"%s", big.c_str()); });
    EXPECT_EQ(line, line_prefix() + u"A::b[0](" + big + u")\n");
}

TEST_F(Trace, InterfaceNamesAreShownAtMostThirtyNineCharacters)
{
    // The two GUIDs differ in Data1 alone. Their names go into the module's one list and stay
    // there after this test, so another test that queries either GUID would see the name in place
    // of the number form.
    const GUID named = {0x0d1e5e01, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
    const GUID long_named = {0x0d1e5e02, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
    WQ_interface_names().add(named, u"YL_provider_i");
    WQ_interface_names().add(long_named, u"An_interface_name_that_runs_on_past_thirty_nine_characters");
    const std::u16string p = line_prefix();
    EXPECT_EQ(traced([&] { trace_query_interface(u"A::QueryInterface", 1, named); }),
              p + u"A::QueryInterface[1](YL_provider_i)\r\n");
    // The 39 characters kept end in "past_thi"; the remaining "rty_nine_characters" is dropped
    // without any sign of the cut. The -2 shows that the bracketed number is signed.
    EXPECT_EQ(traced([&] { trace_query_interface(u"A::QueryInterface", -2, long_named); }),
              p + u"A::QueryInterface[-2](An_interface_name_that_runs_on_past_thi)\r\n");
}

TEST_F(Trace, SecretsAreBlotted)
{
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"<secret>abc</secret>", u"<secret>***</secret>"},
        {u"<secret>abc", u"<secret>***"},
        {u"<k><secret>QUJD</secret><n>x</n><secret>RA==</secret></k>",
         u"<k><secret>****</secret><n>x</n><secret>****</secret></k>"},
        {u"<KeyData><Secret>c2Vj</Secret></KeyData>", u"<KeyData><Secret>****</Secret></KeyData>"},
        {u"<SECRET>k\n\u00e4</SECRET>", u"<SECRET>***</SECRET>"},
        {u"<secret></secret>", u"<secret></secret>"},
        {u"<secret>", u"<secret>"},
        {u"<secre>abc</secre>", u"<secre>abc</secre>"},
        {u"<secret x='1'>abc</secret>", u"<secret x='1'>abc</secret>"},
        {u"<secret>a<b>c", u"<secret>*<b>c"},
        {u"<secret><secret>ab", u"<secret><secret>**"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wq::platform::to_utf8(c.in));
        // Blotting works in place, so it gets a copy; c.in must stay unchanged for the second
        // check.
        std::u16string text = c.in;
        blot_secrets(text.data(), text.size());
        EXPECT_EQ(text, c.out);
        // write_trace_line is given the raw text, yet the observer hears the blotted one: blotting
        // comes before the observers are called.
        EXPECT_EQ(traced([&] { write_trace_line(c.in); }), c.out);
    }
    // Through a trace call, as logged XML would come.
    EXPECT_EQ(traced([] { trace(u"A::b", u"%s\n", u"<key><secret>QUJD</secret></key>"); }),
              line_prefix() + u"A::b: <key><secret>****</secret></key>\n");
}

TEST_F(Trace, TheLastErrorSurvivesEveryCall)
{
    int object = 0;
    // The table takes in the call that drops its line because of a bad format, as that path too
    // must put the last error back.
    const struct {
        const char* what;
        std::function<void()> action;
    } cases[] = {
        {"trace_function", [] { trace_function(u"DllMain", 0, u"%d", 1); }},
        {"trace", [] { trace(u"A::b", u"x\n"); }},
        {"trace dropped", [] { trace(u"A::b", u"%q"); }},
        {"trace_error", [] { trace_error(u"A::b", 5); }},
        {"trace_last_error", [] { trace_last_error(u"A::b"); }},
        {"trace_query_interface", [] { trace_query_interface(u"A::b", 0, IID_IUnknown); }},
        {"trace_addref", [&] { trace_addref(u"A::b", &object, 1); }},
        {"trace_release", [&] { trace_release(u"A::b", &object, 0); }},
        {"write_trace_line", [] { write_trace_line(u"x\n"); }},
    };
    // An observer that disturbs the last error itself.
    trace_observer_id id = add_trace_observer([](std::u16string_view) { SetLastError(99); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 1234 is neither the 99 that the observer sets nor a number used in the cases, so a call
        // that fails to restore it cannot pass by chance. It is set after SCOPED_TRACE so that
        // nothing but the action runs before the value is read.
        SetLastError(1234);
        c.action();
        EXPECT_EQ(GetLastError(), 1234u);
    }
    // Observers are shared by the whole program; left in place, this one would go on changing the
    // last error in later tests.
    remove_trace_observer(id);
}

TEST_F(TraceObservers, SeeEveryLineUntilRemoved)
{
    // The lambdas hold references to these vectors, so both observers must be removed before the
    // test returns.
    std::vector<std::u16string> first, second;
    trace_observer_id a = add_trace_observer([&](std::u16string_view l) { first.emplace_back(l); });
    trace_observer_id b = add_trace_observer([&](std::u16string_view l) { second.emplace_back(l); });
    write_trace_line(u"one\n");
    // Taking the first observer out between two lines shows that the second goes on hearing
    // without it.
    remove_trace_observer(a);
    write_trace_line(u"two\n");
    remove_trace_observer(b);
    remove_trace_observer(b);  // a second removal is harmless
    write_trace_line(u"three\n");
    EXPECT_EQ(first, (std::vector<std::u16string>{u"one\n"}));
    EXPECT_EQ(second, (std::vector<std::u16string>{u"one\n", u"two\n"}));
}

TEST_F(TraceObservers, AnObserverThatTracesDoesNotHearItself)
{
    std::vector<std::u16string> heard;
    trace_observer_id id = add_trace_observer([&](std::u16string_view l) {
        heard.emplace_back(l);
        // This call runs while "outer" is still being delivered. If its line came back to this
        // observer, each delivery would start another without end; so "heard" must not turn up in
        // the list.
        trace(u"Observer::hear", u"heard\n");
    });
    write_trace_line(u"outer\n");
    remove_trace_observer(id);
    EXPECT_EQ(heard, (std::vector<std::u16string>{u"outer\n"}));
}

TEST_F(TraceObservers, LinesFromManyThreadsArriveWholeAndRemovalWaits)
{
    constexpr int threads = 8;
    constexpr int per_thread = 300;
    std::vector<std::u16string> lines;  // the observer calls are serialised
    // Set after remove_trace_observer has returned. A call that sees it as true means that the
    // removal returned while the observer could still be called.
    std::atomic<bool> removed{false};
    std::atomic<int> calls_after_removal{0};
    trace_observer_id id = add_trace_observer([&](std::u16string_view l) {
        if (removed.load()) ++calls_after_removal;
        lines.emplace_back(l);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) trace(u"Worker::run", u"%d:%d<secret>k</secret>\n", t, i);
        });
    // Observers come and go while the workers trace.
    for (int i = 0; i < 200; ++i) remove_trace_observer(add_trace_observer([](std::u16string_view) {}));
    // The workers are joined before the observer is removed, so all their lines have been offered
    // to it by then.
    for (auto& w : workers) w.join();
    remove_trace_observer(id);
    removed = true;
    // One more line after the removal gives an observer that is still registered the chance to be
    // counted.
    trace(u"After::removal", u"x\n");
    EXPECT_EQ(calls_after_removal.load(), 0);

    // 8 * 300 = 2400 lines. The exact count shows that the observers coming and going lost and
    // doubled nothing, and that the "After::removal" line was not heard.
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
    // next[t] is the number that the next line of thread t must carry.
    std::vector<int> next(threads, 0);
    for (const auto& l : lines) {
        std::string text = wq::platform::to_utf8(l);
        int t = -1, i = -1;
        // Parsing starts at the function name, which skips the prefix with its varying ids.
        ASSERT_EQ(std::sscanf(text.c_str() + text.find("Worker::run: "), "Worker::run: %d:%d", &t, &i), 2) << text;
        // t is about to index next, so a value out of range has to end the test here.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        // Lines of different threads may alternate freely, but those of one thread must count 0,
        // 1, 2 and so on. After a gap, all later lines of that thread fail as well.
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
        // The one-letter secret gives one star, and the closing tag with its line end shows that
        // the tail is whole.
        EXPECT_NE(text.find("<secret>*</secret>\n"), std::string::npos) << text;
    }
}

TEST(SystemMessages, TextsEndLikeTheSystemsAndFacilitySevenMapsToWin32)
{
    // A code 0x8007xxxx is looked up by its low 16 bits: 0x80070005 gives the text of 5, and
    // 0x80070011 that of 17. 0x8007FFFF maps to 65535, which has no text, and 0x00070005 is not
    // mapped because its failure bit is clear.
    const struct {
        DWORD code;
        const char16_t* text;  // null: none
    } cases[] = {
        {0, u"The operation completed successfully.\r\n"},
        {5, u"Access is denied.\r\n"},
        {0x80070005, u"Access is denied.\r\n"},
        {0x8007000E, u"Not enough memory resources are available to complete this operation.\r\n"},
        {0x80070057, u"The parameter is incorrect.\r\n"},
        {0x80004002, u"No such interface supported\r\n"},
        {0x80040110, u"Class does not support aggregation (or class object is remote)\r\n"},
        {0x80090016, u"Keyset does not exist\r\n"},
        // Codes the platform itself sets: moves across drives, oversized
        // files, variants of an unknown type.
        {17, u"The system cannot move the file to a different disk drive.\r\n"},
        {0x80070011, u"The system cannot move the file to a different disk drive.\r\n"},
        {223, u"The file size exceeds the limit allowed and cannot be saved.\r\n"},
        {0x80020008, u"Bad variable type.\r\n"},
        {0x80000001, nullptr},
        {0x8007FFFF, nullptr},
        {0x00070005, nullptr},
        {0xFFFFFFFF, nullptr},
        {99999, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const char16_t* text = wq::platform::system_message_text(c.code);
        // A code without a text gives a null pointer, not an empty string, so callers must test
        // for null before they use the result.
        if (!c.text) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), c.text);
    }
    // For these codes the wording is left open and just the shape of the text is checked.
    for (DWORD code : {1u, 2u, 3u, 6u, 8u, 13u, 87u, 122u, 183u, 259u, 1168u, 1223u, 0x80004005u, 0x8000FFFFu,
                       0x80080005u, 0x800401F0u, 0x80092010u, 0x800B0101u}) {
        const char16_t* text = wq::platform::system_message_text(code);
        ASSERT_NE(text, nullptr) << code;
        std::u16string s(text);
        // At least one character must stand before the line end; this also keeps size() - 2 below
        // from wrapping around.
        ASSERT_GE(s.size(), 3u);
        EXPECT_EQ(s.substr(s.size() - 2), u"\r\n") << code;
        // The first "\r\n" must be the one at the end, so the text is a single line with one line
        // end.
        EXPECT_EQ(s.find(u"\r\n"), s.size() - 2) << code;
    }
}
