// The users of the prompt program (prompt_users.h).
#include "tests/ui/prompt_users.h"

#include <cstdio>

#include "platform/child_process.h"
#include "tests/ui/x_server.h"

namespace wq::test {

std::string hidden_password(const std::string& password)
{
    std::string out;
    char hex[3];
    for (unsigned char c : password) {
        std::snprintf(hex, sizeof hex, "%02x", c ^ 0x5A);
        out += hex;
    }
    return out;
}

std::vector<std::string> run_prompt(const std::vector<std::string>& options, const std::vector<std::string>& environment)
{
    std::vector<std::string> lines;
    auto child = platform::child_process::start(WQ_TEST_PROMPT, options, environment);
    if (!child) return {"cannot start the prompt program"};
    std::string line;
    while (child->read_line(line)) lines.push_back(line);
    child->wait();
    return lines;
}

namespace {

class scripted_user : public prompt_user {
 public:
    const char* name() const override { return "scripted"; }
    std::vector<std::string> run(const std::vector<std::string>& options, const std::vector<user_step>& steps) override
    {
        std::string script;
        for (const auto& s : steps) {
            if (s.kind == user_step::type) script += "type " + s.text + "\n";
            if (s.kind == user_step::key) script += "key " + s.text + "\n";
        }
        return run_prompt(options, {"WQ_UI_BACKEND=scripted", "WQ_UI_SCRIPT=" + script});
    }
};

// The captions the X11 user waits for.
constexpr const char* dialog_caption = "Key Store Password";
constexpr const char* message_box_caption = "Wequin Ylvane - ERROR";

class x11_user : public prompt_user {
 public:
    explicit x11_user(const x_server& server) : server_(server) {}
    const char* name() const override { return "x11"; }
    std::vector<std::string> run(const std::vector<std::string>& options, const std::vector<user_step>& steps) override
    {
        std::vector<std::string> lines;
        auto child = platform::child_process::start(
            WQ_TEST_PROMPT, options, {"DISPLAY=" + server_.display(), "WQ_UI_BACKEND=x11"});
        if (!child) return {"cannot start the prompt program"};
        child->close_input();
        int dialogs = 0;
        std::string line;
        for (const auto& s : steps) {
            if (s.kind == user_step::wait_dialog || s.kind == user_step::wait_message_box) {
                // A dialog after the first comes once the program reported
                // the attempt before it, so the old window is gone.
                while (attempts(lines) < dialogs && child->read_line(line)) lines.push_back(line);
                ++dialogs;
                const char* caption = s.kind == user_step::wait_dialog ? dialog_caption : message_box_caption;
                if (server_.xdotool({"search", "--sync", "--onlyvisible", "--name", caption}) != 0) {
                    lines.push_back(std::string("no window named ") + caption);
                    break;
                }
            } else if (s.kind == user_step::type) {
                server_.xdotool({"type", "--delay", "15", "--", s.text});
            } else {
                server_.xdotool({"key", key_name(s.text)});
            }
        }
        while (child->read_line(line)) lines.push_back(line);
        child->wait();
        return lines;
    }

 private:
    static int attempts(const std::vector<std::string>& lines)
    {
        int n = 0;
        for (const auto& l : lines) n += l.rfind("attempt ", 0) == 0;
        return n;
    }
    static std::string key_name(const std::string& key)
    {
        if (key == "enter") return "Return";
        if (key == "escape") return "Escape";
        if (key == "tab") return "Tab";
        if (key == "backspace") return "BackSpace";
        return key;
    }
    const x_server& server_;
};

}  // namespace

std::unique_ptr<prompt_user> make_x11_user(const x_server& server) { return std::make_unique<x11_user>(server); }

std::unique_ptr<prompt_user> make_scripted_user() { return std::make_unique<scripted_user>(); }

}  // namespace wq::test
