// The password request of a password key store: the prompt runs on a
// thread of its own (so it may switch to the private desktop) while the
// caller waits for it.
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "foundation/trace.h"
#include "keystore/password_key_store.h"
#include "platform/com.h"
#include "ui/yl_credential_dialog.h"
#include "ui/yl_desktop.h"
#include "vault/driver_com.h"

const char16_t* YL_password_key_store::request_password()
{
    auto ask = [this] {
        try {
            password_thread();
        } catch (const std::exception&) {
            // Out of memory while asking: no password was verified.
            hold_password(nullptr);
            password_set_ = 1;
        }
    };
    // With the password already set nobody is asked: the prompt only says
    // so, which needs no thread of its own (starting one would cost every
    // unlocked store's key request more than decrypting a thousand keys).
    if (password_set_) {
        ask();
        return password_.is_empty() ? nullptr : password_.get_text();
    }
    try {
        std::thread prompt(ask);
        std::this_thread::yield();
        prompt.join();
    } catch (const std::system_error&) {
        // No thread to ask on: nobody was asked, so the store stays as it was.
        trace(u"YL_password_key_store::request_password", u"Unable to start the password prompt!\n");
        return nullptr;
    }
    return password_.is_empty() ? nullptr : password_.get_text();
}

void YL_password_key_store::password_thread()
{
    constexpr const char16_t* fn = u"YL_password_key_store::password_thread";
    if (password_set_) {
        trace(fn, u"Password already set, delivering that.");
        return;
    }
    // The activity bracket reaches the driver communication object, which
    // needs the component runtime on this thread.
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    activity_begin();
    std::unique_ptr<YL_desktop> desktop;
    bool entered = false;
    std::unique_ptr<YL_credential_dialog> dialog;
    bool verified = false;
    auto finish = [&] {
        // Set even when nothing was verified: the store does not ask again
        // until authenticate is told not to keep the outcome.
        password_set_ = 1;
        if (!verified) hold_password(nullptr);
        if (entered) desktop->leave();
        desktop.reset();
        activity_end();
        dialog.reset();
        if (com) CoUninitialize();
    };
    try {
        if (private_desktop_) {
            desktop = std::make_unique<YL_desktop>();
            entered = desktop->enter();
        }
        dialog = std::make_unique<YL_credential_dialog>(path_, context_);
        for (int attempt = 0; attempt < YL_prompt_attempts && !verified; ++attempt) {
            if (dialog->do_modal(nullptr) == 2) break;
            const char16_t* typed = dialog->get_password()->get_text();
            if (verify_password(typed)) {
                hold_password(typed);
                verified = true;
            }
        }
    } catch (...) {
        // Out of memory in the middle: the user is not left on the private
        // desktop and the unit of work still ends.
        finish();
        throw;
    }
    finish();
}
