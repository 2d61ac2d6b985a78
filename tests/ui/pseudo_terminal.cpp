// The pseudo-terminal of tests (pseudo_terminal.h).
#include "tests/ui/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wq::test {

pseudo_terminal::pseudo_terminal()
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0)
        return;
    // Held open for the terminal's life: a master with no peer open reads as
    // closed, before a client opened its end.
    peer_ = ::ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat by_name {}, held {};
    if (peer_ >= 0 && ::stat(name, &by_name) == 0 && ::fstat(peer_, &held) == 0 && by_name.st_rdev == held.st_rdev)
        name_ = name;
}

pseudo_terminal::~pseudo_terminal()
{
    if (peer_ >= 0) ::close(peer_);
    if (master_ >= 0) ::close(master_);
}

bool pseudo_terminal::type(const std::string& bytes)
{
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool pseudo_terminal::wait_for(const std::string& text)
{
    for (;;) {
        const size_t at = screen_.find(text, seen_);
        if (at != std::string::npos) {
            seen_ = at + text.size();
            return true;
        }
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        char buffer[512];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        screen_.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace wq::test
