// YL_desktop: a desktop of the password prompt's own ("WequinSLP"), so other
// programs of the session can neither see nor drive the dialog. It composes
// and sets a wallpaper with the logo, starts the on-screen keyboard on
// tablets, switches the screen and the calling thread to the desktop and back.
// Order of use: construct; enter; show the dialog; leave if enter succeeded;
// destroy. Everything runs on the prompting thread.
#pragma once

#include "foundation/wq_path.h"
#include "foundation/wq_string.h"
#include "platform/ui.h"

class YL_desktop : public WQ_types {
 public:
    static constexpr const char16_t* desktop_name = u"WequinSLP";
    static constexpr DWORD desktop_access = 0x0102;
    static constexpr const char16_t* wallpaper_folder = u"Harlune\\TULO";
    static constexpr const char16_t* wallpaper_name = u"LoginWallpaper%dx%d.bmp";
    static constexpr UINT logo_bitmap_id = 20002;
    static constexpr const char16_t* keyboard_program = u"Microsoft Shared\\Ink\\KeyboardSurrogate.exe";
    static constexpr int leave_tries = 3;
    static constexpr DWORD leave_pause_ms = 100;

    YL_desktop();
    virtual ~YL_desktop();
    YL_desktop(const YL_desktop&) = delete;
    YL_desktop& operator=(const YL_desktop&) = delete;

    bool enter();
    bool leave();

    // Writes the bitmap as an uncompressed 32-bit bottom-up bitmap file.
    static void save_bmp_file(const WQ_path& path, wq::platform::HBITMAP bitmap);

    bool is_entered() const { return entered_; }
    wq::platform::HDESK get_desktop() const { return desktop_; }
    // The wallpaper file formed for this screen ("" without a desktop).
    const WQ_path& get_wallpaper_path() const { return wallpaper_path_; }
    bool has_keyboard_process() const { return keyboard_process_ != INVALID_HANDLE_VALUE; }

 private:
    void compose_wallpaper(int width, int height);

    bool entered_ = false;
    wq::platform::HDESK desktop_ = nullptr;
    wq::platform::HDESK previous_desktop_ = nullptr;
    HANDLE keyboard_process_ = INVALID_HANDLE_VALUE;
    WQ_path wallpaper_path_;
};
