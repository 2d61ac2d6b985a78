// WQ_dialog: a dialog whose template comes from the resource modules, with
// every window message routed to a virtual handler that a derived dialog
// replaces, and the two dialog procedures that link a window to its object.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/ui.h"
#include "ui/wq_window.h"

class WQ_dialog : public WQ_window {
 public:
    using HWND = wq::platform::HWND;
    using WPARAM = wq::platform::WPARAM;
    using LPARAM = wq::platform::LPARAM;
    using INT_PTR = wq::platform::INT_PTR;
    using NMHDR = wq::platform::NMHDR;

    // The text of the message box shown when a template is missing.
    static constexpr const char16_t* missing_resources_text =
        u"One or more graphical resources are missing!\n\nPlease contact your administrator.";
    static constexpr const char16_t* missing_resources_caption = u"Wequin Ylvane - ERROR";

    WQ_dialog();
    // Deletes every image loaded for static controls and detaches the window.
    ~WQ_dialog() override;

    // Runs template id as a modal dialog; the result of EndDialog, 2 when the
    // template is missing (after the message box), -1 when it cannot be created.
    virtual INT_PTR do_modal(UINT template_id, HWND parent, LPARAM creation_parameter, bool topmost);
    // Creates template id as a modeless dialog; null when it is missing (after
    // the message box) or cannot be created.
    virtual HWND create_modeless(UINT template_id, HWND parent, LPARAM creation_parameter, bool self_deleting);
    virtual HWND attach_window(HWND window, WQ_window& wrapper);
    virtual HWND attach_item(int control_id, WQ_window& wrapper);
    // The wrapper's window rectangle in this dialog's client coordinates.
    virtual const wq::platform::RECT* get_item_rect(WQ_window& wrapper);
    virtual bool is_topmost();
    // Loads the images of the template's static controls; 0.
    virtual INT_PTR wm_initdialog(HWND focus, LPARAM creation_parameter);
    virtual INT_PTR on_notify(int control_id, NMHDR* header);
    virtual INT_PTR on_command(int code, int control_id, HWND control);
    virtual INT_PTR on_syscommand(WPARAM command, int x, int y);
    virtual INT_PTR on_mousemove(WPARAM keys, int x, int y);
    virtual INT_PTR on_keydown(WPARAM key, int repeat, int scan_code, int extended, int previous_state);
    virtual INT_PTR on_lbuttonup(WPARAM keys, int x, int y);
    virtual INT_PTR on_destroy(UINT message, WPARAM wparam, LPARAM lparam);
    virtual INT_PTR on_drawitem(WPARAM control_id, LPARAM draw);
    virtual INT_PTR on_setcursor(WPARAM window, int hit_test, int mouse_message);
    virtual INT_PTR on_paint(UINT message, WPARAM wparam, LPARAM lparam);
    virtual INT_PTR on_timer(WPARAM timer_id, WPARAM wparam, LPARAM lparam);
    virtual INT_PTR on_sizing(WPARAM edge, LPARAM rect);
    virtual INT_PTR on_size(WPARAM kind, int width, int height);
    virtual INT_PTR on_showwindow(WPARAM shown, LPARAM status);
    virtual INT_PTR on_contextmenu(HWND window, int x, int y);
    virtual INT_PTR on_nm_click(int control_id, NMHDR* header);
    virtual INT_PTR on_nm_dblclk(int control_id, NMHDR* header);
    virtual INT_PTR on_nm_killfocus(int control_id, NMHDR* header);
    virtual INT_PTR on_nm_outofmemory(int control_id, NMHDR* header);
    virtual INT_PTR on_nm_rclick(int control_id, NMHDR* header);
    virtual INT_PTR on_nm_rdblclk(int control_id, NMHDR* header);
    virtual INT_PTR on_nm_return(int control_id, NMHDR* header);
    virtual INT_PTR on_nm_setfocus(int control_id, NMHDR* header);
    virtual INT_PTR on_nm_nchittest(int control_id, NMHDR* header);
    virtual INT_PTR on_nm_customdraw(int control_id, NMHDR* header);
    virtual INT_PTR on_psn_setactive(int control_id, NMHDR* header);
    virtual INT_PTR on_psn_apply(int control_id, NMHDR* header);
    virtual INT_PTR on_psn_help(int control_id, NMHDR* header);
    virtual INT_PTR on_psn_killactive(int control_id, NMHDR* header);
    virtual INT_PTR on_psn_querycancel(int control_id, NMHDR* header);
    virtual INT_PTR on_psn_reset(int control_id, NMHDR* header);
    virtual INT_PTR on_psn_wizback(int control_id, NMHDR* header);
    virtual INT_PTR on_psn_wizfinish(int control_id, NMHDR* header);
    virtual INT_PTR on_psn_wiznext(int control_id, NMHDR* header);
    // The router of messages below 0x4000.
    virtual INT_PTR on_message(UINT message, WPARAM wparam, LPARAM lparam);
    virtual INT_PTR on_user_message(UINT message, WPARAM wparam, LPARAM lparam);
    virtual INT_PTR on_app_message(UINT message, WPARAM wparam, LPARAM lparam);
    virtual INT_PTR on_registered_message(UINT message, WPARAM wparam, LPARAM lparam);

    // Stores the message as the last one and routes it by its range.
    INT_PTR dispatch(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    // The dialog procedures: the modal one (modeless dialogs that stay use
    // it too) and the self-deleting one of modeless dialogs.
    static INT_PTR modal_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static INT_PTR self_deleting_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    struct last_message_t {
        HWND window = nullptr;
        UINT message = 0;
        WPARAM wparam = 0;
        LPARAM lparam = 0;
    };
    const last_message_t& last_message() const { return last_message_; }
    void set_delete_on_destroy(bool on) { delete_on_destroy_ = on; }

 protected:
    last_message_t last_message_;
    bool delete_on_destroy_ = true;
    wq::platform::RECT item_rect_{};
    bool topmost_ = false;
    const void* template_ = nullptr;
    size_t template_size_ = 0;
    std::vector<wq::platform::HBITMAP> bitmaps_;
    std::vector<wq::platform::HICON> icons_;

 private:
    // Loads template id; shows the message box when it is missing.
    bool load_template(UINT template_id, HWND parent);
};
