// WQ_dialog: template loading, the dialog procedures, message routing and
// the images of static controls.
#include "ui/wq_dialog.h"

#include "foundation/resources.h"
#include "foundation/trace.h"
#include "platform/resources.h"

using namespace wq::platform;

// Runs dialogs from template resources and turns their window messages into calls to separate
// handlers. Starting a dialog loads the template, then hands an object pointer to the dialog
// procedure, which stores it in GWLP_USERDATA at WM_INITDIALOG and finds it there for later
// messages. From then on dispatch records the message and picks a handler group by number range,
// and on_message and on_notify narrow it down. The loaded template is parsed once more at
// WM_INITDIALOG to give static controls their images, which the object owns until it is destroyed.
WQ_dialog::WQ_dialog() { InitCommonControls(); }

// Frees the images loaded by wm_initdialog. The static controls only display them, so they have to
// stay alive as long as this object does.
WQ_dialog::~WQ_dialog()
{
    for (HBITMAP b : bitmaps_) DeleteObject(b);
    for (HICON i : icons_) destroy_icon(i);
    attach(nullptr);
}

// Keeps both pointer and size, because wm_initdialog parses the same template again later. On
// failure the user sees a message box, the size becomes 0 and the callers create no window.
bool WQ_dialog::load_template(UINT template_id, HWND parent)
{
    size_t size = 0;
    template_ = load_dialog_resource(template_id, &size);
    template_size_ = template_ ? size : 0;
    if (!template_) {
        MessageBoxW(parent, missing_resources_text, missing_resources_caption, MB_TOPMOST);
        return false;
    }
    return true;
}

// A missing template gives IDCANCEL, which the caller can't tell from a user who cancelled.
INT_PTR WQ_dialog::do_modal(UINT template_id, HWND parent, LPARAM creation_parameter, bool topmost)
{
    topmost_ = topmost;
    if (!load_template(template_id, parent)) return IDCANCEL;
    // The dialog procedure casts this value straight to WQ_dialog*, so a non-zero
    // creation_parameter must itself be the address of a WQ_dialog.
    LPARAM param = creation_parameter ? creation_parameter : reinterpret_cast<LPARAM>(this);
    return DialogBoxIndirectParamW(get_library_module(), template_, template_size_, parent, modal_dialog_proc, param);
}

// Returns null if the template can't be loaded. With self_deleting, the other dialog procedure is
// used and the object pointer travels inside a block instead of directly.
HWND WQ_dialog::create_modeless(UINT template_id, HWND parent, LPARAM creation_parameter, bool self_deleting)
{
    if (!load_template(template_id, parent)) return nullptr;
    LPARAM param = creation_parameter ? creation_parameter : reinterpret_cast<LPARAM>(this);
    if (!self_deleting)
        return CreateDialogIndirectParamW(get_library_module(), template_, template_size_, parent, modal_dialog_proc,
                                          param);
    // Where a property-sheet page keeps its lParam: the seventh pointer-sized field.
    void* block[7] = {};
    // The block lives on the stack. That works because WM_INITDIALOG arrives before the create
    // call returns, and the procedure reads slot 6 at that point without keeping the block's
    // address.
    block[6] = reinterpret_cast<void*>(param);
    return CreateDialogIndirectParamW(get_library_module(), template_, template_size_, parent,
                                      self_deleting_dialog_proc, reinterpret_cast<LPARAM>(block));
}

HWND WQ_dialog::attach_window(HWND window, WQ_window& wrapper)
{
    wrapper.attach(window);
    return window;
}

// Without a dialog window the lookup is skipped and the wrapper is attached to null, so controls
// can be bound from WM_INITDIALOG onwards, once the procedure has attached the window.
HWND WQ_dialog::attach_item(int control_id, WQ_window& wrapper)
{
    HWND item = window_ ? GetDlgItem(window_, control_id) : nullptr;
    wrapper.attach(item);
    return item;
}

