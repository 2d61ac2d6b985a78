// The X11 backend on a real Xvfb server: the private desktop's grab, a
// switch that another client's grab refuses, and the typed password gone
// from the prompt's memory once the dialog closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/child_process.h"
#include "platform/ui.h"
#include "tests/ui/prompt_users.h"
#include "tests/ui/x_server.h"

using namespace wq::test;
namespace platform = wq::platform;

namespace {

// The test process itself talks to the server too, as another client.
class x11_test : public ::testing::Test {
 protected:
    void SetUp() override
    {
        if (!server.running()) GTEST_SKIP() << "no X server for this test: " << server.why();
        ::setenv("DISPLAY", server.display().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("DISPLAY"); }

    std::unique_ptr<platform::child_process> start_prompt(const std::vector<std::string>& options)
    {
        auto child = platform::child_process::start(WQ_TEST_PROMPT, options,
                                                    {"DISPLAY=" + server.display(), "WQ_UI_BACKEND=x11"});
        if (child) child->close_input();
        return child;
    }

    x_server server;
};

// X sends nobody word of another client's grab, so the test looks, as a
// client trying to grab would, until the dialog holds the keyboard or ten
// seconds have passed. Each look grabs for an instant; the dialog, finding
// the keyboard taken just then, takes it once the look lets go.
bool keyboard_taken_by_the_dialog()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::x11_other_client_can_grab_keyboard()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> rest(platform::child_process& child)
{
    std::vector<std::string> lines;
    std::string line;
    while (child.read_line(line)) lines.push_back(line);
    child.wait();
    return lines;
}

}  // namespace

TEST_F(x11_test, WhileThePrivateDesktopIsShownNoOtherClientCanGrabTheKeyboard)
{
    EXPECT_TRUE(platform::x11_other_client_can_grab_keyboard());
    auto prompt = start_prompt({"--desktop", "--password-hex", hidden_password("Kx9!vQ2#")});
    ASSERT_TRUE(prompt);
    std::string line;
    ASSERT_TRUE(prompt->read_line(line));
    EXPECT_EQ(line, "desktop entered");
    ASSERT_EQ(server.xdotool({"search", "--sync", "--onlyvisible", "--name", "Key Store Password"}), 0);
    EXPECT_FALSE(platform::x11_other_client_can_grab_keyboard());
    // The dialog lies above the desktop's window and takes the keys.
    server.xdotool({"type", "--delay", "15", "Kx9!vQ2#"});
    EXPECT_FALSE(platform::x11_other_client_can_grab_keyboard());
    server.xdotool({"key", "Return"});
    EXPECT_EQ(rest(*prompt), (std::vector<std::string>{"attempt 1 1 accepted", "accepted"}));
    // Left and closed: the keyboard is free again.
    EXPECT_TRUE(platform::x11_other_client_can_grab_keyboard());
}

TEST_F(x11_test, AnotherClientsGrabRefusesTheSwitchAndTheDialogStillComes)
{
    auto held = platform::x11_hold_keyboard_grab();
    ASSERT_TRUE(held);
    auto prompt = start_prompt({"--desktop", "--password-hex", hidden_password("Kx9!vQ2#")});
    ASSERT_TRUE(prompt);
    std::string line;
    ASSERT_TRUE(prompt->read_line(line));
    EXPECT_EQ(line, "desktop not entered");
    // The prompt goes on on the user's own desktop; once the other client
    // lets go, the dialog takes the keyboard.
    ASSERT_EQ(server.xdotool({"search", "--sync", "--onlyvisible", "--name", "Key Store Password"}), 0);
    held.reset();
    EXPECT_TRUE(keyboard_taken_by_the_dialog());
    server.xdotool({"key", "Escape"});
    EXPECT_EQ(rest(*prompt), (std::vector<std::string>{"attempt 1 2 cancelled", "refused"}));
}

TEST_F(x11_test, TheTypedPasswordIsGoneFromMemoryAfterTheDialogClosed)
{
    const std::string password = "Qz7$mW4pLx";
    const struct {
        bool desktop;
        bool keep_a_copy;
        const char* found;
    } cases[] = {
        {false, false, "memory clean"},
        {true, false, "memory clean"},
        // The search finds a copy that is left behind.
        {false, true, "memory holds the password utf16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.desktop ? "private desktop" : "user's desktop") + (c.keep_a_copy ? ", a copy kept" : ""));
        std::vector<std::string> options{"--scan", "--password-hex", hidden_password(password)};
        if (c.desktop) options.push_back("--desktop");
        if (c.keep_a_copy) options.push_back("--keep-a-copy");
        auto prompt = start_prompt(options);
        ASSERT_TRUE(prompt);
        ASSERT_EQ(server.xdotool({"search", "--sync", "--onlyvisible", "--name", "Key Store Password"}), 0);
        // A correction on the way, as users make them.
        server.xdotool({"type", "--delay", "15", password + "x"});
        server.xdotool({"key", "BackSpace"});
        server.xdotool({"key", "Return"});
        auto lines = rest(*prompt);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.found);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "accepted"), lines.end());
    }
}

