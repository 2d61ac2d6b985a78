// Requests reach a COM server from any process its peer check admits: any
// bytes on a connection must be answered with whole replies, each within
// the frame limits, or the connection closed, and never bring the server
// down or leave it unable to serve the next connection. The served object is
// the core stand-in's, so well-formed requests reach its answers too.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/temporary_sandbox.h"
#include "platform/com_server.h"
#include "platform/linux/com_wire.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "standins/core/core_answers.h"

using namespace wq::platform;

namespace {

std::string socket_path;
std::unique_ptr<com_server> server;

int connect_to_server()
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, socket_path.c_str(), sizeof to.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string folder = wq::fuzz::make_temporary_sandbox("wq-com-serve-fuzz-");
    socket_path = folder + "/run/core.sock";
    auto* object = new yl_core_standin::core_object(
        std::make_shared<yl_core_standin::core_answers>(yl_core_standin::sources{}));
    com_server::options options;
    options.log = [](std::string_view) {};
    server = com_server::start(from_utf8(socket_path), CLSID_yl_core, static_cast<YL_core_disp_i*>(object),
                               options);
    object->Release();
    if (!server) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 60000) return 0;  // one socket buffer holds it all
    int fd = connect_to_server();
    if (size && ::send(fd, data, size, MSG_NOSIGNAL) < 0) {
        // The server may already have hung up on a broken frame.
    }
    ::shutdown(fd, SHUT_WR);
    com_wire::reply answer;
    for (;;) {
        com_wire::io_result got = com_wire::read_reply(fd, answer);
        if (got == com_wire::io_result::closed) break;
        if (got != com_wire::io_result::ok) std::abort();
        if (answer.text.get() && SysStringByteLen(answer.text.get()) > com_wire::max_text_bytes) std::abort();
    }
    com_wire::close_fd(fd);
    return 0;
}
