// The X11 backend: every dialog is a real top-level window drawn with Xlib
// and Xft (static text, images, a password edit that shows one bullet per
// character, push buttons with the default and the focus marked), keyboard
// and pointer input fed to the dialog manager, the window manager's close
// button, and private desktops as full-screen override-redirect windows with
// the wallpaper that grab keyboard and pointer. Xlib appears only in
// platform/linux/ui_*.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/error.h"
#include "platform/linux/ui_internal.h"
#include "platform/process.h"
#include "platform/text.h"

namespace wq::platform {

namespace ui_detail {

namespace {

// Colours of the dialog, as 0xRRGGBB.
constexpr uint32_t face_colour = 0xF0F0F0;
constexpr uint32_t text_colour = 0x1E1E1E;
constexpr uint32_t grey_text_colour = 0xA0A0A0;
constexpr uint32_t frame_colour = 0x7A7A7A;
constexpr uint32_t accent_colour = 0x0067C0;
constexpr uint32_t button_colour = 0xE1E1E1;
constexpr uint32_t button_border_colour = 0xADADAD;
constexpr uint32_t caption_colour = 0x1F3B5A;
constexpr uint32_t field_colour = 0xFFFFFF;

// How long a switch to a private desktop keeps trying for the grabs, and
// how long it waits between tries, as screen lockers do.
constexpr uint64_t grab_patience_ms = 1000;
constexpr DWORD grab_retry_ms = 50;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The X library ends the whole process when a connection breaks, in its
// I/O error handler and then in the display's exit handler. For the
// backend's display both return, and the exit handler marks the backend
// lost; other displays keep the handler they had.
std::atomic<Display*> backend_display{nullptr};
XIOErrorHandler previous_io_error_handler = nullptr;

int on_io_error(Display* display)
{
    if (display == backend_display.load()) return 0;
    return previous_io_error_handler ? previous_io_error_handler(display) : 0;
}

void connection_lost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

std::once_flag threads_once;

struct top_window {
    Window window = 0;
    Pixmap buffer = 0;
    XftDraw* draw = nullptr;
    int width = 0, height = 0;
    bool mapped = false;
    bool named = false;
    bool override_redirect = false;
    bool grabbed = false;  // holds the keyboard grab while it asks for a password
    dialog_view view;
};

struct desktop_window {
    Window window = 0;
    Pixmap wallpaper = 0;
    bool shown = false;
};

class x11_backend : public backend {
 public:
    explicit x11_backend(Display* display) : display_(display)
    {
        screen_ = DefaultScreen(display_);
        root_ = RootWindow(display_, screen_);
        visual_ = DefaultVisual(display_, screen_);
        colormap_ = DefaultColormap(display_, screen_);
        depth_ = DefaultDepth(display_, screen_);
        XSetErrorHandler(ignore_errors);
        XSetIOErrorExitHandler(display_, connection_lost, &lost_);
        backend_display.store(display_);
        font_ = XftFontOpenName(display_, screen_, "DejaVu Sans,Sans:pixelsize=12");
        bold_ = XftFontOpenName(display_, screen_, "DejaVu Sans,Sans:bold:pixelsize=12");
        if (!bold_) bold_ = font_;
        wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        wm_delete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
        utf8_string_ = XInternAtom(display_, "UTF8_STRING", False);
        net_wm_type_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
        net_wm_type_dialog_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        net_wm_state_ = XInternAtom(display_, "_NET_WM_STATE", False);
        net_wm_state_above_ = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
        net_active_window_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        net_supporting_wm_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
        open_compose_table();
    }

    ~x11_backend() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (lost_) {
            // Nothing is left on the server to take down, only our memory.
            for (auto& [h, t] : tops_)
                if (t.draw) XftDrawDestroy(t.draw);
        } else {
            for (auto& [h, t] : tops_) destroy_top(t);
            for (auto& [h, d] : desktops_) {
                if (d.shown) ungrab();
                if (d.wallpaper) XFreePixmap(display_, d.wallpaper);
                XDestroyWindow(display_, d.window);
            }
        }
        if (bold_ && bold_ != font_) XftFontClose(display_, bold_);
        if (font_) XftFontClose(display_, font_);
        XCloseDisplay(display_);
        backend_display.store(nullptr);
        if (compose_) xkb_compose_state_unref(compose_);
        if (compose_table_) xkb_compose_table_unref(compose_table_);
        if (xkb_) xkb_context_unref(xkb_);
    }

    bool usable() const { return font_ != nullptr; }
    bool lost() const override { return lost_; }

    std::string name() const override { return "x11"; }

