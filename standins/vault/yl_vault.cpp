// yl-vault: the vault driver's stand-in. Serves the device "\\.\GvdTULOV"
// (a socket in the user's runtime folder, platform/device.h) to peers of
// its own user or root and answers the channel's envelope (vault_service.h),
// holding loaded keys in memory only; they are wiped when unloaded and when
// it stops.
//
//   yl-vault [--daemon] [--device NAME] [--pid-file PATH]
//
// In the foreground it prints "ready" once it serves; with --daemon it
// detaches and its starter returns 0 once it serves (1 if it could not).
// SIGTERM or SIGINT stops it; it then exits with 0.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/com_server.h"
#include "platform/device.h"
#include "platform/error.h"
#include "platform/text.h"
#include "standins/vault/vault_service.h"

namespace {

constexpr const char* usage = "usage: yl-vault [--daemon] [--device NAME] [--pid-file PATH]\n";
// Envelopes with a key inside are a few hundred bytes; anything near this is not a request.
constexpr DWORD max_request_bytes = 64 * 1024;

}  // namespace

int main(int argc, char** argv)
{
    bool detach = false;
    std::string device = "GvdTULOV";
    std::string pid_file;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--daemon") {
            detach = true;
        } else if (args[i] == "--device" && i + 1 < args.size()) {
            device = args[++i];
        } else if (args[i] == "--pid-file" && i + 1 < args.size()) {
            pid_file = args[++i];
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    if (detach && !wq::platform::daemonize()) {
        std::cerr << "yl-vault: cannot detach\n";
        return 1;
    }
    wq::platform::catch_stop_signals();

    yl_vault::vault_service vault;
    wq::platform::device_server::options options;
    options.max_input = max_request_bytes;
    options.log = [](std::string_view line) { std::cerr << "yl-vault: " << line << "\n"; };
    auto server = wq::platform::device_server::start(
        u"\\\\.\\" + wq::platform::from_utf8(device),
        [&vault](const wq::platform::device_server::request& call, std::vector<uint8_t>& output) -> DWORD {
            // The server admits only these peers already; the vault holds keys, so it checks again.
            if (!wq::platform::peer_is_trusted(call.peer_uid)) return ERROR_ACCESS_DENIED;
            return vault.answer(call.control_code, call.input, call.input_size, call.output_capacity, output);
        },
        options);
    if (!server) {
        std::cerr << "yl-vault: cannot serve \\\\.\\" << device << ": error " << wq::platform::get_last_error()
                  << "\n";
        return 1;
    }
    if (!pid_file.empty() && !wq::platform::write_pid_file(pid_file)) {
        std::cerr << "yl-vault: cannot write " << pid_file << "\n";
        return 1;
    }
    if (detach) {
        wq::platform::daemon_ready();
    } else {
        std::cout << "ready" << std::endl;
    }

    wq::platform::wait_for_stop_signal();
    server->stop();
    vault.clear();
    if (!pid_file.empty()) wq::platform::remove_host_file(pid_file);
    return 0;
}
