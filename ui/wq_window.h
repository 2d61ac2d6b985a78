// The window framework's wrappers: WQ_window holds one window handle with the
// text and rectangle it last read, WQ_static adds the images of static
// controls. A wrapper without a window does nothing and reads nothing.
#pragma once

#include "foundation/wq_string.h"
#include "platform/ui.h"

class WQ_window : public WQ_types {
 public:
    WQ_window();
    WQ_window(const WQ_window&) = delete;
    WQ_window& operator=(const WQ_window&) = delete;

    // Wipes and frees the text it holds.
    virtual ~WQ_window();
    virtual void attach(wq::platform::HWND window);
    // The number formatted with "%d".
    virtual void set_text(int number);
    // WM_SETTEXT.
    virtual void set_text(const char16_t* text);
    // WM_GETTEXTLENGTH then WM_GETTEXT into a new buffer of length + 1
    // characters in locked memory, which replaces (and wipes) the previous
    // one; null when the length is 0, and the previous buffer stays then.
    virtual const char16_t* get_text();
    virtual void show(bool visible);

    void enable(bool enabled);
    // GetWindowRect into a new rectangle that replaces the previous one.
    const wq::platform::RECT* get_window_rect();
    // Both corners of the rectangle from screen to this window's client coordinates.
    void screen_to_client(wq::platform::RECT& rect) const;
    // Brings this window to the foreground and answers the window that was
    // there before.
    wq::platform::HWND bring_to_front();

    wq::platform::HWND get_window() const { return window_; }
    // The length in characters of the text last read.
    size_t text_length() const { return text_length_; }

 protected:
    wq::platform::HWND window_ = nullptr;

 private:
    void release_text();

    char16_t* text_ = nullptr;  // locked, text_capacity_ characters
    size_t text_capacity_ = 0;
    size_t text_length_ = 0;
    wq::platform::RECT* rect_ = nullptr;
};

class WQ_static : public WQ_window {
 public:
    // STM_SETIMAGE with IMAGE_BITMAP or IMAGE_ICON; the previous image.
    wq::platform::HBITMAP set_bitmap(wq::platform::HBITMAP bitmap);
    wq::platform::HICON set_icon(wq::platform::HICON icon);
};
