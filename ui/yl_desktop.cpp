// YL_desktop.
#include "ui/yl_desktop.h"

#include "foundation/resources.h"
#include "foundation/trace.h"
#include "platform/files.h"
#include "platform/process.h"

using namespace wq::platform;

namespace {

// Gives the password prompt a desktop with a black wallpaper that carries the logo, and moves the
// screen and the calling thread there and back. The constructor does the setup; if the desktop
// cannot be created, desktop_ stays null and enter() refuses. enter() records the desktop that
// leave() returns to, and the destructor ends the keyboard process and closes the desktop, so
// leave() has to come before it. The two byte helpers write the little-endian fields of the bitmap
// file.
void put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

}  // namespace

YL_desktop::YL_desktop()
{
    trace_function(u"YL_desktop::YL_desktop", 0);
    desktop_ = CreateDesktopW(desktop_name, nullptr, nullptr, 0, desktop_access, nullptr);
    if (!desktop_) {
        trace_last_error(u"YL_desktop::YL_desktop");
        trace(u"YL_desktop::YL_desktop", u"Failed to create desktop!\n");
        return;
    }
    int width = GetSystemMetrics(SM_CXSCREEN);
    int height = GetSystemMetrics(SM_CYSCREEN);
    WQ_path folder = WQ_path(28, false).join(WQ_path(wallpaper_folder));
    folder.create_directories();
    // The screen size is part of the name, so 1920 by 1080 gives LoginWallpaper1920x1080.bmp and
    // another resolution gets its own file. An existing file is used as it is; a changed logo
    // shows only once that file is gone.
    wallpaper_path_ = folder.join(WQ_path(WQ_stringf(wallpaper_name, width, height)));
    if (!wallpaper_path_.exists()) compose_wallpaper(width, height);
    SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, const_cast<char16_t*>(wallpaper_path_.get_text()), SPIF_SENDCHANGE);

    if (GetSystemMetrics(SM_TABLETPC) != 0) {
        WQ_path keyboard = WQ_path(43, false).join(WQ_path(keyboard_program));
        if (keyboard.exists()) {
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            // CreateProcessW takes a writable string here, hence the array. The text must match
            // desktop_name, or the keyboard would not start on the prompt's desktop.
            char16_t desktop_text[] = u"WequinSLP";
            startup.lpDesktop = desktop_text;
            startup.wShowWindow = SW_SHOWNORMAL;
            PROCESS_INFORMATION process{};
            if (CreateProcessW(keyboard.get_text(), nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, &startup,
                               &process)) {
                // Only the process handle is kept, for the destructor to end the keyboard with;
                // INVALID_HANDLE_VALUE means that none was started.
                CloseHandle(process.hThread);
                keyboard_process_ = process.hProcess;
            } else {
                trace_last_error(u"YL_desktop::YL_desktop");
                trace(u"YL_desktop::YL_desktop", u"Failed to create keyboard process!\n");
            }
        }
    }
}

void YL_desktop::compose_wallpaper(int width, int height)
{
    HDC screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    if (!screen) return;
    HDC canvas_dc = CreateCompatibleDC(screen);
    // The bitmap is made from the screen's device context because a new memory context holds a
    // monochrome bitmap and would give a monochrome canvas.
    HBITMAP canvas = CreateCompatibleBitmap(screen, width, height);
    if (canvas_dc && canvas) {
        HBITMAP old_canvas = SelectObject(canvas_dc, canvas);
        PatBlt(canvas_dc, 0, 0, width, height, BLACKNESS);
        HBITMAP logo = load_bitmap_resource(logo_bitmap_id);
        BITMAP logo_info{};
        if (logo && GetObjectW(logo, sizeof logo_info, &logo_info)) {
            HDC logo_dc = CreateCompatibleDC(screen);
            HBITMAP old_logo = SelectObject(logo_dc, logo);
            // Centres the logo: a 400 pixel wide logo on a 1920 pixel screen starts at 760. A logo
            // larger than the screen gets a negative start and is cut on both sides.
            BitBlt(canvas_dc, (width - logo_info.bmWidth) / 2, (height - logo_info.bmHeight) / 2, logo_info.bmWidth,
                   logo_info.bmHeight, logo_dc, 0, 0, SRCCOPY);
            SelectObject(logo_dc, old_logo);
            DeleteDC(logo_dc);
        }
        if (logo) DeleteObject(logo);
        // The canvas must be out of its device context before save_bmp_file(), since GetDIBits()
        // requires a bitmap that is not selected.
        SelectObject(canvas_dc, old_canvas);
        save_bmp_file(wallpaper_path_, canvas);
    }
    if (canvas) DeleteObject(canvas);
    if (canvas_dc) DeleteDC(canvas_dc);
    DeleteDC(screen);
}

