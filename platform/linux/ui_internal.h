// Private to platform/linux/ui_*: the dialog manager's windows, the views of
// them that backends draw, the backend interface, and the input calls through
// which a backend (X11 events, terminal keys, the scripted user) drives a
// dialog. Only ui_*.cpp include this.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi.h"
#include "platform/resources.h"
#include "platform/ui.h"

namespace wq::platform::ui_detail {

enum class kind { desktop, dialog, static_control, edit, button, other };

// A copy of one control as a backend draws it. An ES_PASSWORD edit's text is
// never copied: only its length is.
struct control_view {
    HWND handle = nullptr;
    kind what = kind::other;
    int id = 0;
    DWORD style = 0;
    RECT rect{};  // in the dialog's client coordinates
    std::u16string text;
    size_t text_length = 0;
    size_t caret = 0;
    bool password = false;
    bool enabled = true;
    bool visible = true;
    bool focused = false;
    bool is_default = false;
    std::shared_ptr<const gdi_bitmap> bitmap;  // a copy of a static control's image
    std::shared_ptr<const gdi_icon> icon;
};

struct dialog_view {
    HWND handle = nullptr;
    std::u16string caption;
    RECT rect{};        // screen coordinates, the whole window
    int client_top = 0; // rows of a caption the backend draws itself
    bool visible = false;
    bool ended = false;  // EndDialog was called; the window goes soon
    bool topmost = false;
    bool message_box = false;
    bool foreground = false;
    bool on_private_desktop = false;
    std::vector<control_view> controls;
};

// One backend: how windows appear and where input comes from. Every call
// comes from the thread that runs the dialog, without the manager's lock.
class backend {
 public:
    virtual ~backend() = default;
    virtual std::string name() const = 0;

    // The dialog font's base units (pixels per 4 horizontal and 8 vertical
    // dialog units), the width of a text and the height of a line in it.
    virtual void base_units(int& x, int& y) = 0;
    virtual int text_width(std::u16string_view text) = 0;
    virtual int line_height() = 0;
    // Rows above the client area that the backend draws itself (a caption
    // when nothing else decorates the window).
    virtual int caption_height(bool has_caption, bool on_private_desktop) = 0;
    virtual void screen_size(int& width, int& height) = 0;

    // The dialog appeared, changed or moved (a fresh view), or went away.
    virtual void update(const dialog_view& view) = 0;
    virtual void removed(HWND dialog) = 0;
    // A modal dialog or message box ended with this result.
    virtual void ended(HWND dialog, INT_PTR result) { (void)dialog, (void)result; }

    // Waits until input for the modal dialog arrives or wake_fd becomes
    // readable, and feeds what arrived through the input calls below.
    virtual void wait_input(HWND modal, int wake_fd) = 0;

    // Desktops: made, shown or hidden (false when it cannot be shown), gone.
    virtual bool create_desktop(HDESK desktop, const std::u16string& name)
    {
        (void)desktop, (void)name;
        return true;
    }
    virtual bool show_desktop(HDESK desktop, bool show)
    {
        (void)desktop, (void)show;
        return true;
    }
    virtual void destroy_desktop(HDESK desktop) { (void)desktop; }
    virtual void wallpaper_changed() {}

    // Whether the backend lost what it shows on for good (the X server went
    // away); another is chosen once nothing is shown on this one.
    virtual bool lost() const { return false; }
};

// The metrics of a backend without pixels (a terminal, the scripted user):
// a fixed cell per character, the system's base units of the dialog font
// and a screen of 1024 x 768.
class character_cell_backend : public backend {
 public:
    void base_units(int& x, int& y) override
    {
        x = 6;
        y = 13;
    }
    int text_width(std::u16string_view text) override { return static_cast<int>(text.size()) * 6; }
    int line_height() override { return 13; }
    int caption_height(bool, bool) override { return 0; }
    void screen_size(int& width, int& height) override
    {
        width = 1024;
        height = 768;
    }
};

// The backends (ui_scripted.cpp, ui_x11.cpp, ui_terminal.cpp). Each answers
// null when it cannot run here.
std::unique_ptr<backend> make_scripted_backend();
std::unique_ptr<backend> make_x11_backend();
std::unique_ptr<backend> make_terminal_backend();
// The backend in use (null, with ERROR_NOT_SUPPORTED, when none can run).
backend* current_backend();
// Lets the backend go when nothing is shown and it was chosen for another
// selection than the one now (a terminal of the prompts that was cleared).
void forget_idle_backend();
// A text that changes with every set_ui_terminal and clear_ui_terminal
// ("" while no terminal is given), for the backend choice (ui_terminal.cpp).
std::string given_terminal_key();
// A bitmap file (BITMAPFILEHEADER and a DIB) at a logical path; null when
// it cannot be read.
std::shared_ptr<const gdi_bitmap> load_bitmap_file(const char16_t* path);

// Whether a script is given (set_ui_script, WQ_UI_SCRIPT, WQ_UI_SCRIPT_FILE).
bool script_given();

// The view of a dialog now (visible false and no controls when it is gone).
dialog_view view_of(HWND dialog);
// The wallpaper set by SystemParametersInfoW (null for none).
std::shared_ptr<const gdi_bitmap> current_wallpaper();
// The desktop of that handle's name ("" when it is not a live desktop).
std::u16string desktop_name(HDESK desktop);

// Input, as the user gives it to a dialog.
void input_key(HWND dialog, WPARAM virtual_key, bool shift);
void input_char(HWND dialog, char16_t c);
// A character beyond UTF-16's first plane goes in as its surrogate pair.
void input_code_point(HWND dialog, uint32_t code);
// A click at a point of the dialog's client area.
void input_click(HWND dialog, int x, int y);
// The window manager's close button.
void input_close(HWND dialog);
// The control of that id, for a scripted click at its centre.
bool control_rect(HWND dialog, int id, RECT& rect);
// Ends a dialog that ignored every request to close (the scripted user's last resort).
void force_end(HWND dialog, INT_PTR result);

// Word-wrapped lines of a text within width pixels ("\n" breaks too).
std::vector<std::u16string> wrap_text(std::u16string_view text, int width,
                                      const std::function<int(std::u16string_view)>& measure);
// A label without its "&" mnemonic marks ("&&" stays one "&").
std::u16string strip_mnemonic(std::u16string_view text);

}  // namespace wq::platform::ui_detail