TEST_F(x11_test, ThePasswordDialogKeepsTheKeyboardWhileItIsShown)
{
    auto prompt = start_prompt({"--password-hex", hidden_password("Kx9!vQ2#")});
    ASSERT_TRUE(prompt);
    ASSERT_EQ(server.xdotool({"search", "--sync", "--onlyvisible", "--name", "Key Store Password"}), 0);
    // The window is visible a moment before the dialog has seen it mapped.
    EXPECT_TRUE(keyboard_taken_by_the_dialog());
    server.xdotool({"type", "--delay", "15", "Kx9!vQ2#"});
    server.xdotool({"key", "Return"});
    EXPECT_EQ(rest(*prompt), (std::vector<std::string>{"attempt 1 1 accepted", "accepted"}));
    EXPECT_TRUE(platform::x11_other_client_can_grab_keyboard());
}

TEST_F(x11_test, TheServerGoingAwayWhileTheDialogIsShownCancelsThePrompt)
{
    const struct {
        bool desktop;
        const char* first;
    } cases[] = {{false, nullptr}, {true, "desktop entered"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop ? "private desktop" : "user's desktop");
        x_server own;
        ASSERT_TRUE(own.running()) << own.why();
        std::vector<std::string> options{"--password-hex", hidden_password("Kx9!vQ2#")};
        if (c.desktop) options.push_back("--desktop");
        auto prompt = platform::child_process::start(WQ_TEST_PROMPT, options,
                                                     {"DISPLAY=" + own.display(), "WQ_UI_BACKEND=x11"});
        ASSERT_TRUE(prompt);
        prompt->close_input();
        ASSERT_EQ(own.xdotool({"search", "--sync", "--onlyvisible", "--name", "Key Store Password"}), 0);
        own.xdotool({"type", "--delay", "15", "Kx9"});
        own.stop();
        std::vector<std::string> lines;
        std::string line;
        while (prompt->read_line(line)) lines.push_back(line);
        int status = prompt->wait();
        std::vector<std::string> expected{"attempt 1 2 cancelled", "refused"};
        if (c.first) expected.insert(expected.begin(), c.first);
        EXPECT_EQ(lines, expected);
        // Refused, not ended by the X library.
        EXPECT_EQ(status, 1);
    }
}

TEST_F(x11_test, KeysOfLayoutsBeyondLatin1TypeTheirLetters)
{
    if (find_program("setxkbmap").empty()) GTEST_SKIP() << "setxkbmap is not installed (it comes with xvfb)";
    // Keys pressed by their names on a layout that has them, as its users
    // type; the last is in every layout, so a lost letter makes a wrong password.
    // The international layout's dead keys compose with the next key (an
    // accent and a space give the accent itself); Backspace in the middle of
    // a sequence only ends it.
    const struct {
        std::vector<std::string> layout;
        std::vector<std::string> keys;
        const char* password;
    } cases[] = {
        {{"ru"}, {"Cyrillic_pe", "Cyrillic_a", "7"}, "па7"},
        {{"cz"}, {"ecaron", "scaron", "x"}, "ěšx"},
        {{"-layout", "us", "-variant", "intl"},
         {"dead_acute", "e", "dead_diaeresis", "u", "dead_acute", "space", "dead_grave", "BackSpace", "n", "x"},
         "éü'nx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout.back());
        std::vector<std::string> arguments{"-display", server.display()};
        arguments.insert(arguments.end(), c.layout.begin(), c.layout.end());
        auto layout = platform::child_process::start(find_program("setxkbmap"), arguments);
        ASSERT_TRUE(layout);
        ASSERT_EQ(layout->wait(), 0);
        auto prompt = start_prompt({"--password-hex", hidden_password(c.password)});
        ASSERT_TRUE(prompt);
        ASSERT_EQ(server.xdotool({"search", "--sync", "--onlyvisible", "--name", "Key Store Password"}), 0);
        std::vector<std::string> press{"key", "--delay", "15"};
        press.insert(press.end(), c.keys.begin(), c.keys.end());
        server.xdotool(press);
        server.xdotool({"key", "Return"});
        std::string line;
        ASSERT_TRUE(prompt->read_line(line));
        EXPECT_EQ(line, "attempt 1 1 accepted");
        // A wrong password brings the dialog back: leave it.
        if (line != "attempt 1 1 accepted") {
            server.xdotool({"search", "--sync", "--onlyvisible", "--name", "Key Store Password"});
            server.xdotool({"key", "Escape"});
        }
        rest(*prompt);
    }
}