YL_desktop::~YL_desktop()
{
    trace_function(u"YL_desktop::~YL_desktop", 0);
    if (keyboard_process_ != INVALID_HANDLE_VALUE) {
        TerminateProcess(keyboard_process_, 0);
        CloseHandle(keyboard_process_);
        keyboard_process_ = INVALID_HANDLE_VALUE;
    }
    if (desktop_) {
        SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, nullptr, SPIF_SENDCHANGE);
        // Windows refuses to close a desktop that a thread of the process still uses, so the
        // thread must have left it by now.
        CloseDesktop(desktop_);
        desktop_ = nullptr;
    }
}

bool YL_desktop::enter()
{
    trace_function(u"YL_desktop::enter", 0);
    entered_ = false;
    if (!desktop_) return false;
    previous_desktop_ = GetThreadDesktop(GetCurrentThreadId());
    if (!SwitchDesktop(desktop_)) {
        trace_last_error(u"YL_desktop::enter");
        trace(u"YL_desktop::enter", u"Failed to create desktop!\n");
        return false;
    }
    // This fails if the thread already owns windows or hooks on its current desktop, so enter()
    // must come before the dialog is created. On failure the screen is switched back, so that the
    // user is not left on a desktop without a prompt.
    if (SetThreadDesktop(desktop_)) {
        entered_ = true;
        return true;
    }
    SwitchDesktop(previous_desktop_);
    return false;
}

bool YL_desktop::leave()
{
    trace_function(u"YL_desktop::leave", 0);
    if (!entered_) return true;
    for (int attempt = 1;; ++attempt) {
        // The thread follows only after the screen has switched. The dialog must be gone by then,
        // as a thread with windows cannot change desktops.
        bool switched = SwitchDesktop(previous_desktop_) && SetThreadDesktop(previous_desktop_);
        // The last attempt returns its result without a pause, so three failures cost two pauses,
        // 200 ms in total.
        if (switched || attempt == leave_tries) return switched;
        trace_last_error(u"YL_desktop::leave");
        sleep_ms(leave_pause_ms);
    }
}

void YL_desktop::save_bmp_file(const WQ_path& path, HBITMAP bitmap)
{
    BITMAP info{};
    if (!GetObjectW(bitmap, sizeof info, &info)) return;
    BITMAPINFO header{};
    header.bmiHeader.biSize = 40;
    header.bmiHeader.biWidth = info.bmWidth;
    header.bmiHeader.biHeight = info.bmHeight;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = 0;
    // Four bytes a pixel keep each row a multiple of 4 bytes, as the format demands, so no padding
    // is needed: 1920 x 1080 x 4 = 8294400.
    const DWORD image_size = static_cast<DWORD>(info.bmWidth) * static_cast<DWORD>(info.bmHeight) * 4;
    header.bmiHeader.biSizeImage = image_size;

    std::vector<uint8_t> pixels(image_size);
    HDC screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    HDC memory = CreateCompatibleDC(screen);
    int rows = GetDIBits(memory, bitmap, 0, static_cast<UINT>(info.bmHeight), pixels.data(), &header, DIB_RGB_COLORS);
    if (memory) DeleteDC(memory);
    if (screen) DeleteDC(screen);
    // Checked before the file is opened, because create_always would empty an existing file.
    if (rows == 0) return;

    file out = file::open(path.get_text(), access_read | access_write, share_read, disposition::create_always);
    if (!out.valid()) return;
    uint8_t file_header[14] = {};
    // Stored low byte first, this becomes the letters "BM" that open a bitmap file.
    put16(file_header, 0x4D42);
    put32(file_header + 2, 54 + image_size);
    // Pixels start at 54, the 14 bytes of the file header plus the 40 of the info header; at 32
    // bits uncompressed no colour table lies between.
    put32(file_header + 10, 54);
    uint8_t info_header[40] = {};
    put32(info_header, 40);
    put32(info_header + 4, static_cast<uint32_t>(info.bmWidth));
    put32(info_header + 8, static_cast<uint32_t>(info.bmHeight));
    put16(info_header + 12, 1);
    put16(info_header + 14, 32);
    put32(info_header + 20, image_size);
    DWORD done = 0;
    if (!out.write(file_header, sizeof file_header, &done) || done != sizeof file_header ||
        !out.write(info_header, sizeof info_header, &done) || done != sizeof info_header) {
        out.close();
        return;
    }
    if (!out.write(pixels.data(), image_size, &done) || done != image_size)
    {
        trace(u"YL_desktop::save_bmp_file", u"Write Failed");
        trace_last_error(u"YL_desktop::save_bmp_file");
    }
    out.close();
}
