// Which backend shows the prompt: the environment variable, the setting,
// and the automatic order (X11 when a server answers, the terminal when
// there is one, the scripted user when a script is given).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/ui.h"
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
