// The prompt as the password key store runs it (the prompt program), driven
// by a user of each backend: the same steps and the same expected reports.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "tests/fixtures/sandbox.h"
#include "tests/ui/prompt_users.h"
#include "tests/ui/x_server.h"

using namespace wq::test;

namespace {

// Puts the prompt program through one table of steps and expected output lines with a scripted, an
// X11 and a terminal user, so the backends are held to the same behaviour. A row's options and
// steps go to the user's run, and the lines that come back must equal the row's reports. Two more
// tests cover what only a terminal has: the text on its screen, and its echo being on again after
// the dialog is confirmed, cancelled or ended by a signal.
struct behaviour {
    const char* name;
    std::vector<std::string> options;
    std::vector<user_step> steps;
    std::vector<std::string> reports;  // the program's lines, in order
    // Null stands for "Tr0ub4dor", which run_all fills in. A row that sets it is also left out for
    // the x11 user.
    const char* password = nullptr;     // the right one, when not the usual
};

const std::vector<behaviour>& behaviours()
{
    // The numbers in a report are the attempt and the dialog's result, 1 for IDOK and 2 for
    // IDCANCEL: "attempt 2 1 wrong" is the second dialog, confirmed with a password that did not
    // match. A wrong password brings up a new dialog, so each further try starts with its own
    // wait_dialog. The third wrong one ends the loop, and "refused" follows with no fourth dialog.
    static const std::vector<behaviour> all = {
        {"right password first",
         {"--drive", "E"},
         {{user_step::wait_dialog}, {user_step::type, "Tr0ub4dor"}, {user_step::key, "enter"}},
         {"attempt 1 1 accepted", "accepted"}},
        {"wrong, then right",
         {},
         {{user_step::wait_dialog}, {user_step::type, "nope"}, {user_step::key, "enter"},
          {user_step::wait_dialog}, {user_step::type, "Tr0ub4dor"}, {user_step::key, "enter"}},
         {"attempt 1 1 wrong", "attempt 2 1 accepted", "accepted"}},
        {"three wrong passwords end the prompt",
         {},
         {{user_step::wait_dialog}, {user_step::type, "a"}, {user_step::key, "enter"},
          {user_step::wait_dialog}, {user_step::type, "b"}, {user_step::key, "enter"},
          {user_step::wait_dialog}, {user_step::type, "c"}, {user_step::key, "enter"}},
         {"attempt 1 1 wrong", "attempt 2 1 wrong", "attempt 3 1 wrong", "refused"}},
        {"escape cancels",
         {},
         {{user_step::wait_dialog}, {user_step::type, "half"}, {user_step::key, "escape"}},
         {"attempt 1 2 cancelled", "refused"}},
        {"a password beyond ASCII",
         {},
         {{user_step::wait_dialog}, {user_step::type, "Grüße€9ä"}, {user_step::key, "enter"}},
         {"attempt 1 1 accepted", "accepted"},
         "Grüße€9ä"},
        {"closing the window cancels",
         {},
         {{user_step::wait_dialog}, {user_step::type, "half"}, {user_step::close}},
         {"attempt 1 2 cancelled", "refused"}},
        {"enter on an empty field does nothing",
         {},
         {{user_step::wait_dialog}, {user_step::key, "enter"}, {user_step::type, "Tr0ub4dor"}, {user_step::key, "enter"}},
         {"attempt 1 1 accepted", "accepted"}},
        {"missing template gives the message box and cancel",
         {"--no-resources"},
         {{user_step::wait_message_box}, {user_step::key, "enter"}},
         {"attempt 1 2 cancelled", "refused"}},
    };
    return all;
}

void run_all(prompt_user& user)
{
    for (const auto& b : behaviours()) {
        // xdotool types a character the keymap lacks by binding it to a
        // spare key and undoing that at once, which a client that reads the
        // key a moment later sees undone; such passwords are typed on the
        // other backends only.
        if (b.password && std::string(user.name()) == "x11") continue;
        SCOPED_TRACE(std::string(user.name()) + ": " + b.name);
        // The table is shared by the tests of this process, so the password options are added to a
        // copy of the row's own.
        std::vector<std::string> options = b.options;
        options.push_back("--password-hex");
        options.push_back(hidden_password(b.password ? b.password : "Tr0ub4dor"));
        std::vector<std::string> lines = user.run(options, b.steps);
        // The whole list is compared, so a missing, extra or reordered line fails, and so does a
        // line the user adds itself, such as "no prompt on the terminal".
        EXPECT_EQ(lines, b.reports);
    }
}

}  // namespace

