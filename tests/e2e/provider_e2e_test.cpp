// End to end: yl-core hosting the provider module, asked for keys by
// "yl-core request", drives changed with wq-volume-event, the tray making the
// default local key, in a sandbox with real stores, the crypto library and
// the driver communication stand-ins; the prompt answered by the scripted
// user, and once on Xvfb typed at with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core_client/yl_core_com.h"
#include "foundation/wq_guid.h"
#include "keystore/key_records.h"
#include "platform/child_process.h"
#include "provider/provider_ids.h"
#include "tests/management/operations_fixture.h"
#include "tests/provider/prompt_transcript.h"
#include "tests/ui/pseudo_terminal.h"
#include "tests/ui/x_server.h"

namespace {

using namespace mgmt_test;
namespace fs = std::filesystem;

std::string guid_text(const GUID& g) { return WQ_guid(g).get_narrow_text(); }

bool has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

class e2e_world : public operations_world {
 protected:
    e2e_world()
    {
        // The provider's two classes are the module's, as an installer registers them.
        for (const GUID* clsid : {&CLSID_yl_local_provider, &CLSID_yl_local_provider_enforcer})
            root.set_string(registry::root_key::local_machine, core_test::clsid_key(*clsid, u"InprocServer32"), u"",
                            logical(PROVIDER_MODULE_PATH));
        script = root.path("prompt-script");
        transcript = root.path("prompt-transcript");
        ::setenv("WQ_UI_BACKEND", "scripted", 1);
        ::setenv("WQ_UI_SCRIPT_FILE", script.c_str(), 1);
        ::setenv("WQ_UI_TRANSCRIPT", transcript.c_str(), 1);
        set_policies(false);
        core_test::write_document(core->keys, std::string("<keys><key id=\"") + recovery_key_text +
                                                  "\" algorithm=\"WQ12\" strength=\"256\"><name>Recovery</name></key></keys>");
    }
    ~e2e_world() override
    {
        if (tray) tray->terminate();
        if (host) {
            host->terminate();
            host->wait();
        }
        for (const char* name : {"WQ_UI_BACKEND", "WQ_UI_SCRIPT_FILE", "WQ_UI_TRANSCRIPT", "DISPLAY"}) ::unsetenv(name);
    }

    // The policies document, replaced as a whole (written aside, renamed).
    void set_policies(bool auto_create)
    {
        const std::string aside = core->policies + ".new";
        core_test::write_document(aside, std::string("<policies><allow_local_keys>1</allow_local_keys>"
                                                     "<local_keys_recovery_key>") +
                                             recovery_key_text + "</local_keys_recovery_key><automatically_create_local_key>" +
                                             (auto_create ? "1" : "0") + "</automatically_create_local_key></policies>");
        fs::rename(aside, core->policies);
    }
    // The scripted user types these passwords at the prompts that come.
    void user_types(std::initializer_list<const char*> passwords)
    {
        std::string text;
        for (const char* p : passwords) text += std::string("type ") + p + "\nkey enter\n";
        wq::test::write_host_file(script, text.empty() ? "key escape\n" : text);
    }
    size_t dialogs() const { return provider_test::closed_prompts(transcript); }

    // The fixture's plain core makes way for one that hosts the provider;
    // returns the host's lines up to "ready".
    std::vector<std::string> start_host()
    {
        core->stop();
        std::vector<std::string> lines;
        host = wq::platform::child_process::start(
            YL_CORE_PATH, {"--register", "--host-provider", "--policies", core->policies, "--keys", core->keys});
        if (!host) throw std::runtime_error("yl-core did not start");
        std::string line;
        while (host->read_line(line) && line != "ready") lines.push_back(line);
        if (line != "ready") throw std::runtime_error("yl-core did not get ready");
        return lines;
    }
    // The next host line that holds the fragment (the lines before it are skipped).
    std::string next_host_line(const std::string& fragment)
    {
        std::string line;
        while (host->read_line(line))
            if (has(line, fragment)) return line;
        return "(yl-core ended)";
    }

