// Reading passwords for ylks: lines from a descriptor, or the prompt.
#include "tools/ylks/passwords.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/secure_memory.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "ui/yl_credential_dialog.h"

namespace ylks {

namespace {

// UTF-8 bytes as a wide string; every temporary is wiped.
WQ_string wide_of(const WQ_secure_bytes& bytes)
{
    std::u16string wide =
        wq::platform::from_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    WQ_string out(std::u16string_view(wide.data(), wide.size()));
    // The wide copy of the password is overwritten by its size in bytes, counted per char16_t,
    // once out has been built from it.
    WQ_secure_wipe(wide.data(), wide.size() * sizeof(char16_t));
    return out;
}

}  // namespace

bool password_reader::read_line(WQ_string& out, std::string* why)
{
    WQ_secure_bytes line;
    bool any = false;
    for (;;) {
        unsigned char c = 0;
        // Bytes are read one at a time so that nothing past the newline is taken: the next
        // password stays in the descriptor for the next call.
        const ssize_t got = ::read(fd_, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *why = "cannot read the password descriptor " + std::to_string(fd_);
            return false;
        }
        if (got == 0) break;
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    // An empty line counts as an empty password, since its newline sets any; end of input before
    // the first byte is a failure. A last line without a newline is still accepted.
    if (!any) {
        *why = "no password left on descriptor " + std::to_string(fd_);
        return false;
    }
    // One carriage return at the end is dropped, so "abc\r\n" gives abc.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out = wide_of(line);
    return true;
}

bool password_reader::prompt(const WQ_path& where, WQ_string& out, std::string* why)
{
    YL_credential_dialog dialog(where, WQ_string());
    const auto result = dialog.do_modal(nullptr);
    if (result == 1) {
        out = dialog.get_password()->to_string();
        return true;
    }
    *why = result == 2 ? "the password prompt was cancelled"
                       : "no password prompt can be shown (no X display, terminal or script); give --password-fd N";
    return false;
}

bool password_reader::existing(const WQ_path& where, WQ_string& out, std::string* why)
{
    if (fd_ >= 0) return read_line(out, why);
    return prompt(where, out, why);
}

bool password_reader::fresh(const WQ_path& where, WQ_string& out, bool* mismatch, std::string* why)
{
    *mismatch = false;
    if (fd_ >= 0) return read_line(out, why);
    // Entries that differ set *mismatch but leave *why alone, so the caller has to word that
    // message itself. out is written once both entries agree.
    WQ_string first, second;
    if (!prompt(where, first, why)) return false;
    if (!prompt(where, second, why)) return false;
    if (!first.equals(second)) {
        *mismatch = true;
        return false;
    }
    out = first;
    return true;
}

void answer_store_prompts(const std::vector<WQ_string>& passwords)
{
    if (passwords.empty()) return;
    std::string script;
    // Passwords a and b give the lines type a, key enter, type b, key enter, which answer two
    // prompts in that order.
    for (const WQ_string& password : passwords) script += "type " + wq::platform::to_utf8(password.view()) + "\nkey enter\n";
    ::setenv("WQ_UI_BACKEND", "scripted", 1);
    wq::platform::set_ui_script(script);
    WQ_secure_wipe(script.data(), script.size());
}

}  // namespace ylks
