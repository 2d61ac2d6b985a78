// Users of the prompt program, one per backend: each runs the program with
// its options and carries out the steps as that backend's user would (a
// script, xdotool on an Xvfb server, keys on a pseudo-terminal), then
// answers the program's report lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace wq::test {

struct user_step {
    // close: the window manager's close button (on a terminal, Ctrl+D).
    // signal: a signal sent to the prompt program (terminal user only).
    enum kind_t { wait_dialog, wait_message_box, type, key, close, signal } kind;
    std::string text = {};  // what type types; the key's name (enter, escape, tab, ctrl-c); the signal's number
};

class prompt_user {
 public:
    virtual ~prompt_user() = default;
    virtual const char* name() const = 0;
    virtual std::vector<std::string> run(const std::vector<std::string>& options,
                                         const std::vector<user_step>& steps) = 0;
};

std::unique_ptr<prompt_user> make_scripted_user();
class x_server;
// Types with xdotool on the server; the prompt runs with the X11 backend.
std::unique_ptr<prompt_user> make_x11_user(const x_server& server);
// Types on a pseudo-terminal that is the prompt's controlling terminal; the
// prompt runs with the terminal backend. What the terminal showed is kept,
// and whether the terminal echoes and reads lines again once the program ended.
std::unique_ptr<prompt_user> make_terminal_user(std::string* screen = nullptr, bool* echo_after = nullptr);

// The prompt program's form of a password: UTF-8 bytes xor 0x5A in hex.
std::string hidden_password(const std::string& password);

// Runs the prompt program with these options and environment additions and
// collects every line it reports, until it ends.
std::vector<std::string> run_prompt(const std::vector<std::string>& options, const std::vector<std::string>& environment);

}  // namespace wq::test
