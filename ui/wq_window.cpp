// WQ_window and WQ_static.
#include "ui/wq_window.h"

#include <cstdio>

#include "foundation/trace.h"

using namespace wq::platform;

// Wraps a window handle it does not own: attach() stores it, and the other methods act on it
// through window messages and Win32 calls. get_text() and get_window_rect() keep what they read in
// memory owned by the wrapper, so a returned pointer lasts only until the same getter replaces it
// or the wrapper is destroyed. Text sits in locked memory, which release_text() gives back before
// new text is stored. bring_to_front() works in two stages, the second only when the first did not
// succeed.
WQ_window::WQ_window() = default;

WQ_window::~WQ_window()
{
    release_text();
    delete rect_;
}

void WQ_window::release_text()
{
    if (text_) locked_release(text_, text_capacity_ * sizeof(char16_t));
    text_ = nullptr;
    text_capacity_ = 0;
    text_length_ = 0;
}

void WQ_window::attach(HWND window) { window_ = window; }

void WQ_window::set_text(int number)
{
    char16_t buffer[64];
    char narrow[64];
    int n = std::snprintf(narrow, sizeof narrow, "%d", number);
    // i <= n copies the terminating NUL too: -12 gives n = 3 and four characters copied.
    for (int i = 0; i <= n && i < 64; ++i) buffer[i] = static_cast<char16_t>(narrow[i]);
    set_text(buffer);
}

void WQ_window::set_text(const char16_t* text)
{
    if (window_) SendMessageW(window_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

const char16_t* WQ_window::get_text()
{
    if (!window_) return nullptr;
    auto length = static_cast<size_t>(SendMessageW(window_, WM_GETTEXTLENGTH, 0, 0));
    // Null stands for an empty window as well as a missing one; text_length_ then still describes
    // the older text, so callers must test the pointer first.
    if (length == 0) return nullptr;
    auto* buffer = static_cast<char16_t*>(locked_allocate((length + 1) * sizeof(char16_t)));
    buffer[0] = 0;
    auto got = static_cast<size_t>(
        SendMessageW(window_, WM_GETTEXT, static_cast<WPARAM>(length + 1), reinterpret_cast<LPARAM>(buffer)));
    release_text();
    text_ = buffer;
    text_capacity_ = length + 1;
    // The text can change between the two messages, so the smaller count wins: announced 6 but
    // copied 4 gives length 4.
    text_length_ = got < length ? got : length;
    text_[text_length_] = 0;
    return text_;
}

void WQ_window::show(bool visible)
{
    if (window_) ShowWindow(window_, visible ? SW_SHOW : SW_HIDE);
}

void WQ_window::enable(bool enabled)
{
    if (window_) EnableWindow(window_, enabled ? 1 : 0);
}

const RECT* WQ_window::get_window_rect()
{
    auto* fresh = new RECT{};
    if (window_) GetWindowRect(window_, fresh);
    delete rect_;
    rect_ = fresh;
    return rect_;
}

void WQ_window::screen_to_client(RECT& rect) const
{
    if (!window_) return;
    POINT a{rect.left, rect.top}, b{rect.right, rect.bottom};
    ScreenToClient(window_, &a);
    ScreenToClient(window_, &b);
    rect = RECT{a.x, a.y, b.x, b.y};
}

HWND WQ_window::bring_to_front()
{
    HWND front = GetForegroundWindow();
    DWORD front_thread = GetWindowThreadProcessId(front, nullptr);
    DWORD my_thread = GetWindowThreadProcessId(window_, nullptr);
    if (front != window_) {
        bool in_front = false;
        // Sharing input state with the foreground thread lets SetForegroundWindow succeed where
        // Windows would otherwise refuse it; line order matters, as the threads must be detached
        // again afterwards.
        if (AttachThreadInput(my_thread, front_thread, 1)) {
            char16_t name[1024] = {};
            GetClassNameW(front, name, 1024);
            std::u16string_view class_name(name);
            // The length test comes first because the loop indexes expected, which has 18
            // characters; the comparison ignores ASCII case.
            bool console = class_name.size() == 18;
            const char16_t* expected = u"ConsoleWindowClass";
            for (size_t i = 0; console && i < class_name.size(); ++i) {
                char16_t a = class_name[i], b = expected[i];
                if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
                if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
                console = a == b;
            }
            if (console) SendMessageW(front, WM_SYSCOMMAND, SC_HOTKEY, reinterpret_cast<LPARAM>(window_));
            SetForegroundWindow(window_);
            SetActiveWindow(window_);
            BringWindowToTop(window_);
            AttachThreadInput(my_thread, front_thread, 0);
            in_front = GetForegroundWindow() == window_;
        }
        if (!in_front) {
            // The lock timeout is a setting shared beyond this process, so it is saved, set to 0
            // for the attempt and then put back.
            DWORD timeout = 0;
            SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
            SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, SPIF_SENDCHANGE);
            BringWindowToTop(window_);
            SetForegroundWindow(window_);
            SetFocus(window_);
            SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(timeout)),
                                  SPIF_SENDCHANGE);
        }
    }
    PostMessageW(front, WM_ACTIVATE, 0, 0);
    PostMessageW(front, WM_ACTIVATEAPP, 0, static_cast<LPARAM>(my_thread));
    return front;
}

HBITMAP WQ_static::set_bitmap(HBITMAP bitmap)
{
    if (!window_) return nullptr;
    return reinterpret_cast<HBITMAP>(SendMessageW(window_, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
}

HICON WQ_static::set_icon(HICON icon)
{
    if (!window_) return nullptr;
    return reinterpret_cast<HICON>(SendMessageW(window_, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon)));
}