    void base_units(int& x, int& y) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        // As the system does: the average width of the 52 letters, rounded,
        // and the font's height.
        static const char16_t letters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        int width = measure_locked(font_, std::u16string_view(letters, 52));
        x = (width / 26 + 1) / 2;
        y = font_->ascent + font_->descent;
    }

    int text_width(std::u16string_view text) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        return measure_locked(font_, text);
    }

    int line_height() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        return font_->ascent + font_->descent;
    }

    int caption_height(bool has_caption, bool on_private_desktop) override
    {
        if (!has_caption) return 0;
        std::lock_guard<std::mutex> guard(lock_);
        // Nobody else decorates an override-redirect window, nor any window
        // when no window manager runs.
        if (!on_private_desktop && window_manager_running_locked()) return 0;
        return bold_->ascent + bold_->descent + 12;
    }

    void screen_size(int& width, int& height) override
    {
        width = DisplayWidth(display_, screen_);
        height = DisplayHeight(display_, screen_);
    }

    void update(const dialog_view& view) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (lost_) return;
        auto it = tops_.find(view.handle);
        if (!view.visible) {
            if (it != tops_.end() && it->second.mapped) {
                release_grab_locked(it->second);
                XUnmapWindow(display_, it->second.window);
                it->second.mapped = false;
                it->second.named = false;
                XSync(display_, False);
            }
            if (it != tops_.end()) it->second.view = view;
            return;
        }
        if (it == tops_.end()) it = tops_.emplace(view.handle, create_top(view)).first;
        top_window& t = it->second;
        int width = std::max(1, static_cast<int>(view.rect.right - view.rect.left));
        int height = std::max(1, static_cast<int>(view.rect.bottom - view.rect.top));
        if (width != t.width || height != t.height) {
            XResizeWindow(display_, t.window, static_cast<unsigned>(width), static_cast<unsigned>(height));
            fix_size_locked(t.window, width, height);
            make_buffer(t, width, height);
        }
        if (view.rect.left != t.view.rect.left || view.rect.top != t.view.rect.top || !t.mapped)
            XMoveWindow(display_, t.window, view.rect.left, view.rect.top);
        bool caption_changed = view.caption != t.view.caption;
        t.view = view;
        if (!t.mapped) {
            XMapRaised(display_, t.window);
            t.mapped = true;
            // The name follows once the window has the focus (at MapNotify),
            // so whoever finds the window by its caption finds it ready.
            XSync(display_, False);
        } else if (caption_changed && t.named) {
            set_name_locked(t.window, view.caption);
        }
        if (view.foreground && t.named) take_focus_locked(t);
        paint_locked(t);
        XFlush(display_);
    }

    void removed(HWND dialog) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_.erase(dialog);
        auto it = tops_.find(dialog);
        if (it == tops_.end()) return;
        if (lost_) {
            if (it->second.draw) XftDrawDestroy(it->second.draw);
            windows_.erase(it->second.window);
            tops_.erase(it);
            return;
        }
        destroy_top(it->second);
        tops_.erase(it);
        // Gone from the server before the caller reports anything.
        XSync(display_, False);
    }

    void wait_input(HWND modal, int wake_fd) override
    {
        if (lost_) {
            // No server, no user: the dialog is closed, as its close button
            // would, and ended as cancelled when it stays.
            bool first = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                first = closed_.insert(modal).second;
            }
            if (first) input_close(modal);
            else force_end(modal, IDCANCEL);
            return;
        }
        std::vector<XEvent> events;
        {
            std::unique_lock<std::mutex> guard(lock_);
            XFlush(display_);
            if (XEventsQueued(display_, QueuedAfterFlush) == 0) {
                pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
                // The lock is not held while waiting: another thread may draw.
                guard.unlock();
                int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
                guard.lock();
                if (r <= 0) return;
            }
            while (!lost_ && XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                events.push_back(e);
            }
        }
        if (lost_) return;  // the next wait closes the dialog
        for (XEvent& e : events) handle(e);
    }

    bool create_desktop(HDESK desktop, const std::u16string& name) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (lost_) {
            set_last_error(ERROR_NOT_SUPPORTED);
            return false;
        }
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = BlackPixel(display_, screen_);
        a.event_mask = ExposureMask | KeyPressMask | ButtonPressMask;
        Window w = XCreateWindow(display_, root_, 0, 0, static_cast<unsigned>(DisplayWidth(display_, screen_)),
                                 static_cast<unsigned>(DisplayHeight(display_, screen_)), 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        if (!w) return false;
        set_name_locked(w, name);
        desktop_window d;
        d.window = w;
        desktops_[desktop] = d;
        apply_wallpaper_locked(desktops_[desktop]);
        XFlush(display_);
        return true;
    }

    bool show_desktop(HDESK desktop, bool show) override
    {
        std::unique_lock<std::mutex> guard(lock_);
        auto it = desktops_.find(desktop);
        if (it == desktops_.end()) return !show;
        desktop_window& d = it->second;
        if (lost_) {
            d.shown = false;
            if (show) set_last_error(ERROR_NOT_SUPPORTED);
            return !show;
        }
        if (!show) {
            if (d.shown) ungrab();
            XUnmapWindow(display_, d.window);
            d.shown = false;
            XSync(display_, False);
            return true;
        }
        XMapRaised(display_, d.window);
        XSync(display_, False);
        uint64_t start = tick_count64();
        bool keyboard = false, pointer = false;
        for (;;) {
            if (!keyboard)
                keyboard = XGrabKeyboard(display_, d.window, True, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                           GrabSuccess;
            if (!pointer)
                pointer = XGrabPointer(display_, d.window, True, ButtonPressMask | ButtonReleaseMask,
                                       GrabModeAsync, GrabModeAsync, d.window, None, CurrentTime) == GrabSuccess;
            if ((keyboard && pointer) || tick_count64() - start >= grab_patience_ms) break;
            guard.unlock();
            sleep_ms(grab_retry_ms);
            guard.lock();
        }
        if (!keyboard || !pointer) {
            // Another client keeps a grab: the desktop is not shown at all.
            if (keyboard) XUngrabKeyboard(display_, CurrentTime);
            if (pointer) XUngrabPointer(display_, CurrentTime);
            XUnmapWindow(display_, d.window);
            XSync(display_, False);
            set_last_error(ERROR_BUSY);
            return false;
        }
        d.shown = true;
        // Dialogs already open on it stay above it.
        for (auto& [h, t] : tops_)
            if (t.mapped && t.override_redirect) XRaiseWindow(display_, t.window);
        XSync(display_, False);
        return true;
    }

    void destroy_desktop(HDESK desktop) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = desktops_.find(desktop);
        if (it == desktops_.end()) return;
        if (lost_) {
            desktops_.erase(it);
            return;
        }
        if (it->second.shown) ungrab();
        if (it->second.wallpaper) XFreePixmap(display_, it->second.wallpaper);
        XDestroyWindow(display_, it->second.window);
        desktops_.erase(it);
        XSync(display_, False);
    }

    void wallpaper_changed() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (lost_) return;
        for (auto& [h, d] : desktops_) apply_wallpaper_locked(d);
        XFlush(display_);
    }

 private:
    // ---- Windows ----

    top_window create_top(const dialog_view& view)
    {
        top_window t;
        int width = std::max(1, static_cast<int>(view.rect.right - view.rect.left));
        int height = std::max(1, static_cast<int>(view.rect.bottom - view.rect.top));
        XSetWindowAttributes a{};
        a.background_pixel = pixel_of(face_colour);
        a.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                       FocusChangeMask;
        a.override_redirect = view.on_private_desktop ? True : False;
        t.override_redirect = view.on_private_desktop;
        t.window = XCreateWindow(display_, root_, view.rect.left, view.rect.top, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel | CWEventMask | CWOverrideRedirect, &a);
        XSetWMProtocols(display_, t.window, &wm_delete_, 1);
        XClassHint hint{const_cast<char*>("wq-prompt"), const_cast<char*>("WqPrompt")};
        XSetClassHint(display_, t.window, &hint);
        XChangeProperty(display_, t.window, net_wm_type_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&net_wm_type_dialog_), 1);
        if (view.topmost)
            XChangeProperty(display_, t.window, net_wm_state_, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&net_wm_state_above_), 1);
        XWMHints wm{};
        wm.flags = InputHint | StateHint;
        wm.input = True;
        wm.initial_state = NormalState;
        XSetWMHints(display_, t.window, &wm);
        fix_size_locked(t.window, width, height);
        make_buffer(t, width, height);
        windows_[t.window] = view.handle;
        return t;
    }

    void fix_size_locked(Window w, int width, int height)
    {
        XSizeHints* size = XAllocSizeHints();
        if (!size) return;
        size->flags = PMinSize | PMaxSize | USPosition | PPosition;
        size->min_width = size->max_width = width;
        size->min_height = size->max_height = height;
        XSetWMNormalHints(display_, w, size);
        XFree(size);
    }

    void make_buffer(top_window& t, int width, int height)
    {
        if (t.draw) XftDrawDestroy(t.draw);
        if (t.buffer) XFreePixmap(display_, t.buffer);
        t.buffer = XCreatePixmap(display_, t.window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                 static_cast<unsigned>(depth_));
        t.draw = XftDrawCreate(display_, t.buffer, visual_, colormap_);
        t.width = width;
        t.height = height;
    }

    // A dialog with a password field keeps the keyboard to itself while it
    // is shown, as password agents do, so other clients of the session see
    // no keys. On a private desktop its window already holds the grab.
    // Another client's grab is not waited for: the dialog is shown anyway,
    // and takes the grab as soon as that client lets go (the focus coming
    // back to it, or a key reaching it, says so).
    void take_grab_locked(top_window& t)
    {
        if (t.grabbed || t.override_redirect) return;
        bool password = false;
        for (const auto& c : t.view.controls) password = password || c.password;
        if (!password) return;
        t.grabbed = XGrabKeyboard(display_, t.window, True, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    }

    void release_grab_locked(top_window& t)
    {
        if (!t.grabbed) return;
        XUngrabKeyboard(display_, CurrentTime);
        t.grabbed = false;
    }

    void destroy_top(top_window& t)
    {
        release_grab_locked(t);
        windows_.erase(t.window);
        if (t.draw) XftDrawDestroy(t.draw);
        if (t.buffer) XFreePixmap(display_, t.buffer);
        XDestroyWindow(display_, t.window);
        t = top_window{};
    }

    void set_name_locked(Window w, const std::u16string& caption)
    {
        std::string utf8 = to_utf8(caption);
        XStoreName(display_, w, utf8.c_str());
        XChangeProperty(display_, w, net_wm_name_, utf8_string_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    }

    void take_focus_locked(top_window& t)
    {
        XRaiseWindow(display_, t.window);
        XSetInputFocus(display_, t.window, RevertToParent, CurrentTime);
        if (!t.override_redirect && window_manager_running_locked()) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = t.window;
            e.xclient.message_type = net_active_window_;
            e.xclient.format = 32;
            e.xclient.data.l[0] = 1;
            XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        }
    }

    bool window_manager_running_locked()
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool running = XGetWindowProperty(display_, root_, net_supporting_wm_, 0, 1, False, XA_WINDOW, &type, &format,
                                          &count, &after, &data) == Success &&
                       type == XA_WINDOW && count == 1;
        if (data) XFree(data);
        return running;
    }

    // ---- Drawing ----

    unsigned long pixel_of(uint32_t rgb)
    {
        auto channel = [](uint32_t value, unsigned long mask) {
            if (!mask) return 0ul;
            int shift = 0, bits = 0;
            while (!((mask >> shift) & 1)) ++shift;
            while ((mask >> (shift + bits)) & 1) ++bits;
            return (static_cast<unsigned long>(value) >> (8 - std::min(bits, 8))) << shift;
        };
        return channel((rgb >> 16) & 0xFF, visual_->red_mask) | channel((rgb >> 8) & 0xFF, visual_->green_mask) |
               channel(rgb & 0xFF, visual_->blue_mask);
    }

    XftColor colour_of(uint32_t rgb)
    {
        XftColor c{};
        XRenderColor r{static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257),
                       static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257),
                       static_cast<unsigned short>((rgb & 0xFF) * 257), 0xFFFF};
        XftColorAllocValue(display_, visual_, colormap_, &r, &c);
        return c;
    }

    void fill(top_window& t, int x, int y, int w, int h, uint32_t rgb)
    {
        if (w <= 0 || h <= 0) return;
        XftColor c = colour_of(rgb);
        XftDrawRect(t.draw, &c, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XftColorFree(display_, visual_, colormap_, &c);
    }

    void frame(top_window& t, int x, int y, int w, int h, uint32_t rgb, int thickness = 1)
    {
        fill(t, x, y, w, thickness, rgb);
        fill(t, x, y + h - thickness, w, thickness, rgb);
        fill(t, x, y, thickness, h, rgb);
        fill(t, x + w - thickness, y, thickness, h, rgb);
    }

    int measure_locked(XftFont* font, std::u16string_view text)
    {
        if (text.empty() || !font) return 0;
        XGlyphInfo extents{};
        XftTextExtents16(display_, font, reinterpret_cast<const FcChar16*>(text.data()), static_cast<int>(text.size()),
                         &extents);
        return extents.xOff;
    }

    void text(top_window& t, XftFont* font, int x, int baseline, std::u16string_view s, uint32_t rgb)
    {
        if (s.empty()) return;
        XftColor c = colour_of(rgb);
        XftDrawString16(t.draw, &c, font, x, baseline, reinterpret_cast<const FcChar16*>(s.data()),
                        static_cast<int>(s.size()));
        XftColorFree(display_, visual_, colormap_, &c);
    }

    // A label with its mnemonic marks taken away and the marked letter underlined.
    void label(top_window& t, int x, int baseline, std::u16string_view s, uint32_t rgb, bool prefix)
    {
        std::u16string plain = prefix ? strip_mnemonic(s) : std::u16string(s);
        text(t, font_, x, baseline, plain, rgb);
        if (!prefix) return;
        size_t mark = s.find(u'&');
        if (mark == std::u16string_view::npos || mark + 1 >= s.size() || s[mark + 1] == u'&') return;
        std::u16string before = strip_mnemonic(s.substr(0, mark));
        int ux = x + measure_locked(font_, before);
        int uw = measure_locked(font_, s.substr(mark + 1, 1));
        fill(t, ux, baseline + 2, uw, 1, rgb);
    }

    void image(top_window& t, int x, int y, int w, int h, const std::vector<uint32_t>& pixels, bool alpha)
    {
        if (w <= 0 || h <= 0) return;
        std::vector<uint32_t> row(static_cast<size_t>(w));
        XImage* img = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, nullptr,
                                   static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
        if (!img) return;
        img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * static_cast<size_t>(h)));
        if (!img->data) {
            XDestroyImage(img);
            return;
        }
        for (int yy = 0; yy < h; ++yy)
            for (int xx = 0; xx < w; ++xx) {
                uint32_t p = pixels[static_cast<size_t>(yy) * static_cast<size_t>(w) + static_cast<size_t>(xx)];
                if (alpha) {
                    uint32_t a = p >> 24, inv = 255 - a;
                    auto mix = [&](int shift) {
                        return (((p >> shift) & 0xFF) * a + ((face_colour >> shift) & 0xFF) * inv) / 255;
                    };
                    p = (mix(16) << 16) | (mix(8) << 8) | mix(0);
                }
                XPutPixel(img, xx, yy, pixel_of(p & 0xFFFFFF));
            }
        GC gc = XCreateGC(display_, t.buffer, 0, nullptr);
        XPutImage(display_, t.buffer, gc, img, 0, 0, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFreeGC(display_, gc);
        XDestroyImage(img);
    }

    void paint_locked(top_window& t)
    {
        const dialog_view& v = t.view;
        fill(t, 0, 0, t.width, t.height, face_colour);
        const int top = v.client_top;
        if (top > 0) {
            fill(t, 0, 0, t.width, top, caption_colour);
            text(t, bold_, 10, (top + bold_->ascent - bold_->descent) / 2, v.caption, 0xFFFFFF);
            frame(t, 0, 0, t.width, t.height, caption_colour);
        }
        const int ascent = font_->ascent, line = font_->ascent + font_->descent;
        for (const control_view& c : v.controls) {
            if (!c.visible) continue;
            int x = c.rect.left, y = c.rect.top + top;
            int w = c.rect.right - c.rect.left, h = c.rect.bottom - c.rect.top;
            switch (c.what) {
                case kind::static_control: {
                    DWORD type = c.style & SS_TYPEMASK;
                    if (type == SS_BITMAP) {
                        if (c.bitmap) image(t, x, y, c.bitmap->width, c.bitmap->height, c.bitmap->pixels, false);
                    } else if (type == SS_ICON) {
                        if (c.icon) image(t, x, y, c.icon->width, c.icon->height, c.icon->pixels, true);
                    } else {
                        bool prefix = !(c.style & SS_NOPREFIX);
                        auto lines = wrap_text(prefix ? c.text : c.text, std::max(1, w),
                                               [&](std::u16string_view s) { return measure_locked(font_, s); });
                        int baseline = y + ascent;
                        for (const auto& l : lines) {
                            int lx = x;
                            int lw = measure_locked(font_, prefix ? strip_mnemonic(l) : l);
                            if (type == SS_CENTER) lx = x + (w - lw) / 2;
                            if (type == SS_RIGHT) lx = x + w - lw;
                            label(t, lx, baseline, l, c.enabled ? text_colour : grey_text_colour, prefix);
                            baseline += line;
                        }
                    }
                    break;
                }
                case kind::edit: {
                    fill(t, x, y, w, h, c.enabled ? field_colour : face_colour);
                    frame(t, x, y, w, h, c.focused ? accent_colour : frame_colour);
                    if (c.focused) fill(t, x + 1, y + h - 2, w - 2, 1, accent_colour);
                    std::u16string shown = c.password ? std::u16string(c.text_length, u'\u25CF') : c.text;
                    int baseline = y + (h + ascent - font_->descent) / 2;
                    int inner = w - 8;
                    // Keep the caret in view: show the tail when the text is wider.
                    size_t caret = std::min(c.caret, shown.size());
                    size_t first = 0;
                    while (first < caret && measure_locked(font_, std::u16string_view(shown).substr(first, caret - first)) > inner)
                        ++first;
                    std::u16string_view visible = std::u16string_view(shown).substr(first);
                    while (!visible.empty() && measure_locked(font_, visible) > inner) visible.remove_suffix(1);
                    text(t, font_, x + 4, baseline, visible, c.enabled ? text_colour : grey_text_colour);
                    if (c.focused) {
                        int cx = x + 4 + measure_locked(font_, std::u16string_view(shown).substr(first, caret - first));
                        fill(t, cx, y + 3, 1, h - 6, text_colour);
                    }
                    break;
                }
                case kind::button: {
                    fill(t, x, y, w, h, button_colour);
                    if (c.is_default && c.enabled) {
                        frame(t, x, y, w, h, accent_colour, 2);
                    } else {
                        frame(t, x, y, w, h, c.enabled ? button_border_colour : 0xBFBFBF);
                    }
                    std::u16string plain = strip_mnemonic(c.text);
                    int lw = measure_locked(font_, plain);
                    int baseline = y + (h + ascent - font_->descent) / 2;
                    label(t, x + (w - lw) / 2, baseline, c.text, c.enabled ? text_colour : grey_text_colour, true);
                    if (c.focused) {
                        // The focus rectangle, dotted.
                        for (int i = x + 4; i < x + w - 4; i += 2) {
                            fill(t, i, y + 4, 1, 1, text_colour);
                            fill(t, i, y + h - 5, 1, 1, text_colour);
                        }
                        for (int j = y + 4; j < y + h - 4; j += 2) {
                            fill(t, x + 4, j, 1, 1, text_colour);
                            fill(t, x + w - 5, j, 1, 1, text_colour);
                        }
                    }
                    break;
                }
                default: break;
            }
        }
        GC gc = XCreateGC(display_, t.window, 0, nullptr);
        XCopyArea(display_, t.buffer, t.window, gc, 0, 0, static_cast<unsigned>(t.width), static_cast<unsigned>(t.height), 0, 0);
        XFreeGC(display_, gc);
    }

    void apply_wallpaper_locked(desktop_window& d)
    {
        auto picture = current_wallpaper();
        if (d.wallpaper) {
            XFreePixmap(display_, d.wallpaper);
            d.wallpaper = 0;
        }
        if (!picture) {
            XSetWindowBackground(display_, d.window, BlackPixel(display_, screen_));
        } else {
            top_window scratch;
            scratch.buffer = XCreatePixmap(display_, d.window, static_cast<unsigned>(picture->width),
                                           static_cast<unsigned>(picture->height), static_cast<unsigned>(depth_));
            image(scratch, 0, 0, picture->width, picture->height, picture->pixels, false);
            d.wallpaper = scratch.buffer;
            XSetWindowBackgroundPixmap(display_, d.window, d.wallpaper);
        }
        XClearWindow(display_, d.window);
    }

    void ungrab()
    {
        XUngrabKeyboard(display_, CurrentTime);
        XUngrabPointer(display_, CurrentTime);
    }

    // ---- Input ----

    // Dead keys and the Compose key, as the user's locale defines their
    // sequences (the C locale has the common ones too), so that a password
    // with accented letters typed the way its owner types them elsewhere
    // reaches the store unchanged. Without a table the keys go as they are.
    void open_compose_table()
    {
        const char* locale = nullptr;
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(name);
            if (value && *value) {
                locale = value;
                break;
            }
        }
        xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!xkb_) return;
        compose_table_ = xkb_compose_table_new_from_locale(xkb_, locale ? locale : "C", XKB_COMPOSE_COMPILE_NO_FLAGS);
        if (compose_table_) compose_ = xkb_compose_state_new(compose_table_, XKB_COMPOSE_STATE_NO_FLAGS);
    }

    void reset_compose_locked()
    {
        if (compose_) xkb_compose_state_reset(compose_);
    }

    // What a character key gives once composing has seen it: nothing yet
    // (within a sequence, or one that came to nothing, whose keys are
    // dropped as the sequence rules say), the composed text, or the key's
    // own character (false: no sequence is under way).
    enum class composed { pending, text, plain };
    composed compose_locked(KeySym sym, std::u16string& text)
    {
        if (!compose_) return composed::plain;
        if (xkb_compose_state_feed(compose_, static_cast<xkb_keysym_t>(sym)) == XKB_COMPOSE_FEED_IGNORED)
            return composed::plain;
        switch (xkb_compose_state_get_status(compose_)) {
            case XKB_COMPOSE_COMPOSING: return composed::pending;
            case XKB_COMPOSE_CANCELLED: xkb_compose_state_reset(compose_); return composed::pending;
            case XKB_COMPOSE_COMPOSED: {
                // The sequence's text, or its keysym's when it names only
                // one; a text longer than the buffer is asked for again.
                std::string utf8(64, '\0');
                int n = xkb_compose_state_get_utf8(compose_, utf8.data(), utf8.size());
                if (n >= static_cast<int>(utf8.size())) {
                    explicit_bzero(utf8.data(), utf8.size());
                    utf8.assign(static_cast<size_t>(n) + 1, '\0');
                    n = xkb_compose_state_get_utf8(compose_, utf8.data(), utf8.size());
                }
                if (n > 0) text = from_utf8(std::string_view(utf8.data(), static_cast<size_t>(n)));
                explicit_bzero(utf8.data(), utf8.size());
                xkb_compose_state_reset(compose_);
                return composed::text;
            }
            default: return composed::plain;
        }
    }

    void handle(XEvent& e)
    {
        HWND dialog = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Typing tools remap spare keys for characters the keyboard
            // lacks; the new mapping must be known before the next key.
            if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
                return;
            }
            auto it = windows_.find(e.xany.window);
            if (it == windows_.end()) {
                // Keys that reach a private desktop's own window (its grab)
                // belong to the dialog shown on it.
                if (e.type != KeyPress) return;
                for (auto& [h, t] : tops_)
                    if (t.mapped && t.override_redirect) dialog = h;
                if (!dialog) return;
            } else {
                dialog = it->second;
            }
            auto t = tops_.find(dialog);
            if (t == tops_.end()) return;
            switch (e.type) {
                case Expose:
                    if (e.xexpose.count == 0) paint_locked(t->second);
                    return;
                case MapNotify:
                    // A dead key pressed in another dialog does not carry over.
                    reset_compose_locked();
                    take_focus_locked(t->second);
                    take_grab_locked(t->second);
                    if (!t->second.named) {
                        set_name_locked(t->second.window, t->second.view.caption);
                        t->second.named = true;
                    }
                    XSync(display_, False);
                    return;
                case FocusIn:
                    // Another client's grab ending gives the focus back
                    // (NotifyUngrab); so does a window manager.
                    if (t->second.mapped && e.xfocus.mode != NotifyGrab) take_grab_locked(t->second);
                    return;
                case KeyPress:
                    // A key that reaches the window is grabbed by nobody else.
                    if (t->second.mapped) take_grab_locked(t->second);
                    break;
                default: break;
            }
        }
        switch (e.type) {
            case KeyPress: key(dialog, e.xkey); break;
            case ButtonPress:
                if (e.xbutton.button == Button1) {
                    int top = 0;
                    {
                        std::lock_guard<std::mutex> guard(lock_);
                        auto t = tops_.find(dialog);
                        if (t != tops_.end()) top = t->second.view.client_top;
                    }
                    input_click(dialog, e.xbutton.x, e.xbutton.y - top);
                }
                break;
            case ClientMessage:
                if (e.xclient.message_type == wm_protocols_ && static_cast<Atom>(e.xclient.data.l[0]) == wm_delete_)
                    input_close(dialog);
                break;
            default: break;
        }
    }

    void key(HWND dialog, XKeyEvent& e)
    {
        char bytes[8] = {};
        KeySym sym = NoSymbol;
        {
            std::lock_guard<std::mutex> guard(lock_);
            XLookupString(&e, bytes, sizeof bytes, &sym, nullptr);
        }
        // The looked-up text is one character at most; it is not kept.
        std::memset(bytes, 0, sizeof bytes);
        bool shift = (e.state & ShiftMask) != 0;
        // The editing and dialog keys act at once and end any sequence;
        // Backspace within one only ends it, as input methods do.
        auto act = [&](WPARAM vk, bool shifted) {
            bool was_composing = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                was_composing = compose_ && xkb_compose_state_get_status(compose_) == XKB_COMPOSE_COMPOSING;
                reset_compose_locked();
            }
            if (vk == VK_BACK && was_composing) return;
            input_key(dialog, vk, shifted);
        };
        switch (sym) {
            case XK_Return:
            case XK_KP_Enter: act(VK_RETURN, shift); return;
            case XK_Escape: act(VK_ESCAPE, shift); return;
            case XK_Tab: act(VK_TAB, shift); return;
            case XK_ISO_Left_Tab: act(VK_TAB, true); return;
            case XK_BackSpace: act(VK_BACK, shift); return;
            case XK_Delete:
            case XK_KP_Delete: act(VK_DELETE, shift); return;
            case XK_Left:
            case XK_KP_Left: act(VK_LEFT, shift); return;
            case XK_Right:
            case XK_KP_Right: act(VK_RIGHT, shift); return;
            case XK_Home:
            case XK_KP_Home: act(VK_HOME, shift); return;
            case XK_End:
            case XK_KP_End: act(VK_END, shift); return;
            default: break;
        }
        if (e.state & ControlMask) {
            std::lock_guard<std::mutex> guard(lock_);
            reset_compose_locked();
            return;
        }
        std::u16string text;
        composed outcome;
        {
            std::lock_guard<std::mutex> guard(lock_);
            outcome = compose_locked(sym, text);
        }
        if (outcome == composed::pending) return;
        if (outcome == composed::plain && sym == XK_space) {
            input_key(dialog, VK_SPACE, shift);
            return;
        }
        if (outcome == composed::text) {
            for (char16_t c : text)
                if (c >= 0x20 && c != 0x7F) input_char(dialog, c);
            explicit_bzero(text.data(), text.size() * sizeof(char16_t));
            return;
        }
        // Every layout's letters, not only Latin-1's (Cyrillic, Greek, Czech
        // ... have keysyms of their own), and the keypad's characters.
        uint32_t code = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
        if (code < 0x20 || code == 0x7F) return;
        input_code_point(dialog, code);
    }

    Display* display_;
    int screen_ = 0;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    Colormap colormap_ = 0;
    int depth_ = 24;
    XftFont* font_ = nullptr;
    XftFont* bold_ = nullptr;
    // The compose machinery; compose_ is guarded by lock_.
    xkb_context* xkb_ = nullptr;
    xkb_compose_table* compose_table_ = nullptr;
    xkb_compose_state* compose_ = nullptr;
    Atom wm_protocols_, wm_delete_, net_wm_name_, utf8_string_, net_wm_type_, net_wm_type_dialog_, net_wm_state_,
        net_wm_state_above_, net_active_window_, net_supporting_wm_;

    std::mutex lock_;
    std::map<HWND, top_window> tops_;       // guarded by lock_
    std::map<Window, HWND> windows_;        // guarded by lock_
    std::map<HDESK, desktop_window> desktops_;  // guarded by lock_
    std::set<HWND> closed_;                     // guarded by lock_: dialogs closed for a lost server
    std::atomic<bool> lost_{false};             // the connection broke
};

