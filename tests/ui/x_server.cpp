// The tests' X server (x_server.h).
#include "tests/ui/x_server.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace wq::test {

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

x_server::x_server(const std::string& screen)
{
    std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) {
        why_ = "Xvfb is not installed (scripts/test.sh installs the xvfb package)";
        return;
    }
    if (find_program("xdotool").empty()) {
        why_ = "xdotool is not installed (scripts/test.sh installs the xdotool package)";
        return;
    }
    // Xvfb writes the display number it took to descriptor 1 once it serves.
    // -noreset: by default the server resets whenever its last client leaves,
    // refusing connections meanwhile and dropping a keyboard layout a test set.
    server_ = platform::child_process::start(
        xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screen});
    std::string line;
    if (!server_ || !server_->read_line(line) || line.empty()) {
        why_ = "Xvfb did not start";
        server_.reset();
        return;
    }
    display_ = ":" + line;
}

x_server::~x_server() { stop(); }

void x_server::stop()
{
    if (!server_) return;
    server_->terminate();
    server_->wait();
    server_.reset();
}

int x_server::xdotool(const std::vector<std::string>& arguments, std::string* output) const
{
    std::vector<std::string> with_limit{"60", find_program("xdotool")};
    with_limit.insert(with_limit.end(), arguments.begin(), arguments.end());
    auto child = platform::child_process::start(find_program("timeout"), with_limit, {"DISPLAY=" + display_});
    if (!child) return -1;
    child->close_input();
    std::string line, all;
    while (child->read_line(line)) all += line + "\n";
    if (output) *output = all;
    return child->wait();
}

}  // namespace wq::test
