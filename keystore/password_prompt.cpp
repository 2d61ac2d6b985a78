// The password request of a password key store: the prompt runs on a
// thread of its own (so it may switch to the private desktop) while the
// caller waits for it.
#include <exception>
#include <thread>

#include "foundation/trace.h"
#include "keystore/password_key_store.h"
#include "vault/driver_com.h"

#if __has_include("ui/credential_dialog.h") && __has_include("ui/desktop.h")
#include "ui/credential_dialog.h"
#include "ui/desktop.h"
#define YL_HAVE_CREDENTIAL_DIALOG 1
#else
#define YL_HAVE_CREDENTIAL_DIALOG 0
#endif

const char16_t* YL_password_key_store::request_password()
{
    std::thread prompt([this] {
        try {
            password_thread();
        } catch (const std::exception&) {
            // Out of memory on the prompt thread: no password was verified.
            hold_password(nullptr);
            password_set_ = 1;
        }
    });
    std::this_thread::yield();
    prompt.join();
    return password_.is_empty() ? nullptr : password_.get_text();
}

void YL_password_key_store::password_thread()
{
    constexpr const char16_t* fn = u"YL_password_key_store::password_thread";
    if (password_set_) {
        trace(fn, u"Password already set, delivering that.");
        return;
    }
    activity_begin();
    bool verified = false;
#if YL_HAVE_CREDENTIAL_DIALOG
    {
        std::unique_ptr<YL_desktop> desktop;
        bool entered = false;
        if (private_desktop_) {
            desktop = std::make_unique<YL_desktop>();
            entered = desktop->enter();
        }
        YL_credential_dialog dialog(path_, context_.get_text());
        for (int attempt = 0; attempt < YL_prompt_attempts; ++attempt) {
            if (dialog.do_modal(nullptr) == 2) break;
            const char16_t* typed = dialog.get_password();
            if (verify_password(typed)) {
                hold_password(typed);
                verified = true;
                break;
            }
        }
        password_set_ = 1;
        if (!verified) hold_password(nullptr);
        if (entered) desktop->leave();
        desktop.reset();
        activity_end();
    }
    return;
#else
    trace(fn, u"No credential dialog is available!\n");
    password_set_ = 1;
    if (!verified) hold_password(nullptr);
    activity_end();
#endif
}
