// YL_credential_dialog: the modal dialog in which the user types the password
// of a key store, naming the store's drive; OK is enabled only while the
// password field is not empty. The password key store shows it from its
// prompt thread (possibly on the private desktop of YL_desktop) and checks
// each password itself.
//
//     YL_credential_dialog dialog(store_path, context_text);
//     if (dialog.do_modal(nullptr) == IDOK) check(dialog.get_password()->view());
//
// The typed text lives only in locked, wiped memory (WQ_locked_string).
// A test scripts the user with the scripted backend (platform/ui.h):
//     WQ_UI_BACKEND=scripted WQ_UI_SCRIPT=$'type secret\nkey enter'
// or set_ui_script("type secret\nkey enter\n") inside the process;
// WQ_UI_TRANSCRIPT names a file that records what the dialog showed.
#pragma once

#include "foundation/wq_path.h"
#include "foundation/wq_string.h"
#include "ui/wq_activation_context.h"
#include "ui/wq_dialog.h"
#include "ui/wq_locked_string.h"

class YL_credential_dialog : public WQ_dialog, public WQ_activation_context {
 public:
    // Resource and control ids of the password dialog.
    static constexpr UINT template_id = 20001;
    static constexpr UINT caption_string_id = 20000;
    static constexpr int password_id = 1228;
    static constexpr int second_field_id = 1001;
    static constexpr int ok_id = 1;
    static constexpr int cancel_id = 2;
    static constexpr int drive_label_id = 1236;
    static constexpr int text_label_id = 1240;

    YL_credential_dialog(const WQ_path& key_store_path, const WQ_string& context_text);
    ~YL_credential_dialog() override;

    // 1 OK, 2 Cancel (also when the template is missing, after the message
    // box), -1 when the dialog cannot be created.
    INT_PTR do_modal(HWND parent);
    // The password read at OK or at the last change; valid until the next
    // do_modal or the dialog's destruction.
    const WQ_locked_string* get_password() const { return &password_; }
    const WQ_locked_string* get_second_text() const { return &second_text_; }

    INT_PTR wm_initdialog(HWND focus, LPARAM creation_parameter) override;
    INT_PTR on_command(int code, int control_id, HWND control) override;
    INT_PTR on_ok();
    INT_PTR on_cancel();

 private:
    using WQ_dialog::do_modal;
    // Reads both texts and enables OK exactly when the password is not empty.
    void update_ok_button();
    void read_texts();

    WQ_window desktop_window_;
    WQ_window password_field_;
    WQ_window second_field_;
    WQ_window ok_button_;
    WQ_window drive_label_;
    WQ_window text_label_;
    WQ_locked_string password_;
    WQ_locked_string second_text_;
    WQ_string context_text_;
    WQ_path key_store_path_;
};