TEST(PromptBehaviour, ScriptedUser)
{
    auto user = make_scripted_user();
    run_all(*user);
}

TEST(PromptBehaviour, X11User)
{
    // Declared before the user, which keeps a reference to it and so must be destroyed first.
    x_server server;
    if (!server.running()) GTEST_SKIP() << "no X server for this test: " << server.why();
    auto user = make_x11_user(server);
    run_all(*user);
}

TEST(PromptBehaviour, TerminalUser)
{
    auto user = make_terminal_user();
    run_all(*user);
}

TEST(PromptBehaviour, TerminalShowsTheCaptionLabelsAndButtonsAndEchoesNothing)
{
    // Filled when run returns, with what the terminal showed from the start of the program to its
    // end.
    std::string screen;
    auto user = make_terminal_user(&screen);
    auto lines = user->run({"--drive", "F", "--password-hex", hidden_password("Tr0ub4dor")},
                           {{user_step::wait_dialog}, {user_step::type, "Tr0ub4dor"}, {user_step::key, "enter"}});
    EXPECT_EQ(lines, (std::vector<std::string>{"attempt 1 1 accepted", "accepted"}));
    // "F:\" is expected because --drive F puts the store's path on that drive.
    for (const char* shown : {"== Wequin Ylvane - Key Store Password ==", "Type the password of the key store on drive",
                              "F:\\", "[OK] [Cancel]", "Password: "})
        EXPECT_NE(screen.find(shown), std::string::npos) << shown << " in\n" << screen;
    // The steps type the password in one piece, so a terminal that still echoed would show it
    // whole.
    EXPECT_EQ(screen.find("Tr0ub4dor"), std::string::npos) << screen;
}

TEST(PromptBehaviour, TerminalEchoesAgainOnEveryWayOut)
{
    const std::vector<user_step> shown = {{user_step::wait_dialog}, {user_step::type, "Tr0"}};
    // Builds the steps that leave a half-typed password in the field and then take the given way
    // out.
    auto with = [&](user_step last) {
        auto steps = shown;
        steps.push_back(last);
        return steps;
    };
    const struct {
        const char* name;
        std::vector<user_step> steps;
        // Empty for the signals, which end the program before it prints a line for the attempt.
        std::vector<std::string> reports;
    } ways[] = {
        {"ok", {{user_step::wait_dialog}, {user_step::type, "Tr0ub4dor"}, {user_step::key, "enter"}},
         {"attempt 1 1 accepted", "accepted"}},
        {"escape", with({user_step::key, "escape"}), {"attempt 1 2 cancelled", "refused"}},
        {"ctrl+c", with({user_step::key, "ctrl-c"}), {"attempt 1 2 cancelled", "refused"}},
        {"ctrl+d", with({user_step::close}), {"attempt 1 2 cancelled", "refused"}},
        // A signal that ends the program while the dialog waits.
        {"SIGTERM", with({user_step::signal, std::to_string(SIGTERM)}), {}},
        {"SIGINT", with({user_step::signal, std::to_string(SIGINT)}), {}},
        {"SIGHUP", with({user_step::signal, std::to_string(SIGHUP)}), {}},
        {"SIGQUIT", with({user_step::signal, std::to_string(SIGQUIT)}), {}},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Starts as false, so a run that returns early, without reading the terminal's modes,
        // fails the check below.
        bool echo_after = false;
        auto user = make_terminal_user(nullptr, &echo_after);
        auto lines = user->run({"--password-hex", hidden_password("Tr0ub4dor")}, way.steps);
        EXPECT_EQ(lines, way.reports);
        EXPECT_TRUE(echo_after);
    }
}
