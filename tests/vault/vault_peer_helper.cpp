// Test helper for the device tests, for what the platform calls cannot do.
//   vault_peer_helper UID NAME      drops to user UID, opens device NAME and
//                                   prints the Windows error ("0": opened)
//   vault_peer_helper frames PATH   connects to the device socket PATH again
//                                   and again and breaks the wire format in
//                                   every way it can; prints "done"
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/error.h"
#include "platform/text.h"

namespace {

int open_as_other_user(const char* uid_text, const char* name)
{
    auto uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    HANDLE device = wq::platform::open_device(wq::platform::from_utf8(name), 0, wq::platform::FILE_SHARE_READ,
                                              wq::platform::OPEN_EXISTING, 0);
    DWORD error = device == INVALID_HANDLE_VALUE ? wq::platform::get_last_error() : 0;
    if (device != INVALID_HANDLE_VALUE) wq::platform::close_handle(device);
    std::printf("%u\n", error);
    return 0;
}

int connect_to(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void put_u32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Sends bytes and then either ends its side and reads whatever comes back
// until the server closes, or just goes away.
void send_and_leave(const std::string& path, const std::vector<uint8_t>& frame, bool wait_for_server)
{
    int fd = connect_to(path);
    if (fd < 0) return;
    if (!frame.empty()) [[maybe_unused]] ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (wait_for_server) {
        ::shutdown(fd, SHUT_WR);
        char sink[256];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }
    ::close(fd);
}

int break_frames(const std::string& path)
{
    constexpr uint32_t request_magic = 0x31514457;  // "WDQ1"
    std::vector<std::vector<uint8_t>> frames;
    frames.push_back({});                          // connect and leave
    frames.push_back({0x57, 0x44});                // half a magic
    std::vector<uint8_t> f;
    put_u32(f, 0x12345678);                        // wrong magic
    put_u32(f, 0x222EEC);
    put_u32(f, 0);
    put_u32(f, 16);
    frames.push_back(f);
    f.clear();
    put_u32(f, request_magic);                     // input far beyond any limit
    put_u32(f, 0x222EEC);
    put_u32(f, 0xFFFFFFFF);
    put_u32(f, 16);
    frames.push_back(f);
    f.clear();
    put_u32(f, request_magic);                     // capacity beyond the limit
    put_u32(f, 0x222EEC);
    put_u32(f, 16);
    put_u32(f, 0xFFFFFFFF);
    frames.push_back(f);
    f.clear();
    put_u32(f, request_magic);                     // input announced, half sent
    put_u32(f, 0x222EEC);
    put_u32(f, 100);
    put_u32(f, 1040);
    f.insert(f.end(), 50, 0xAB);
    frames.push_back(f);
    for (const auto& frame : frames) {
        send_and_leave(path, frame, true);
        send_and_leave(path, frame, false);
    }
    std::printf("done\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    if (std::string(argv[1]) == "frames") return break_frames(argv[2]);
    return open_as_other_user(argv[1], argv[2]);
}
