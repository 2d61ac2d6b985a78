// The users of the prompt program (prompt_users.h).
#include "tests/ui/prompt_users.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>

#include "platform/child_process.h"
#include "platform/ui.h"
#include "tests/ui/x_server.h"

namespace wq::test {

// Plays the person at the prompt for three backends and returns the lines the program printed. The
// scripted user turns its steps into a script handed over at the start; the X11 and terminal users
// act while the program runs, and count the attempts reported so far to know when the next dialog
// may be waited for. Both then read the output to its end and wait for the child. A failure on the
// way becomes a line in the result, so the caller's comparison shows it.
std::string hidden_password(const std::string& password)
{
    std::string out;
    char hex[3];
    // Unsigned, so that a byte above 0x7F is not sign-extended and gives two digits: 0xC3 xor 0x5A
    // is 0x99, written "99". A "T", 0x54, becomes "0e".
    for (unsigned char c : password) {
        std::snprintf(hex, sizeof hex, "%02x", c ^ 0x5A);
        out += hex;
    }
    return out;
}

// For a user with nothing to do while the program runs: the output is read to its end before the
// wait for the child.
std::vector<std::string> run_prompt(const std::vector<std::string>& options, const std::vector<std::string>& environment)
{
    std::vector<std::string> lines;
    auto child = platform::child_process::start(WQ_TEST_PROMPT, options, environment);
    if (!child) return {"cannot start the prompt program"};
    std::string line;
    while (child->read_line(line)) lines.push_back(line);
    child->wait();
    return lines;
}

namespace {

// How many attempts the program reported so far.
int attempts(const std::vector<std::string>& lines)
{
    int n = 0;
    // rfind from position 0 matches only at the start of the line, so "accepted" and "desktop
    // entered" add nothing.
    for (const auto& l : lines) n += l.rfind("attempt ", 0) == 0;
    return n;
}

class scripted_user : public prompt_user {
 public:
    const char* name() const override { return "scripted"; }
    std::vector<std::string> run(const std::vector<std::string>& options, const std::vector<user_step>& steps) override
    {
        std::string script;
        // Only input goes into the script; waits add nothing. A wait, typing "nope" and enter give
        // "type nope", then "key enter", each ended by a newline.
        for (const auto& s : steps) {
            if (s.kind == user_step::type) script += "type " + s.text + "\n";
            if (s.kind == user_step::key) script += "key " + s.text + "\n";
            if (s.kind == user_step::close) script += "close\n";
        }
        return run_prompt(options, {"WQ_UI_BACKEND=scripted", "WQ_UI_SCRIPT=" + script});
    }
};

// The captions the X11 user waits for.
constexpr const char* dialog_caption = "Key Store Password";
constexpr const char* message_box_caption = "Wequin Ylvane - ERROR";

// Works the program's windows through xdotool on the given server, which is held by reference and
// must outlive this user.
class x11_user : public prompt_user {
 public:
    explicit x11_user(const x_server& server) : server_(server) {}
    const char* name() const override { return "x11"; }
    std::vector<std::string> run(const std::vector<std::string>& options, const std::vector<user_step>& steps) override
    {
        std::vector<std::string> lines;
        auto child = platform::child_process::start(
            WQ_TEST_PROMPT, options, {"DISPLAY=" + server_.display(), "WQ_UI_BACKEND=x11"});
        if (!child) return {"cannot start the prompt program"};
        child->close_input();
        // Dialogs waited for so far. At 0 the first wait reads no output; at 1 the second one
        // first reads lines until one attempt is reported or the output ends.
        int dialogs = 0;
        std::string line;
        for (const auto& s : steps) {
            if (s.kind == user_step::wait_dialog || s.kind == user_step::wait_message_box) {
                // A dialog after the first comes once the program reported
                // the attempt before it, so the old window is gone.
                while (attempts(lines) < dialogs && child->read_line(line)) lines.push_back(line);
                ++dialogs;
                const char* caption = s.kind == user_step::wait_dialog ? dialog_caption : message_box_caption;
                // With --sync xdotool blocks until a visible window matches. The name is a pattern
                // that may match part of a title, so the short caption finds "Wequin Ylvane - Key
                // Store Password".
                if (server_.xdotool({"search", "--sync", "--onlyvisible", "--name", caption}) != 0) {
                    lines.push_back(std::string("no window named ") + caption);
                    break;
                }
            } else if (s.kind == user_step::type) {
                // The "--" ends xdotool's options, so a text that begins with a dash is still
                // typed.
                server_.xdotool({"type", "--delay", "15", "--", s.text});
            } else if (s.kind == user_step::close) {
                ::setenv("DISPLAY", server_.display().c_str(), 1);
                // The request comes from this process, not from the child, whose DISPLAY was set
                // only in its own environment.
                if (!platform::x11_request_close("Wequin Ylvane - Key Store Password")) lines.push_back("nothing to close");
            } else {
                server_.xdotool({"key", key_name(s.text)});
            }
        }
        while (child->read_line(line)) lines.push_back(line);
        child->wait();
        return lines;
    }

