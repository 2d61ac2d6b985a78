// Calls reach a device server from any process of its user: whatever a
// connection sends after the hello must be answered with whole replies that
// fit the room the call offered, or the connection closed, and the server
// must go on serving the next connection. The handler is the vault
// stand-in's, so well-formed calls reach its answers too.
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
#include <vector>

#include "fuzz/temporary_sandbox.h"
#include "fuzz/vault/socket_bytes.h"
#include "platform/device.h"
#include "platform/sandbox.h"
#include "standins/vault/vault_service.h"

using namespace wq::platform;
using wq::fuzz::receive_exactly;
using wq::fuzz::u32_at;

namespace {

std::unique_ptr<device_server> server;
yl_vault::vault_service* vault = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wq::fuzz::make_temporary_sandbox("wq-device-fuzz-");
    vault = new yl_vault::vault_service;
    device_server::options options;
    options.max_input = 64 * 1024;
    options.log = [](std::string_view) {};
    server = device_server::start(
        u"\\\\.\\FuzzDevice",
        [](const device_server::request& call, std::vector<uint8_t>& output) -> DWORD {
            return vault->answer(call.control_code, call.input, call.input_size, call.output_capacity, output);
        },
        options);
    if (!server) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 60000) return 0;  // one socket buffer holds it all
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, server->host_path().c_str(), sizeof to.sun_path - 1);
    uint8_t hello[8];
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || !receive_exactly(fd, hello, 8) ||
        u32_at(hello) != 0x31484457 || u32_at(hello + 4) != 0)
        std::abort();
    if (size) [[maybe_unused]] ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);

    // Replies answer the calls in order; each must fit the room its call offered.
    size_t at = 0;
    uint8_t header[12];
    std::vector<uint8_t> output;
    while (receive_exactly(fd, header, sizeof header)) {
        if (u32_at(header) != 0x31504457) std::abort();
        const uint32_t count = u32_at(header + 8);
        uint32_t capacity = 0;
        if (at + 16 <= size) {
            capacity = u32_at(data + at + 12);
            at += 16 + u32_at(data + at + 8);
        }
        if (count > capacity) std::abort();
        output.resize(count);
        if (count && !receive_exactly(fd, output.data(), count)) std::abort();
    }
    ::close(fd);
    if (vault->key_count() > 1000) vault->clear();
    return 0;
}
