// A real X server for a test: Xvfb on a display number it picks itself
// (-displayfd), with a screen of the size asked for, stopped with the
// object; and xdotool run against it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace wq::test {

class x_server {
 public:
    // Starts Xvfb; running() is false (and why() says why) when it cannot.
    explicit x_server(const std::string& screen = "1366x768x24");
    ~x_server();
    bool running() const { return !display_.empty(); }
    const std::string& why() const { return why_; }
    // ":N".
    const std::string& display() const { return display_; }
    // Ends the server at once, as a server that crashes or is killed goes.
    void stop();
    // Runs xdotool with the arguments; its exit code (124 when it outlived
    // the time allowed, so a test fails instead of hanging).
    int xdotool(const std::vector<std::string>& arguments, std::string* output = nullptr) const;

 private:
    std::unique_ptr<platform::child_process> server_;
    std::string display_;
    std::string why_;
};

// A program's host path from PATH ("" when it is not there).
std::string find_program(const std::string& name);

}  // namespace wq::test
