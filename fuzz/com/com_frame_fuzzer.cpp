// Frames of the remote call come from another process over a socket: any
// bytes must give a whole request or reply within the limits, or a refusal,
// and never a read past what arrived. The first byte picks the reader.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/com_wire.h"

using namespace wq::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 60000) return 0;  // one socket buffer holds it all
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    size_t rest = size - 1;
    if (rest && ::write(fds[1], data + 1, rest) != static_cast<ssize_t>(rest)) std::abort();
    ::shutdown(fds[1], SHUT_WR);

    if (data[0] & 1) {
        com_wire::reply r;
        while (com_wire::read_reply(fds[0], r) == com_wire::io_result::ok) {
            if (r.text.get() && SysStringByteLen(r.text.get()) > com_wire::max_text_bytes) std::abort();
        }
    } else {
        com_wire::request r;
        while (com_wire::read_request(fds[0], r) == com_wire::io_result::ok) {
            if (r.text.get() && SysStringByteLen(r.text.get()) > com_wire::max_text_bytes) std::abort();
        }
    }
    com_wire::close_fd(fds[0]);
    com_wire::close_fd(fds[1]);
    return 0;
}