// Gives the control's rectangle in this dialog's client coordinates. The result points to the
// member item_rect_, which the next call overwrites, so copy it before asking for a second
// control.
const RECT* WQ_dialog::get_item_rect(WQ_window& wrapper)
{
    const RECT* r = wrapper.get_window_rect();
    // Converting a copy leaves the wrapper's own rectangle in screen coordinates.
    item_rect_ = *r;
    screen_to_client(item_rect_);
    return &item_rect_;
}

bool WQ_dialog::is_topmost() { return topmost_; }

// Loads the picture for each static control whose template title is a resource number rather than
// text. A missing image skips that control and the loop goes on.
INT_PTR WQ_dialog::wm_initdialog(HWND, LPARAM)
{
    if (!template_) return 0;
    dialog_template t;
    if (!parse_dialog_template(template_, template_size_, t)) return 0;
    for (const dialog_item& item : t.items) {
        if (!item.window_class.is_ordinal || item.window_class.ordinal != dialog_class_static || !item.title.is_ordinal)
            continue;
        // The control is looked up by this id, so it needs one of its own within the dialog to
        // receive its image.
        int id = static_cast<int>(item.id);
        // The low style bits tell the kinds apart: a bitmap control has 0x0E, an icon control
        // 0x03. For example, 0x5000000E passes this test, while 0x50000003 leaves only 0x02 here
        // and goes on to the icon test, where it matches.
        if ((item.style & 0x0E) == 0x0E) {
            HBITMAP bitmap = load_bitmap_resource(item.title.ordinal);
            if (!bitmap) continue;
            WQ_static control;
            control.attach(GetDlgItem(window_, id));
            if (control.set_bitmap(bitmap))
                trace(u"WQ_dialog::wm_initdialog", u"Set_bipmap done successfully. \n");
            // Stored even if set_bitmap fails, so that the destructor still frees the bitmap.
            bitmaps_.push_back(bitmap);
        } else if ((item.style & 0x03) == 0x03) {
            HICON icon = load_icon_resource(item.title.ordinal, 0, 0);
            if (!icon) continue;
            WQ_static control;
            control.attach(GetDlgItem(window_, id));
            if (control.set_icon(icon)) trace(u"WQ_dialog::wm_initdialog", u"set_icon done successfully. \n");
            icons_.push_back(icon);
        }
    }
    // For WM_INITDIALOG, 0 tells Windows not to set the default keyboard focus itself.
    return 0;
}

// Notification codes are unsigned in the header but defined as negative numbers. The cast turns
// 0xFFFFFFFE back into -2, which selects on_nm_click; a code without a case, such as -204, gives
// 0.
INT_PTR WQ_dialog::on_notify(int control_id, NMHDR* header)
{
    if (!header) return 0;
    switch (static_cast<int>(header->code)) {
        case -1: return on_nm_outofmemory(control_id, header);
        case -2: return on_nm_click(control_id, header);
        case -3: return on_nm_dblclk(control_id, header);
        case -4: return on_nm_return(control_id, header);
        case -5: return on_nm_rclick(control_id, header);
        case -6: return on_nm_rdblclk(control_id, header);
        case -7: return on_nm_setfocus(control_id, header);
        case -8: return on_nm_killfocus(control_id, header);
        case -12: return on_nm_customdraw(control_id, header);
        case -14: return on_nm_nchittest(control_id, header);
        case -200: return on_psn_setactive(control_id, header);
        case -201: return on_psn_killactive(control_id, header);
        case -202: return on_psn_apply(control_id, header);
        case -203: return on_psn_reset(control_id, header);
        case -205: return on_psn_help(control_id, header);
        case -206: return on_psn_wizback(control_id, header);
        case -207: return on_psn_wiznext(control_id, header);
        case -208: return on_psn_wizfinish(control_id, header);
        case -209: return on_psn_querycancel(control_id, header);
        default: return 0;
    }
}

