// Which backend shows the prompt: the environment variable, the setting,
// and the automatic order (X11 when a server answers, the terminal when
// there is one, the scripted user when a script is given); the terminal a
// daemon's client names (set_ui_terminal), of which only a terminal device
// the caller owns, named without links, is taken.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/error.h"
#include "platform/ui.h"
#include "tests/ui/pseudo_terminal.h"
#include "tests/ui/ui_fixture.h"
#include "tests/ui/x_server.h"
#include "ui/yl_credential_dialog.h"

using namespace wq::platform;

namespace {

// Clears the choices the environment makes, and restores them afterwards.
class clean_environment {
 public:
    clean_environment()
    {
        for (const char* name : names) {
            const char* v = std::getenv(name);
            saved_.emplace_back(v ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string()));
            ::unsetenv(name);
        }
    }
    ~clean_environment()
    {
        for (size_t i = 0; i < std::size(names); ++i) {
            if (saved_[i].first) ::setenv(names[i], saved_[i].second.c_str(), 1);
            else ::unsetenv(names[i]);
        }
    }

 private:
    static constexpr const char* names[] = {"WQ_UI_BACKEND", "WQ_UI_SCRIPT", "WQ_UI_SCRIPT_FILE", "DISPLAY"};
    std::vector<std::pair<bool, std::string>> saved_;
};

bool have_terminal()
{
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

TEST(BackendChoice, TheSettingPicksTheBackendAndTheEnvironmentOverridesIt)
{
    wq::test::ui_sandbox sandbox;
    clean_environment clean;
    sandbox.root().set_string(registry::root_key::local_machine, ui_settings_key, ui_backend_value, u"scripted");
    EXPECT_EQ(ui_backend_name(), "scripted");
    ::setenv("WQ_UI_BACKEND", "no-such-backend", 1);
    EXPECT_EQ(ui_backend_name(), "");
    ::unsetenv("WQ_UI_BACKEND");
    sandbox.root().set_string(registry::root_key::local_machine, ui_settings_key, ui_backend_value, u"none");
    EXPECT_EQ(ui_backend_name(), "");
}

TEST(BackendChoice, WithoutADisplayTheTerminalComesAndThenAGivenScript)
{
    wq::test::ui_sandbox sandbox;
    clean_environment clean;
    bool terminal = have_terminal();
    EXPECT_EQ(ui_backend_name(), terminal ? "terminal" : "");
    ::setenv("WQ_UI_SCRIPT", "key escape\n", 1);
    EXPECT_EQ(ui_backend_name(), terminal ? "terminal" : "scripted");
    // A display that does not answer is passed over.
    ::setenv("DISPLAY", ":4711", 1);
    EXPECT_EQ(ui_backend_name(), terminal ? "terminal" : "scripted");
}

TEST(BackendChoice, AServerThatAnswersComesFirst)
{
    wq::test::x_server server;
    if (!server.running()) GTEST_SKIP() << "no X server for this test: " << server.why();
    wq::test::ui_sandbox sandbox;
    clean_environment clean;
    ::setenv("WQ_UI_SCRIPT", "key escape\n", 1);
    ::setenv("DISPLAY", server.display().c_str(), 1);
    EXPECT_EQ(ui_backend_name(), "x11");
}

TEST(BackendChoice, AScriptFileDrivesTheScriptedUser)
{
    wq::test::ui_sandbox sandbox;
    clean_environment clean;
    std::string file = sandbox.root().path("user.script");
    wq::test::write_host_file(file, "# the user types and confirms\r\ntype from a file\r\nkey enter\r\n");
    ::setenv("WQ_UI_BACKEND", "scripted", 1);
    ::setenv("WQ_UI_SCRIPT_FILE", file.c_str(), 1);
    YL_credential_dialog dialog(WQ_path(u"E:\\store.wks"), WQ_string(u""));
    EXPECT_EQ(dialog.do_modal(nullptr), IDOK);
    EXPECT_EQ(dialog.get_password()->view(), u"from a file");
}

TEST(GivenTerminal, APromptGoesToTheNamedTerminalAndIsAnsweredThere)
{
    wq::test::ui_sandbox sandbox;
    wq::test::pseudo_terminal terminal;
    if (terminal.name().empty()) GTEST_SKIP() << "no pseudo-terminal that opens by its name here";
    ::setenv("WQ_UI_BACKEND", "terminal", 1);
    ASSERT_TRUE(set_ui_terminal(terminal.name(), static_cast<uint32_t>(::geteuid()))) << get_last_error();
    EXPECT_EQ(ui_backend_name(), "terminal");
    int answer = 0;
    std::thread box([&] { answer = MessageBoxW(nullptr, u"Insert the stick.", u"Given terminal", MB_OKCANCEL); });
    EXPECT_TRUE(terminal.wait_for("== Given terminal ==")) << terminal.screen();
    EXPECT_TRUE(terminal.wait_for("(Enter:")) << terminal.screen();
    ASSERT_TRUE(terminal.type("\r"));
    box.join();
    EXPECT_EQ(answer, IDOK);
    clear_ui_terminal();
    if (!have_terminal()) {
        EXPECT_EQ(ui_backend_name(), "");
    }
    ::unsetenv("WQ_UI_BACKEND");
}

TEST(GivenTerminal, OnlyATerminalDeviceOfTheCallerNamedWithoutLinksIsTaken)
{
    wq::test::ui_sandbox sandbox;
    wq::test::pseudo_terminal terminal;
    if (terminal.name().empty()) GTEST_SKIP() << "no pseudo-terminal that opens by its name here";
    const auto uid = static_cast<uint32_t>(::geteuid());
    const std::string link = sandbox.root().path("terminal-link");
    std::filesystem::create_symlink(terminal.name(), link);
    const struct {
        std::string path;
        uint32_t owner;
        DWORD error;
    } refused[] = {
        {terminal.name(), uid + 1, ERROR_ACCESS_DENIED},  // another user's terminal
        {"/dev/null", uid, ERROR_ACCESS_DENIED},        // a device, not a terminal, not under /dev/pts
        {"/dev/tty", uid, ERROR_ACCESS_DENIED},         // whatever terminal the daemon has
        {"/dev/ptmx", uid, ERROR_ACCESS_DENIED},
        {"/dev/pts/ptmx", uid, ERROR_ACCESS_DENIED},
        {"/dev/pts/../null", uid, ERROR_ACCESS_DENIED},
        {"/dev/tty0/../null", uid, ERROR_ACCESS_DENIED},
        {"/dev/pts/" + terminal.name().substr(terminal.name().rfind('/') + 1) + "/", uid, ERROR_ACCESS_DENIED},
        {link, uid, ERROR_ACCESS_DENIED},  // a link to the right terminal
        {"", uid, ERROR_ACCESS_DENIED},
        {"/dev/pts/999999", uid, ERROR_FILE_NOT_FOUND},
    };
    ::setenv("WQ_UI_BACKEND", "terminal", 1);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        // A refused terminal also ends the one given before.
        ASSERT_TRUE(set_ui_terminal(terminal.name(), uid));
        EXPECT_FALSE(set_ui_terminal(c.path, c.owner));
        EXPECT_EQ(get_last_error(), c.error);
        if (!have_terminal()) {
        EXPECT_EQ(ui_backend_name(), "");
    }
    }
    // The caller's own terminal, by its name, is taken after all of them.
    EXPECT_TRUE(set_ui_terminal(terminal.name(), uid));
    clear_ui_terminal();
    ::unsetenv("WQ_UI_BACKEND");
}