 private:
    // xdotool takes X keysym names, so "enter" becomes "Return"; a name not listed here is passed
    // on unchanged.
    static std::string key_name(const std::string& key)
    {
        if (key == "enter") return "Return";
        if (key == "escape") return "Escape";
        if (key == "tab") return "Tab";
        if (key == "backspace") return "BackSpace";
        return key;
    }
    const x_server& server_;
};

// Sits at the master end of a pseudo-terminal whose peer becomes the program's controlling
// terminal: what the program shows is read from the master, and keys are written to it as bytes.
class terminal_user : public prompt_user {
 public:
    terminal_user(std::string* screen, bool* echo_after) : screen_(screen), echo_after_(echo_after) {}
    const char* name() const override { return "terminal"; }
    std::vector<std::string> run(const std::vector<std::string>& options, const std::vector<user_step>& steps) override
    {
        std::vector<std::string> lines;
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {"no pseudo-terminal"};
        // The peer end by descriptor, not by name: a container's /dev/pts may
        // not be the instance the master came from.
        int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
        if (slave < 0) {
            ::close(master);
            return {"no pseudo-terminal peer"};
        }
        std::vector<std::string> with_terminal = options;
        // The peer was opened without O_CLOEXEC, so the child inherits it under the same number,
        // which this option tells it.
        with_terminal.push_back("--terminal-fd");
        with_terminal.push_back(std::to_string(slave));
        auto child = platform::child_process::start(WQ_TEST_PROMPT, with_terminal, {"WQ_UI_BACKEND=terminal"});
        ::close(slave);
        if (!child) {
            ::close(master);
            return {"cannot start the prompt program"};
        }
        child->close_input();
        // One user runs many rows in turn; text left from an earlier run would satisfy the waits
        // of this one.
        output_.clear();
        consumed_ = 0;
        int dialogs = 0;
        std::string line;
        for (const auto& s : steps) {
            if (s.kind == user_step::wait_dialog || s.kind == user_step::wait_message_box) {
                while (attempts(lines) < dialogs && child->read_line(line)) lines.push_back(line);
                ++dialogs;
                bool dialog = s.kind == user_step::wait_dialog;
                // The caption comes first, then the text after it that asks for input. Keys are
                // sent only once both have shown.
                if (!wait_for(master, dialog ? "Key Store Password ==" : "Wequin Ylvane - ERROR ==") ||
                    !wait_for(master, dialog ? "Password: " : "(Enter:")) {
                    lines.push_back("no prompt on the terminal");
                    break;
                }
            } else if (s.kind == user_step::type) {
                send(master, s.text);
            } else if (s.kind == user_step::close) {
                // The byte of Ctrl+D, which stands in for closing the window.
                send(master, "\x04");
            } else if (s.kind == user_step::signal) {
                ::kill(static_cast<pid_t>(child->pid()), std::stoi(s.text));
            } else {
                // These are the bytes a keyboard sends. Ctrl-c goes in as 0x03 through the
                // terminal, unlike a signal step, which uses kill. A name not listed, such as
                // backspace, sends 0x7f.
                send(master, s.text == "enter"    ? "\r"
                             : s.text == "escape" ? "\x1b"
                             : s.text == "tab"    ? "\t"
                             : s.text == "ctrl-c" ? "\x03"
                                                  : "\x7f");
            }
        }
        while (child->read_line(line)) lines.push_back(line);
        child->wait();
        // Checked after the child has ended, when it can no longer change the modes. ECHO, ICANON
        // and ISIG must all be on, so a terminal that echoes but is still without line input
        // counts as not restored.
        if (echo_after_) {
            // The master end reads the modes the program left on its terminal.
            termios modes{};
            *echo_after_ = ::tcgetattr(master, &modes) == 0 && (modes.c_lflag & ECHO) && (modes.c_lflag & ICANON) &&
                           (modes.c_lflag & ISIG);
        }
        // Collects what was written after the last wait, so that the screen handed out also holds
        // anything echoed after "Password: ".
        drain(master);
        ::close(master);
        if (screen_) *screen_ = output_;
        return lines;
    }

 private:
    // The negation uses up the result; GCC warns about an ignored write even behind a plain cast
    // to void.
    static void send(int fd, const std::string& bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }

    // Reads the terminal until the text appears after what earlier waits
    // took; false when it does not come within the time allowed.
    bool wait_for(int master, const std::string& text)
    {
        for (;;) {
            // The search starts after the last match, so the caption of the first dialog cannot
            // pass for that of the second. Text split over two reads is still found, since output_
            // keeps all of it.
            size_t at = output_.find(text, consumed_);
            if (at != std::string::npos) {
                consumed_ = at + text.size();
                return true;
            }
            pollfd p{master, POLLIN, 0};
            // The 30 seconds bound each silence, not the whole wait: any output starts them anew.
            if (::poll(&p, 1, 30000) <= 0) return false;
            char buffer[512];
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (std::getenv("WQ_TEST_TTY_DEBUG")) std::fprintf(stderr, "read %zd: %.*s\n", n, static_cast<int>(n > 0 ? n : 0), buffer);
            if (n <= 0) return false;
            output_.append(buffer, static_cast<size_t>(n));
        }
    }

    void drain(int master)
    {
        pollfd p{master, POLLIN, 0};
        char buffer[512];
        // A timeout of 0 takes only what is already there and never blocks.
        while (::poll(&p, 1, 0) > 0) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            output_.append(buffer, static_cast<size_t>(n));
        }
    }


    std::string* screen_;
    bool* echo_after_;
    std::string output_;
    // Offset in output_ just past the text the last successful wait found.
    size_t consumed_ = 0;
};

}  // namespace

// Either pointer may be null, and that result is then not given. Both are written near the end of
// run, so what they point to must live until it returns.
std::unique_ptr<prompt_user> make_terminal_user(std::string* screen, bool* echo_after)
{
    return std::make_unique<terminal_user>(screen, echo_after);
}

std::unique_ptr<prompt_user> make_x11_user(const x_server& server) { return std::make_unique<x11_user>(server); }

std::unique_ptr<prompt_user> make_scripted_user() { return std::make_unique<scripted_user>(); }

}  // namespace wq::test
