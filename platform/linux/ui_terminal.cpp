// The terminal backend: a dialog as a text prompt on the controlling
// terminal (/dev/tty), or on the terminal a daemon's client named
// (set_ui_terminal), with echo off while a dialog is open. The caption,
// the labels and the buttons come from the same template and strings; keys
// go through the same input calls as on X11 (Enter presses the default
// button only while it is enabled, so an empty line is not OK; Escape,
// Ctrl+C and Ctrl+D cancel; Tab moves on). Nothing typed is echoed or kept
// outside the edit control.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <map>
#include <mutex>
#include <set>

#include "platform/error.h"
#include "platform/linux/ui_internal.h"
#include "platform/text.h"

namespace wq::platform {

namespace ui_detail {

namespace {

// How long the rest of an escape sequence may take to follow its ESC.
constexpr int escape_sequence_ms = 50;

// A signal that ends the process while echo is off must not leave the
// terminal so: its handler puts the modes back and lets the signal take
// its previous course; when the process lives on after that, echo goes off
// again. Only plain data here, for the handler.
constexpr int restoring_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM};
constexpr size_t restoring_count = sizeof restoring_signals / sizeof restoring_signals[0];

struct signal_guard {
    int fd = -1;
    termios original{};
    termios raw{};
    volatile sig_atomic_t active = 0;
    bool installed[restoring_count] = {};
    struct sigaction previous[restoring_count] = {};
};
signal_guard guard_state;

void restore_on_signal(int signal_number)
{
    int saved_errno = errno;
    signal_guard& g = guard_state;
    ::tcsetattr(g.fd, TCSANOW, &g.original);
    size_t i = 0;
    while (i < restoring_count && restoring_signals[i] != signal_number) ++i;
    if (i < restoring_count) {
        struct sigaction ours {};
        ::sigaction(signal_number, &g.previous[i], &ours);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal_number);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal_number);
        // The previous action let the process live on.
        ::sigaction(signal_number, &ours, nullptr);
    }
    if (g.active) ::tcsetattr(g.fd, TCSANOW, &g.raw);
    errno = saved_errno;
}

