// A pseudo-terminal a test types at as the prompt's user: the master end,
// and the peer by its name, as a client names its terminal to a daemon.
#pragma once

#include <string>

namespace wq::test {

class pseudo_terminal {
 public:
    pseudo_terminal();
    ~pseudo_terminal();
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    // The peer's name; "" when it does not open this master's own peer (a
    // container's /dev/pts may be another instance) or there is no terminal.
    const std::string& name() const { return name_; }
    int master() const { return master_; }
    // Everything the terminal showed so far.
    const std::string& screen() const { return screen_; }
    // Keys typed at the terminal.
    bool type(const std::string& bytes);
    // Reads what the terminal shows until the text appears after what the
    // last wait found; false when it does not within 30 s.
    bool wait_for(const std::string& text);

 private:
    int master_ = -1;
    int peer_ = -1;
    std::string name_;
    std::string screen_;
    size_t seen_ = 0;
};

}  // namespace wq::test