Display* open_display()
{
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    std::call_once(threads_once, [] {
        XInitThreads();
        previous_io_error_handler = XSetIOErrorHandler(on_io_error);
    });
    return XOpenDisplay(name);
}

}  // namespace

std::unique_ptr<backend> make_x11_backend()
{
    Display* display = open_display();
    if (!display) return nullptr;
    auto b = std::make_unique<x11_backend>(display);
    if (!b->usable()) return nullptr;
    return b;
}

}  // namespace ui_detail

bool x11_other_client_can_grab_keyboard()
{
    Display* display = ui_detail::open_display();
    if (!display) return false;
    bool grabbed = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                                 CurrentTime) == GrabSuccess;
    if (grabbed) XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return grabbed;
}

std::shared_ptr<void> x11_hold_keyboard_grab()
{
    Display* display = ui_detail::open_display();
    if (!display) return nullptr;
    if (XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime) !=
        GrabSuccess) {
        XCloseDisplay(display);
        return nullptr;
    }
    XSync(display, False);
    return std::shared_ptr<void>(display, [](void* d) {
        auto* held = static_cast<Display*>(d);
        XUngrabKeyboard(held, CurrentTime);
        XSync(held, False);
        XCloseDisplay(held);
    });
}

}  // namespace wq::platform

namespace wq::platform {

bool x11_request_close(const std::string& caption)
{
    Display* display = ui_detail::open_display();
    if (!display) return false;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    bool sent = false;
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
        Atom close = XInternAtom(display, "WM_DELETE_WINDOW", False);
        for (unsigned i = 0; i < count && !sent; ++i) {
            char* name = nullptr;
            if (!XFetchName(display, children[i], &name) || !name) continue;
            if (caption == name) {
                XEvent e{};
                e.xclient.type = ClientMessage;
                e.xclient.window = children[i];
                e.xclient.message_type = protocols;
                e.xclient.format = 32;
                e.xclient.data.l[0] = static_cast<long>(close);
                e.xclient.data.l[1] = CurrentTime;
                sent = XSendEvent(display, children[i], False, NoEventMask, &e) != 0;
            }
            XFree(name);
        }
        if (children) XFree(children);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

}  // namespace wq::platform
