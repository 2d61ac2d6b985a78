// A device's answers come from another process: whatever it sends after a
// sound hello, DeviceIoControl must give a result without writing past the
// room it offered or reporting more bytes than that, and must not wait for
// bytes that never come. The first two bytes choose the input and the room;
// the rest is what the device answers, after which it hangs up.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/temporary_sandbox.h"
#include "fuzz/vault/socket_bytes.h"
#include "platform/device.h"
#include "platform/error.h"
#include "platform/sandbox.h"

using namespace wq::platform;
using wq::fuzz::receive_exactly;
using wq::fuzz::u32_at;

namespace {

// The scripted device: every connection gets the hello, its request is read
// whole, and the current answer goes back before the device hangs up.
std::mutex lock;
std::vector<uint8_t> answer;  // guarded by lock
int listener = -1;

void serve_forever()
{
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const uint8_t hello[8] = {'W', 'D', 'H', '1', 0, 0, 0, 0};
        uint8_t header[16];
        std::vector<uint8_t> reply;
        {
            std::lock_guard<std::mutex> hold(lock);
            reply = answer;
        }
        if (::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == 8 && receive_exactly(fd, header, sizeof header)) {
            const uint32_t input = u32_at(header + 8);
            std::vector<uint8_t> sink(input);
            if (receive_exactly(fd, sink.data(), sink.size()) && !reply.empty())
                [[maybe_unused]] ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wq::fuzz::make_temporary_sandbox("wq-device-call-fuzz-");
    if (!ensure_private_folder(user_runtime_folder())) std::abort();
    const std::string path = user_runtime_folder() + "/FuzzClient";
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0)
        std::abort();
    std::thread(serve_forever).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 60000) return 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        answer.assign(data + 2, data + size);
    }
    const DWORD input_size = data[0];
    const DWORD room = data[1] < 128 ? data[1] : 1024u * (data[1] - 127);
    HANDLE device = open_device(u"\\\\.\\FuzzClient", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (device == INVALID_HANDLE_VALUE) std::abort();
    // The room lies at the start of a buffer whose tail must stay untouched.
    std::vector<uint8_t> buffer(room + 64, 0xA5);
    std::vector<uint8_t> input(input_size, 0x11);
    DWORD returned = 0xFFFFFFFF;
    device_io_control(device, 0x222EEC, input.data(), input_size, buffer.data(), room, &returned);
    if (returned > room) std::abort();
    for (size_t i = room; i < buffer.size(); ++i)
        if (buffer[i] != 0xA5) std::abort();
    close_handle(device);
    return 0;
}