void guard_signals(int fd, const termios& original, const termios& raw)
{
    signal_guard& g = guard_state;
    g.fd = fd;
    g.original = original;
    g.raw = raw;
    g.active = 1;
    for (size_t i = 0; i < restoring_count; ++i) {
        struct sigaction now {};
        g.installed[i] = false;
        // A signal the process ignores ends nothing.
        if (::sigaction(restoring_signals[i], nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        struct sigaction ours {};
        ours.sa_handler = restore_on_signal;
        sigemptyset(&ours.sa_mask);
        ours.sa_flags = SA_RESTART;
        g.installed[i] = ::sigaction(restoring_signals[i], &ours, &g.previous[i]) == 0;
    }
}

void unguard_signals()
{
    signal_guard& g = guard_state;
    g.active = 0;
    for (size_t i = 0; i < restoring_count; ++i)
        if (g.installed[i]) ::sigaction(restoring_signals[i], &g.previous[i], nullptr);
    for (bool& b : g.installed) b = false;
}

struct shown_state {
    HWND focus = nullptr;
    bool shown = false;
};

class terminal_backend : public character_cell_backend {
 public:
    explicit terminal_backend(int fd) : fd_(fd) {}
    ~terminal_backend() override
    {
        restore();
        ::close(fd_);
    }

    std::string name() const override { return "terminal"; }

    void update(const dialog_view& view) override
    {
        shown_state& s = states_[view.handle];
        if (!view.visible) {
            if (s.shown) write_text("\r\n");
            s.shown = false;
            return;
        }
        raw();
        const control_view* focus = nullptr;
        for (const auto& c : view.controls)
            if (c.focused) focus = &c;
        if (!s.shown) {
            s.shown = true;
            s.focus = focus ? focus->handle : nullptr;
            write_text("\r\n== " + to_utf8(view.caption) + " ==\r\n");
            for (size_t i = 0; i < view.controls.size(); ++i) {
                const control_view& c = view.controls[i];
                if (c.what != kind::static_control || !c.visible || c.text.empty()) continue;
                // A label just before an edit becomes that edit's prompt.
                if (i + 1 < view.controls.size() && view.controls[i + 1].what == kind::edit) continue;
                for (const auto& line : wrap_text(c.text, 72 * 6, [](std::u16string_view t) {
                         return static_cast<int>(t.size()) * 6;
                     }))
                    write_text(to_utf8((c.style & SS_NOPREFIX) ? line : strip_mnemonic(line)) + "\r\n");
            }
            std::string buttons;
            for (const auto& c : view.controls)
                if (c.what == kind::button && c.visible) buttons += "[" + to_utf8(strip_mnemonic(c.text)) + "] ";
            if (!buttons.empty()) write_text(buttons + "\r\n");
            write_text(std::string(view.message_box ? "(Enter: the marked button, Tab: next, Esc: close)"
                                                    : "(Enter: OK, Esc: Cancel, Tab: next field)") +
                       "\r\n");
            prompt(view, focus);
            return;
        }
        HWND now = focus ? focus->handle : nullptr;
        if (now != s.focus || repeat_prompt_) {
            s.focus = now;
            write_text("\r\n");
            prompt(view, focus);
        }
        repeat_prompt_ = false;
    }

    void removed(HWND dialog) override
    {
        auto it = states_.find(dialog);
        if (it != states_.end() && it->second.shown) write_text("\r\n");
        states_.erase(dialog);
        closed_.erase(dialog);
        if (states_.empty()) restore();
    }

    void wait_input(HWND modal, int wake_fd) override
    {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) return;
        if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return;
        unsigned char byte = 0;
        ssize_t n = ::read(fd_, &byte, 1);
        if (n <= 0) {
            // The terminal went away: close the window, then end it.
            if (closed_.insert(modal).second) input_close(modal);
            else force_end(modal, IDCANCEL);
            return;
        }
        key_byte(modal, byte);
        byte = 0;
    }

 private:
    void prompt(const dialog_view& view, const control_view* focus)
    {
        if (!focus) return;
        if (focus->what == kind::edit) {
            std::u16string label;
            for (size_t i = 0; i < view.controls.size(); ++i)
                if (view.controls[i].handle == focus->handle && i > 0 && view.controls[i - 1].what == kind::static_control)
                    label = strip_mnemonic(view.controls[i - 1].text);
            while (!label.empty() && (label.back() == u':' || label.back() == u' ')) label.pop_back();
            if (label.empty()) label = u"Text";
            write_text(to_utf8(label) + ": ");
        } else if (focus->what == kind::button) {
            write_text("> " + to_utf8(strip_mnemonic(focus->text)) + " ");
        }
    }

    void key_byte(HWND modal, unsigned char byte)
    {
        switch (byte) {
            case '\r':
            case '\n':
            {
                input_key(modal, VK_RETURN, false);
                // An Enter that ended nothing (OK not available) shows the prompt again.
                dialog_view v = view_of(modal);
                if (v.visible && !v.ended) {
                    repeat_prompt_ = true;
                    update(v);
                }
                return;
            }
            case 0x1B: escape(modal); return;
            case 0x03:
            case 0x04: input_key(modal, VK_ESCAPE, false); return;
            case '\t': input_key(modal, VK_TAB, false); return;
            case 0x7F:
            case 0x08: input_key(modal, VK_BACK, false); return;
            default: break;
        }
        if (byte < 0x20) return;
        if (byte < 0x80) {
            input_char(modal, static_cast<char16_t>(byte));
            return;
        }
        // A UTF-8 sequence: its lead byte says how many follow.
        int more = (byte & 0xE0) == 0xC0 ? 1 : (byte & 0xF0) == 0xE0 ? 2 : (byte & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0) return;
        uint32_t code = byte & (0x3F >> more);
        for (int i = 0; i < more; ++i) {
            unsigned char next = 0;
            if (::read(fd_, &next, 1) != 1 || (next & 0xC0) != 0x80) return;
            code = (code << 6) | (next & 0x3F);
        }
        input_code_point(modal, code);
        code = 0;
    }

    // ESC alone is Escape; ESC [ ... is a cursor key.
    void escape(HWND modal)
    {
        pollfd p{fd_, POLLIN, 0};
        unsigned char c = 0;
        if (::poll(&p, 1, escape_sequence_ms) <= 0 || ::read(fd_, &c, 1) != 1 || (c != '[' && c != 'O')) {
            input_key(modal, VK_ESCAPE, false);
            return;
        }
        std::string sequence;
        while (::poll(&p, 1, escape_sequence_ms) > 0 && ::read(fd_, &c, 1) == 1) {
            sequence.push_back(static_cast<char>(c));
            if (c >= 0x40 && c <= 0x7E) break;
        }
        if (sequence == "C") input_key(modal, VK_RIGHT, false);
        else if (sequence == "D") input_key(modal, VK_LEFT, false);
        else if (sequence == "H" || sequence == "1~") input_key(modal, VK_HOME, false);
        else if (sequence == "F" || sequence == "4~") input_key(modal, VK_END, false);
        else if (sequence == "3~") input_key(modal, VK_DELETE, false);
        else if (sequence == "Z") input_key(modal, VK_TAB, true);
    }

    void raw()
    {
        if (saved_) return;
        if (::tcgetattr(fd_, &original_) != 0) return;
        termios t = original_;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        guard_signals(fd_, original_, t);
        if (::tcsetattr(fd_, TCSAFLUSH, &t) == 0) saved_ = true;
        else unguard_signals();
    }

    void restore()
    {
        if (!saved_) return;
        guard_state.active = 0;
        ::tcsetattr(fd_, TCSAFLUSH, &original_);
        unguard_signals();
        saved_ = false;
    }

    void write_text(const std::string& s)
    {
        size_t at = 0;
        while (at < s.size()) {
            ssize_t n = ::write(fd_, s.data() + at, s.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

    int fd_;
    termios original_{};
    bool saved_ = false;
    bool repeat_prompt_ = false;
    std::map<HWND, shown_state> states_;
    std::set<HWND> closed_;
};

// The terminal set_ui_terminal gave, held open until it is cleared.
struct given_terminal {
    std::mutex lock;
    int fd = -1;          // guarded by lock
    uint64_t number = 0;  // guarded by lock: counts the settings and clearings
};

given_terminal& given()
{
    static given_terminal* instance = new given_terminal;  // outlives static destructors
    return *instance;
}

// Puts fd (or none) in place of the given terminal.
void replace_given(int fd)
{
    given_terminal& g = given();
    int old = -1;
    {
        std::lock_guard<std::mutex> guard(g.lock);
        if (g.fd < 0 && fd < 0) return;
        old = g.fd;
        g.fd = fd;
        ++g.number;
    }
    if (old >= 0) ::close(old);
    forget_idle_backend();
}

bool all_digits(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool all_letters_or_digits(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// A terminal's path as its folder below /dev ("" or "pts") and its name:
// /dev/pts/<number> or /dev/tty<letters and digits>; false for any other.
bool terminal_path_parts(std::string_view path, std::string& folder, std::string& name)
{
    constexpr std::string_view pts = "/dev/pts/", tty = "/dev/tty";
    if (path.substr(0, pts.size()) == pts && all_digits(path.substr(pts.size()))) {
        folder = "pts";
        name = path.substr(pts.size());
        return true;
    }
    if (path.substr(0, tty.size()) == tty && all_letters_or_digits(path.substr(tty.size()))) {
        folder.clear();
        name = path.substr(5);
        return true;
    }
    return false;
}

// Whether st is a character device of that user.
bool device_of(const struct stat& st, uint32_t owner_uid)
{
    return S_ISCHR(st.st_mode) && st.st_uid == owner_uid;
}

// Opens the terminal step by step, refusing a link at each step, and only
// once it is seen to be that user's character device (opening another
// user's device could already change it); -1 with the last error set.
int open_terminal(const std::string& folder, const std::string& name, uint32_t owner_uid)
{
    auto refuse = [](int fd, DWORD error) {
        if (fd >= 0) ::close(fd);
        set_last_error(error);
        return -1;
    };
    int dir = ::open("/dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return refuse(-1, error_from_errno(errno));
    if (!folder.empty()) {
        int inner = ::openat(dir, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(dir);
        if (inner < 0) return refuse(-1, err == ELOOP || err == ENOTDIR ? ERROR_ACCESS_DENIED : error_from_errno(err));
        dir = inner;
    }
    struct stat before {};
    if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(dir, error_from_errno(errno));
    if (!device_of(before, owner_uid)) return refuse(dir, ERROR_ACCESS_DENIED);
    // Not blocking in the open (a serial line waiting for its carrier).
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (fd < 0) return refuse(-1, err == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno(err));
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !device_of(after, owner_uid) || after.st_rdev != before.st_rdev || !::isatty(fd))
        return refuse(fd, ERROR_ACCESS_DENIED);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(fd, error_from_errno(errno));
    return fd;
}

}  // namespace

std::string given_terminal_key()
{
    given_terminal& g = given();
    std::lock_guard<std::mutex> guard(g.lock);
    return g.fd < 0 ? std::string() : "t" + std::to_string(g.number);
}

std::unique_ptr<backend> make_terminal_backend()
{
    int fd = -1;
    {
        given_terminal& g = given();
        std::lock_guard<std::mutex> guard(g.lock);
        // A daemon's client named its terminal: that one, never the daemon's own.
        if (g.fd >= 0) {
            fd = ::fcntl(g.fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return nullptr;
        }
    }
    if (fd < 0) fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<terminal_backend>(fd);
}

}  // namespace ui_detail

bool set_ui_terminal(std::string_view host_path, uint32_t owner_uid)
{
    std::string folder, name;
    int fd = -1;
    if (!ui_detail::terminal_path_parts(host_path, folder, name))
        set_last_error(ERROR_ACCESS_DENIED);
    else
        fd = ui_detail::open_terminal(folder, name, owner_uid);
    const DWORD error = get_last_error();
    // A refused terminal leaves none set: the earlier one is not the caller's.
    ui_detail::replace_given(fd);
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    set_last_error(ERROR_SUCCESS);
    return true;
}

void clear_ui_terminal() { ui_detail::replace_given(-1); }

std::string own_terminal_name()
{
    if (!::isatty(0)) return {};
    char name[PATH_MAX];
    if (::ttyname_r(0, name, sizeof name) != 0) return {};
    return name;
}

}  // namespace wq::platform
