// The terminal of the prompts a daemon's client names (set_ui_terminal): the
// terminal backend prompts there, and only a terminal device the caller owns,
// named without links, is taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/error.h"
#include "platform/ui.h"
#include "tests/ui/ui_fixture.h"

using namespace wq::platform;

namespace {

// A pseudo-terminal whose peer opens by its name (the master and one peer
// held open, so the master never reads as closed).
struct pseudo_terminal {
    pseudo_terminal()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char text[128];
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, text, sizeof text) != 0)
            return;
        peer = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct stat by_name {}, held {};
        if (peer >= 0 && ::stat(text, &by_name) == 0 && ::fstat(peer, &held) == 0 && by_name.st_rdev == held.st_rdev)
            name = text;
    }
    ~pseudo_terminal()
    {
        if (peer >= 0) ::close(peer);
        if (master >= 0) ::close(master);
    }
    // Reads until the text shows; false when it does not within 30 s.
    bool wait_for(const std::string& text)
    {
        while (screen.find(text) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            char buffer[512];
            if (::poll(&p, 1, 30000) <= 0) return false;
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) return false;
            screen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    int master = -1, peer = -1;
    std::string name, screen;
};

bool have_terminal()
{
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

TEST(GivenTerminal, APromptGoesToTheNamedTerminalAndIsAnsweredThere)
{
    wq::test::ui_sandbox sandbox;
    pseudo_terminal terminal;
    if (terminal.name.empty()) GTEST_SKIP() << "no pseudo-terminal that opens by its name here";
    ::setenv("WQ_UI_BACKEND", "terminal", 1);
    ASSERT_TRUE(set_ui_terminal(terminal.name, static_cast<uint32_t>(::geteuid()))) << get_last_error();
    EXPECT_EQ(ui_backend_name(), "terminal");
    int answer = 0;
    std::thread box([&] { answer = MessageBoxW(nullptr, u"Insert the stick.", u"Given terminal", MB_OKCANCEL); });
    EXPECT_TRUE(terminal.wait_for("== Given terminal ==")) << terminal.screen;
    EXPECT_TRUE(terminal.wait_for("(Enter:")) << terminal.screen;
    ASSERT_EQ(::write(terminal.master, "\r", 1), 1);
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
    pseudo_terminal terminal;
    if (terminal.name.empty()) GTEST_SKIP() << "no pseudo-terminal that opens by its name here";
    const auto uid = static_cast<uint32_t>(::geteuid());
    const std::string link = sandbox.root().path("terminal-link");
    std::filesystem::create_symlink(terminal.name, link);
    const struct {
        std::string path;
        uint32_t owner;
        DWORD error;
    } refused[] = {
        {terminal.name, uid + 1, ERROR_ACCESS_DENIED},  // another user's terminal
        {"/dev/null", uid, ERROR_ACCESS_DENIED},        // a device, not a terminal, not under /dev/pts
        {"/dev/tty", uid, ERROR_ACCESS_DENIED},         // whatever terminal the daemon has
        {"/dev/ptmx", uid, ERROR_ACCESS_DENIED},
        {"/dev/pts/ptmx", uid, ERROR_ACCESS_DENIED},
        {"/dev/pts/../null", uid, ERROR_ACCESS_DENIED},
        {"/dev/tty0/../null", uid, ERROR_ACCESS_DENIED},
        {"/dev/pts/" + terminal.name.substr(terminal.name.rfind('/') + 1) + "/", uid, ERROR_ACCESS_DENIED},
        {link, uid, ERROR_ACCESS_DENIED},  // a link to the right terminal
        {"", uid, ERROR_ACCESS_DENIED},
        {"/dev/pts/999999", uid, ERROR_FILE_NOT_FOUND},
    };
    ::setenv("WQ_UI_BACKEND", "terminal", 1);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        // A refused terminal also ends the one given before.
        ASSERT_TRUE(set_ui_terminal(terminal.name, uid));
        EXPECT_FALSE(set_ui_terminal(c.path, c.owner));
        EXPECT_EQ(get_last_error(), c.error);
        if (!have_terminal()) {
        EXPECT_EQ(ui_backend_name(), "");
    }
    }
    // The caller's own terminal, by its name, is taken after all of them.
    EXPECT_TRUE(set_ui_terminal(terminal.name, uid));
    clear_ui_terminal();
    ::unsetenv("WQ_UI_BACKEND");
}