// These handlers do nothing. A dialog procedure that returns 0 leaves the message to the default
// dialog handling, whereas the 1 from on_keydown and on_showwindow marks it as handled.
INT_PTR WQ_dialog::on_command(int, int, HWND) { return 0; }
INT_PTR WQ_dialog::on_syscommand(WPARAM, int, int) { return 0; }
INT_PTR WQ_dialog::on_mousemove(WPARAM, int, int) { return 0; }
INT_PTR WQ_dialog::on_keydown(WPARAM, int, int, int, int) { return 1; }
INT_PTR WQ_dialog::on_lbuttonup(WPARAM, int, int) { return 0; }
INT_PTR WQ_dialog::on_destroy(UINT, WPARAM, LPARAM) { return 0; }
INT_PTR WQ_dialog::on_drawitem(WPARAM, LPARAM) { return 0; }
INT_PTR WQ_dialog::on_setcursor(WPARAM, int, int) { return 0; }
INT_PTR WQ_dialog::on_paint(UINT, WPARAM, LPARAM) { return 0; }
INT_PTR WQ_dialog::on_timer(WPARAM, WPARAM, LPARAM) { return 0; }
INT_PTR WQ_dialog::on_sizing(WPARAM, LPARAM) { return 0; }
INT_PTR WQ_dialog::on_size(WPARAM, int, int) { return 0; }
INT_PTR WQ_dialog::on_showwindow(WPARAM, LPARAM) { return 1; }
INT_PTR WQ_dialog::on_contextmenu(HWND, int, int) { return 0; }
INT_PTR WQ_dialog::on_nm_click(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_nm_dblclk(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_nm_killfocus(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_nm_outofmemory(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_nm_rclick(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_nm_rdblclk(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_nm_return(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_nm_setfocus(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_nm_nchittest(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_nm_customdraw(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_psn_setactive(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_psn_apply(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_psn_help(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_psn_killactive(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_psn_querycancel(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_psn_reset(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_psn_wizback(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_psn_wizfinish(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_psn_wiznext(int, NMHDR*) { return 0; }
INT_PTR WQ_dialog::on_user_message(UINT, WPARAM, LPARAM) { return 0; }
INT_PTR WQ_dialog::on_app_message(UINT, WPARAM, LPARAM) { return 0; }
INT_PTR WQ_dialog::on_registered_message(UINT, WPARAM, LPARAM) { return 0; }

namespace {
// Both halves come out unsigned, from 0 to 65535: a packed -5 is 0xFFFB and reads as 65531.
int low_word(LPARAM v) { return static_cast<int>(v & 0xFFFF); }
int high_word(LPARAM v) { return static_cast<int>((v >> 16) & 0xFFFF); }
}  // namespace

INT_PTR WQ_dialog::on_message(UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
        case 0x0002: return on_destroy(message, wparam, lparam);
        case 0x0005: return on_size(wparam, low_word(lparam), high_word(lparam));
        case 0x000F: return on_paint(message, wparam, lparam);
        case 0x0018: return on_showwindow(wparam, lparam);
        case 0x0020: return on_setcursor(wparam, low_word(lparam), high_word(lparam));
        case 0x002B: return on_drawitem(wparam, lparam);
        case 0x004E: return on_notify(static_cast<int>(wparam), reinterpret_cast<NMHDR*>(lparam));
        case 0x007B:
            // The 16-bit cast restores the sign. Screen positions can be negative with several
            // monitors, and a menu opened from the keyboard sends -1 for both, which would
            // otherwise read as 65535.
            return on_contextmenu(reinterpret_cast<HWND>(wparam), static_cast<int16_t>(low_word(lparam)),
                                  static_cast<int16_t>(high_word(lparam)));
        case 0x0100:
            // Splits the key data into repeat count, scan code, extended-key flag and previous key
            // state. With lparam 0x414D0001 the handler gets 1, 0x4D, 1 and 0x40; the last value
            // is 0 or 0x40, not 0 or 1.
            return on_keydown(wparam, low_word(lparam), static_cast<int>((lparam >> 16) & 0xFF),
                              static_cast<int>((lparam >> 24) & 1), static_cast<int>((lparam >> 24) & 0x40));
        case 0x0110: return wm_initdialog(reinterpret_cast<HWND>(wparam), lparam);
        case 0x0111:
            // The notification code comes first and the control id second: wparam 0x00010002 calls
            // on_command with 1 and 2.
            return on_command(static_cast<int>((wparam >> 16) & 0xFFFF), static_cast<int>(wparam & 0xFFFF),
                              reinterpret_cast<HWND>(lparam));
        case 0x0112: return on_syscommand(wparam, low_word(lparam), high_word(lparam));
        case 0x0113: return on_timer(wparam, wparam, lparam);
        case 0x0200: return on_mousemove(wparam, low_word(lparam), high_word(lparam));
        case 0x0202: return on_lbuttonup(wparam, low_word(lparam), high_word(lparam));
        case 0x0214: return on_sizing(wparam, lparam);
        default: return 0;
    }
}

// Records the message before any handler runs, so last_message_ describes the current one; a
// nested message replaces it. The tests run upwards, each relying on the one before: 0x8001 fails
// the first two and reaches on_app_message, and 0xC000 is the first registered message.
INT_PTR WQ_dialog::dispatch(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    last_message_ = last_message_t{window, message, wparam, lparam};
    if (message < 0x4000) return on_message(message, wparam, lparam);
    if (message < 0x8000) return on_user_message(message, wparam, lparam);
    if (message < 0xC000) return on_app_message(message, wparam, lparam);
    if (message <= 0xFFFF) return on_registered_message(message, wparam, lparam);
    return 0;
}

INT_PTR WQ_dialog::modal_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(window, GWLP_USERDATA, lparam);
        auto* self = reinterpret_cast<WQ_dialog*>(lparam);
        if (!self) return 0;
        self->attach(window);
        return self->dispatch(window, message, wparam, lparam);
    }
    // Messages sent before WM_INITDIALOG find no stored pointer and get 0.
    auto* self = reinterpret_cast<WQ_dialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return 0;
    if (message == WM_WINDOWPOSCHANGED) {
        auto* pos = reinterpret_cast<const WINDOWPOS*>(lparam);
        // Raises a topmost dialog only while another window lies above it. SetWindowPos can send
        // this same message again, and the GW_HWNDPREV test ends the repetition once the dialog is
        // on top.
        if (self->is_topmost() && pos && pos->hwnd == window && GetWindow(window, GW_HWNDPREV)) {
            SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
            SetForegroundWindow(window);
        }
    }
    return self->dispatch(window, message, wparam, lparam);
}

// Counterpart of modal_dialog_proc for windows made with self_deleting. An object with
// delete_on_destroy_ set must come from new, since it is deleted here.
INT_PTR WQ_dialog::self_deleting_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_INITDIALOG) {
        auto** block = reinterpret_cast<void**>(lparam);
        auto* self = block ? static_cast<WQ_dialog*>(block[6]) : nullptr;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        if (!self) return 0;
        self->attach(window);
        return self->dispatch(window, message, wparam, lparam);
    }
    auto* self = reinterpret_cast<WQ_dialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_DESTROY) {
        INT_PTR result = 1;
        if (self && IsWindow(self->get_window())) {
            result = self->dispatch(window, message, wparam, lparam);
            // The result is already saved, and self must not be touched after this line.
            if (self->delete_on_destroy_) delete self;
        }
        // Messages that follow WM_DESTROY, such as WM_NCDESTROY, then find null instead of a
        // deleted object.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return result;
    }
    if (self && IsWindow(self->get_window())) return self->dispatch(window, message, wparam, lparam);
    return 0;
}
