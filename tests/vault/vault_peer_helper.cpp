// Test helper: drops to another user and opens a device, printing the
// Windows error the open gave ("0" when it opened).
//   vault_peer_helper UID NAME
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/device.h"
#include "platform/error.h"
#include "platform/text.h"

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    std::u16string name = wq::platform::from_utf8(argv[2]);
    HANDLE device = wq::platform::open_device(name, 0, wq::platform::FILE_SHARE_READ, wq::platform::OPEN_EXISTING, 0);
    DWORD error = device == INVALID_HANDLE_VALUE ? wq::platform::get_last_error() : 0;
    if (device != INVALID_HANDLE_VALUE) wq::platform::close_handle(device);
    std::printf("%u\n", error);
    return 0;
}