    // Runs a program to its end: exit code and standard output.
    static int run(const std::string& program, const std::vector<std::string>& arguments, std::string& output)
    {
        auto child = wq::platform::child_process::start(program, arguments);
        if (!child) return -1;
        child->close_input();
        output.clear();
        std::string line;
        while (child->read_line(line)) output += line + "\n";
        return child->wait();
    }
    int request(const std::vector<std::string>& arguments, std::string& output)
    {
        std::vector<std::string> all = {"request"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return run(YL_CORE_PATH, all, output);
    }

    std::string script, transcript;
    std::unique_ptr<wq::platform::child_process> host, tray;
};

using ProviderEndToEnd = e2e_world;

TEST_F(ProviderEndToEnd, HostedCoreAnnouncesDeliversAndFollowsDriveChanges)
{
    create_store(u"C:\\", u"profile-pass1");
    create_store(u"E:\\", u"stick-pass2");
    const std::string on_c = guid_text(add_key(u"C:\\", u"profile-pass1", u"Profile key"));
    const std::string on_e = guid_text(add_key(u"E:\\", u"stick-pass2", u"Stick key"));
    const std::string on_e2 = guid_text(add_key(u"E:\\", u"stick-pass2", u"Stick key 2"));
    object.reset(nullptr);

    std::string started;
    for (const std::string& line : start_host()) started += line + "\n";
    EXPECT_TRUE(has(started, "start announced: ")) << started;
    for (const std::string& id : {on_c, on_e, on_e2}) EXPECT_TRUE(has(started, id)) << started;

    // Two ids in two stores: one prompt each, both delivered.
    user_types({"profile-pass1", "stick-pass2"});
    std::string output;
    EXPECT_EQ(request({on_c, on_e}, output), 0) << output;
    EXPECT_EQ(dialogs(), 2u);
    for (const std::string& id : {on_c, on_e}) {
        const size_t at = output.find(id);
        ASSERT_NE(at, std::string::npos) << output;
        EXPECT_TRUE(has(output.substr(at, output.find('\n', at) - at), "delivered")) << output;
    }
    EXPECT_TRUE(has(next_host_line("get_information"), "3 keys, 3 with their secret (result 0)"));

    // A missing id: S_FALSE, every opened store's keys, and a failing client.
    user_types({"stick-pass2"});
    EXPECT_EQ(request({on_e, "{DEADBEEF-0000-0000-0000-000000000001}"}, output), 1);
    EXPECT_TRUE(has(output, on_c) && has(output, on_e2)) << output;
    EXPECT_TRUE(has(next_host_line("get_information"), "3 keys, 2 with their secret (result 1)"));

    // Every key, the document with its secrets blotted.
    user_types({"profile-pass1", "stick-pass2"});
    EXPECT_EQ(request({"--all", "--xml"}, output), 0) << output;
    EXPECT_TRUE(has(output, "<secret>*")) << output;
    EXPECT_FALSE(has(output, "<secret>A") || has(output, "=</secret>")) << output;

    // E: goes and comes back: notify follows each change.
    root.remove_drive('E');
    std::string posted;
    ASSERT_EQ(run(WQ_VOLUME_EVENT_PROGRAM, {"change", "E:gone"}, posted), 0);
    std::string line = next_host_line("notify:");
    EXPECT_TRUE(has(line, on_c) && !has(line, on_e)) << line;
    root.add_drive('E', 2, e_drive);
    ASSERT_EQ(run(WQ_VOLUME_EVENT_PROGRAM, {"change", "E:arrived"}, posted), 0);
    line = next_host_line("notify:");
    EXPECT_TRUE(has(line, on_c) && has(line, on_e) && has(line, on_e2)) << line;
}

TEST_F(ProviderEndToEnd, RequestClientRefusesBadCommandLinesAndFailsWithoutAHost)
{
    const struct { std::vector<std::string> arguments; int status; } cases[] = {
        {{}, 2},
        {{"not-a-guid"}, 2},
        {{"--all", "{11111111-2222-3333-4444-555555555555}"}, 2},
        {{"--bogus"}, 2},
        {{"{11111111-2222-3333-4444-555555555555}"}, 1},  // no yl-core hosts the provider
        {{"--all"}, 1},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(request(c.arguments, output), c.status) << (c.arguments.empty() ? "" : c.arguments[0]);
    }
}

TEST_F(ProviderEndToEnd, TheTrayMakesTheDefaultLocalKeyWhenThePolicyAsksForIt)
{
    create_store(u"C:\\", u"profile-pass1");
    const std::u16string c_store = store_path(u"C:\\");
    object.reset(nullptr);
    start_host();
    user_types({"profile-pass1"});
    tray = wq::platform::child_process::start(YL_TRAY_PATH, {"--once"});
    ASSERT_TRUE(tray);
    std::string line;
    ASSERT_TRUE(tray->read_line(line));
    ASSERT_EQ(line, "ready");

    set_policies(true);
    EXPECT_TRUE(has(next_host_line("policies changed"), "policy_arrived"));
    ASSERT_TRUE(tray->read_line(line));
    EXPECT_TRUE(has(line, "tray: default local key {")) << line;
    EXPECT_EQ(tray->wait(), 0);
    tray.reset();
    EXPECT_TRUE(has(next_host_line("default local key"), "kept in the core's key list"));

    // The core answers it from then on, and the store on C: holds it.
    YL_core_com core(YL_core_com::user_mode);
    YL_key_id* found = nullptr;
    ASSERT_EQ(core.get_default_local_key(&found), S_OK);
    ASSERT_NE(found, nullptr);
    const char16_t* context = nullptr;
    EXPECT_TRUE(found->get_key_context(&context) && std::u16string(context) == u"DLK");
    const YL_encryption_keys on_c = public_keys(c_store);
    EXPECT_TRUE(on_c.contains(*found));
    delete found;
}

TEST_F(ProviderEndToEnd, PromptOnARealXServerTypedAtWithXdotool)
{
    wq::test::x_server x;
    ASSERT_TRUE(x.running()) << x.why();
    create_store(u"E:\\", u"stick-pass2");
    const std::string on_e = guid_text(add_key(u"E:\\", u"stick-pass2", u"Stick key"));
    object.reset(nullptr);
    ::setenv("WQ_UI_BACKEND", "x11", 1);
    ::setenv("DISPLAY", x.display().c_str(), 1);
    start_host();

    // The user: waits for the dialog, types the password and presses Enter.
    std::thread user([&] {
        std::string found;
        EXPECT_EQ(x.xdotool({"search", "--sync", "--onlyvisible", "--name", "Key Store Password"}, &found), 0);
        EXPECT_EQ(x.xdotool({"type", "--delay", "15", "stick-pass2"}), 0);
        EXPECT_EQ(x.xdotool({"key", "Return"}), 0);
    });
    std::string output;
    const int status = request({on_e}, output);
    user.join();
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(has(output, "delivered")) << output;
}

// Runs "yl-core request" with the terminal as its controlling terminal and
// its standard input, output and error; its pid.
pid_t start_request(const wq::test::pseudo_terminal& terminal, const std::string& key_id)
{
    const std::string program = YL_CORE_PATH;
    const char* argv[] = {program.c_str(), "request", key_id.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        ::setsid();
        const int fd = ::open(terminal.name().c_str(), O_RDWR);  // the first terminal a leader opens is its own
        if (fd < 0) ::_exit(126);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    return pid;
}

int exit_status(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A core that runs in the background, detached from every terminal, asked by
// clients on pseudo-terminals.
class DetachedCore : public e2e_world {
 protected:
    DetachedCore()
    {
        // No display and no scripted user: the client's terminal or nothing.
        for (const char* name : {"WQ_UI_BACKEND", "WQ_UI_SCRIPT_FILE", "WQ_UI_TRANSCRIPT", "DISPLAY"}) ::unsetenv(name);
        host_log = root.path("host.log");
        pid_file = root.path("yl-core.pid");
    }
    ~DetachedCore() override
    {
        if (daemon_pid == 0) return;
        // The daemon is not our child: its end is seen through a process descriptor.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon_pid, 0));
        wq::platform::terminate_process(daemon_pid);
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the detached yl-core did not end";
            ::close(pidfd);
        }
    }

    void start_detached()
    {
        core->stop();
        auto starter = wq::platform::child_process::start(
            YL_CORE_PATH, {"--daemon", "--register", "--host-provider", "--host-log", host_log, "--pid-file", pid_file,
                           "--policies", core->policies, "--keys", core->keys});
        ASSERT_NE(starter, nullptr);
        ASSERT_EQ(starter->wait(), 0);
        ASSERT_TRUE(wq::platform::read_pid_file(pid_file, daemon_pid));
    }
    std::string host_lines() const
    {
        std::ifstream in(host_log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string host_log, pid_file;
    DWORD daemon_pid = 0;
};

TEST_F(DetachedCore, PromptsOnTheTerminalOfTheClientThatAsked)
{
    create_store(u"E:\\", u"stick-pass2");
    const std::string on_e = guid_text(add_key(u"E:\\", u"stick-pass2", u"Stick key"));
    object.reset(nullptr);
    wq::test::pseudo_terminal terminal;
    if (terminal.name().empty()) GTEST_SKIP() << "no pseudo-terminal that opens by its name here";
    start_detached();

    const pid_t client = start_request(terminal, on_e);
    ASSERT_GT(client, 0);
    // The prompt is on the client's terminal; what is typed there is the password.
    ASSERT_TRUE(terminal.wait_for("Key Store Password ==")) << terminal.screen();
    ASSERT_TRUE(terminal.wait_for("Password: ")) << terminal.screen();
    ASSERT_TRUE(terminal.type("stick-pass2\r"));
    EXPECT_TRUE(terminal.wait_for("delivered")) << terminal.screen();
    EXPECT_EQ(exit_status(client), 0) << terminal.screen();
    EXPECT_FALSE(has(terminal.screen(), "stick-pass2")) << "the password was echoed";
    EXPECT_TRUE(has(host_lines(), "request: prompts on the client's terminal " + terminal.name())) << host_lines();
    EXPECT_TRUE(has(host_lines(), "1 keys, 1 with their secret (result 0)")) << host_lines();
}

TEST_F(DetachedCore, RefusesATerminalThatIsNotTheCallersOwn)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a terminal to another user needs root";
    create_store(u"E:\\", u"stick-pass2");
    const std::string on_e = guid_text(add_key(u"E:\\", u"stick-pass2", u"Stick key"));
    object.reset(nullptr);
    wq::test::pseudo_terminal terminal;
    if (terminal.name().empty()) GTEST_SKIP() << "no pseudo-terminal that opens by its name here";
    // The client runs on a terminal another user owns.
    ASSERT_EQ(::chown(terminal.name().c_str(), 65534, static_cast<gid_t>(-1)), 0);
    start_detached();

    const pid_t client = start_request(terminal, on_e);
    ASSERT_GT(client, 0);
    // Refused: with no display and no terminal of its own the core cannot
    // ask, so nothing is delivered and the client fails; the terminal got no prompt.
    EXPECT_TRUE(terminal.wait_for("was not delivered")) << terminal.screen();
    EXPECT_EQ(exit_status(client), 1) << terminal.screen();
    EXPECT_FALSE(has(terminal.screen(), "Key Store Password")) << terminal.screen();
    EXPECT_TRUE(has(host_lines(), "request: the client's terminal is refused, not a terminal of user 0")) << host_lines();
    EXPECT_TRUE(has(host_lines(), "0 with their secret")) << host_lines();
}

}  // namespace
