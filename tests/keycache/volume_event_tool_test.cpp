// wq-volume-event as the product's other components use its messages: the
// drive map it posts, the done event it waits for, and what it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/wq_sync.h"
#include "keycache/volume_messages.h"
#include "platform/child_process.h"
#include "tests/fixtures/sandbox.h"

namespace {

struct run_result {
    int code = -1;
    std::string output;
};

run_result run_tool(const std::vector<std::string>& arguments)
{
    run_result r;
    auto tool = wq::platform::child_process::start(WQ_VOLUME_EVENT_PROGRAM, arguments);
    if (!tool) return r;
    std::string line;
    while (tool->read_line(line)) r.output += line + "\n";
    r.code = tool->wait();
    return r;
}

using bytes = std::vector<uint8_t>;

bytes map_with(std::initializer_list<std::pair<char, uint8_t>> drives)
{
    bytes map(YL_drive_map_size, 0);
    for (const auto& d : drives) map[d.first - 'A'] = d.second;
    return map;
}

TEST(VolumeEventTool, PostsTheDriveMapOfEachMessage)
{
    wq::test::sandbox box;
    WQ_message_event change(YL_volume_change_message_name, YL_drive_map_size, false, true);
    WQ_message_event query(YL_volume_query_message_name, YL_drive_map_size, false, true);
    const struct {
        std::vector<std::string> arguments;
        WQ_message_event* message;
        bytes map;
        std::string output;
    } cases[] = {
        {{"change", "E:arrived", "f:gone"}, &change, map_with({{'E', 1}, {'F', 2}}), "posted volume change: E:1 F:2\n"},
        {{"change", "A:arrived", "Z:7"}, &change, map_with({{'A', 1}, {'Z', 7}}), "posted volume change: A:1 Z:7\n"},
        {{"change"}, &change, map_with({}), "posted volume change: (empty map)\n"},
        // In a query the two values swap their meaning.
        {{"query", "--timeout", "0", "E:arrived", "F:gone"}, &query, map_with({{'E', 2}, {'F', 1}}),
         "posted volume query: E:2 F:1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        run_result r = run_tool(c.arguments);
        EXPECT_EQ(r.output, c.output);
        ASSERT_TRUE(c.message->wait(0)) << "the message event was not signalled";
        bytes map(YL_drive_map_size, 0xEE);
        const bytes cleared(YL_drive_map_size, 0);
        ASSERT_TRUE(c.message->take(map.data(), cleared.data(), YL_drive_map_size, 0, YL_drive_map_size));
        EXPECT_EQ(map, c.map);
    }
}

// Two components reporting before the reader took the first report: the
// second writes only the drives it names, so neither report is lost.
TEST(VolumeEventTool, APostKeepsTheReportsOfOtherDrivesNotYetTaken)
{
    wq::test::sandbox box;
    WQ_message_event change(YL_volume_change_message_name, YL_drive_map_size, false, true);
    ASSERT_EQ(run_tool({"change", "E:arrived", "G:gone"}).code, 0);
    ASSERT_EQ(run_tool({"change", "F:gone", "G:arrived"}).code, 0);
    run_result nothing = run_tool({"change"});
    EXPECT_EQ(nothing.code, 0);
    EXPECT_EQ(nothing.output, "posted volume change: (empty map)\n");
    ASSERT_TRUE(change.wait(0));
    bytes map(YL_drive_map_size, 0xEE);
    const bytes cleared(YL_drive_map_size, 0);
    ASSERT_TRUE(change.take(map.data(), cleared.data(), YL_drive_map_size, 0, YL_drive_map_size));
    EXPECT_EQ(map, map_with({{'E', 1}, {'F', 2}, {'G', 1}}));
}

TEST(VolumeEventTool, AQueryWaitsForTheDoneEvent)
{
    wq::test::sandbox box;
    WQ_message_event query(YL_volume_query_message_name, YL_drive_map_size, false, true);
    WQ_event done(YL_volume_query_done_event_name, false, false);

    // Nobody answers: the tool says so once its time is up.
    run_result unanswered = run_tool({"query", "--timeout", "0", "E:arrived"});
    EXPECT_EQ(unanswered.code, 1);
    // An answer left over from an earlier query does not count for a new one.
    done.set();
    run_result stale = run_tool({"query", "--timeout", "0", "E:arrived"});
    EXPECT_EQ(stale.code, 1);

    // A reader that takes the message and sets the done event, as the key
    // cache does.
    auto tool = wq::platform::child_process::start(WQ_VOLUME_EVENT_PROGRAM, {"query", "--timeout", "infinite", "G:gone"});
    ASSERT_TRUE(tool);
    std::string line;
    ASSERT_TRUE(tool->read_line(line));
    EXPECT_EQ(line, "posted volume query: G:1");
    ASSERT_TRUE(query.wait(INFINITE));
    bytes map(YL_drive_map_size, 0);
    const bytes cleared(YL_drive_map_size, 0);
    ASSERT_TRUE(query.take(map.data(), cleared.data(), YL_drive_map_size, 0, YL_drive_map_size));
    // The unanswered queries' report is still there for the reader.
    EXPECT_EQ(map, map_with({{'E', 2}, {'G', 1}}));
    ASSERT_TRUE(done.set());
    ASSERT_TRUE(tool->read_line(line));
    EXPECT_EQ(line, "volume query done");
    EXPECT_EQ(tool->wait(), 0);
}

TEST(VolumeEventTool, RefusesWhatItCannotPost)
{
    wq::test::sandbox box;
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {},
             {"arrive", "E:arrived"},
             {"change", "E"},
             {"change", "E:"},
             {"change", "1:arrived"},
             {"change", "E:here"},
             {"change", "E:256"},
             {"change", "E:-1"},
             {"query", "--timeout"},
             {"query", "--timeout", "soon"},
         }) {
        std::string shown;
        for (const std::string& a : arguments) shown += a + " ";
        SCOPED_TRACE(shown);
        run_result r = run_tool(arguments);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.output, "");
    }
}

}  // namespace
