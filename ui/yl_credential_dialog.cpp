// YL_credential_dialog.
#include "ui/yl_credential_dialog.h"

#include "foundation/trace.h"

using namespace wq::platform;

namespace {

// Whether a caption taken from a resource module can serve as a format for
// one text argument: at most one conversion, and that one a %s. Anything
// else would read arguments that are not there.
bool formats_one_text(const char16_t* format)
{
    // Counts the %s conversions and gives up at any other kind. "Open %s" and "100%% %s" pass with
    // one; "%d" fails at once and "%s %s" fails with two. A lone % at the end also fails, because
    // p then rests on the NUL, so the loop does not step past it.
    int texts = 0;
    for (const char16_t* p = format; p && *p; ++p) {
        if (*p != u'%') continue;
        ++p;
        if (*p == u'%') continue;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') ++p;
        while (*p >= u'0' && *p <= u'9') ++p;
        if (*p == u'.') {
            ++p;
            while (*p >= u'0' && *p <= u'9') ++p;
        }
        if (*p != u's') return false;
        ++texts;
    }
    return texts <= 1;
}

}  // namespace

YL_credential_dialog::YL_credential_dialog(const WQ_path& key_store_path, const WQ_string& context_text)
    : WQ_dialog(), WQ_activation_context(false), context_text_(context_text), key_store_path_(key_store_path)
{
    trace_function(u"YL_credential_dialog::YL_credential_dialog", 0, u"%s", u"pwd retrieval");
}

YL_credential_dialog::~YL_credential_dialog() { trace_function(u"YL_credential_dialog::~YL_credential_dialog", 0); }

INT_PTR YL_credential_dialog::do_modal(HWND parent)
{
    trace_function(u"YL_credential_dialog::do_modal", 0);
    // This object travels as the creation parameter. Topmost is false here because wm_initdialog()
    // raises the window itself.
    return WQ_dialog::do_modal(template_id, parent, reinterpret_cast<LPARAM>(this), false);
}

INT_PTR YL_credential_dialog::wm_initdialog(HWND focus, LPARAM creation_parameter)
{
    trace_function(u"YL_credential_dialog::wm_initdialog", 0);

    WQ_string product(static_cast<uint64_t>(caption_string_id), 0);
    const char16_t* argument = product.is_null() ? u"" : product.get_text();
    // The dialog's own title, as set by the template, is the format and the product string its
    // argument. An empty title reads as null and stays as it is.
    const char16_t* caption = get_text();
    if (caption && formats_one_text(caption)) {
        WQ_stringf formatted(caption, argument);
        if (!formatted.is_null()) set_text(formatted.get_text());
    }

    attach_window(GetDesktopWindow(), desktop_window_);
    attach_item(password_id, password_field_);
    attach_item(second_field_id, second_field_);
    attach_item(ok_id, ok_button_);
    attach_item(drive_label_id, drive_label_);
    attach_item(text_label_id, text_label_);

    drive_label_.set_text(key_store_path_.root().get_text());

    // The window must already be attached here. With a 1920x1080 desktop and a 400x300 dialog, x =
    // 1520 / 2 = 760 and y = 780 / 3 = 260, which is above the middle.
    const RECT desktop = *desktop_window_.get_window_rect();
    const RECT self = *get_window_rect();
    int x = ((desktop.right - desktop.left) - (self.right - self.left)) / 2;
    int y = ((desktop.bottom - desktop.top) - (self.bottom - self.top)) / 3;
    SetWindowPos(window_, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE);

    SetForegroundWindow(window_);
    bring_to_front();
    // A child control is not what GetForegroundWindow() returns, so this call reaches the second
    // stage of bring_to_front(), whose SetFocus() puts the caret in the password field.
    password_field_.bring_to_front();

    update_ok_button();
    // The base handler answers 0, which for WM_INITDIALOG tells Windows to leave the focus where
    // it was put.
    return WQ_dialog::wm_initdialog(focus, creation_parameter);
}

INT_PTR YL_credential_dialog::on_command(int code, int control_id, HWND control)
{
    switch (control_id) {
        case ok_id: return on_ok();
        case cancel_id: return on_cancel();
        // The notification code is not examined, so focus changes refresh the stored texts just as
        // edits do.
        case password_id:
        case second_field_id:
            update_ok_button();
            return WQ_dialog::on_command(code, control_id, control);
        default: return WQ_dialog::on_command(code, control_id, control);
    }
}

INT_PTR YL_credential_dialog::on_ok()
{
    trace_function(u"YL_credential_dialog::on_ok", 0);
    // The fields must be read before the dialog ends, while their windows still exist.
    read_texts();
    EndDialog(window_, IDOK);
    return 1;
}

INT_PTR YL_credential_dialog::on_cancel()
{
    trace_function(u"YL_credential_dialog::on_cancel", 0);
    // Texts read at the last change stay in the members, so callers must go by the result of
    // do_modal().
    EndDialog(window_, IDCANCEL);
    return 1;
}

void YL_credential_dialog::read_texts()
{
    const char16_t* text = password_field_.get_text();
    // An emptied field reads as null, and the length is then forced to 0 because text_length()
    // would still give the old one. The stored password thus becomes "" instead of keeping its
    // last character.
    password_.assign(text, text ? password_field_.text_length() : 0);
    const char16_t* second = second_field_.get_text();
    second_text_.assign(second, second ? second_field_.text_length() : 0);
}

void YL_credential_dialog::update_ok_button()
{
    read_texts();
    ok_button_.enable(!password_.is_empty());
}
