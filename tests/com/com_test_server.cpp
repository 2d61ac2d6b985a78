// A local server for the COM tests, in a process of its own:
//   com_test_server serve SOCKET user|service [UID]
//       (as user UID when given) serves the echo object (echo_object.h) as the per-user or the service
//       core class on SOCKET, prints "ready" once it listens, then one line
//       "log: ..." for each report of the server, and stops on SIGTERM;
//   com_test_server call-as UID
//       becomes user UID, creates the per-user core class through the class
//       registry and prints the HRESULT as eight hexadecimal digits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/com_server.h"
#include "platform/text.h"
#include "tests/com/echo_object.h"

namespace {

int serve(const char* socket, const std::string& which, const char* uid)
{
    if (uid) {
        unsigned id = static_cast<unsigned>(std::strtoul(uid, nullptr, 10));
        if (::setgid(id) != 0 || ::setuid(id) != 0) return 2;
    }
    wq::platform::catch_stop_signals();
    auto* object = new wq::test::echo_object;
    const GUID& clsid = which == "service" ? CLSID_yl_core_service : CLSID_yl_core;
    wq::platform::com_server::options options;
    options.log = [](std::string_view line) {
        std::printf("log: %.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
    };
    auto server = wq::platform::com_server::start(wq::platform::from_utf8(socket), clsid,
                                                  static_cast<YL_core_disp_i*>(object), options);
    static_cast<YL_core_disp_i*>(object)->Release();
    if (!server) {
        std::fprintf(stderr, "cannot serve %s\n", socket);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    wq::platform::wait_for_stop_signal();
    server->stop();
    return 0;
}

int call_as(unsigned uid)
{
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
    CoInitialize(nullptr);
    void* out = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, &out);
    if (out) static_cast<YL_core_disp_i*>(out)->Release();
    CoUninitialize();
    std::printf("%08X\n", static_cast<unsigned>(hr));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && (argc == 4 || argc == 5)) return serve(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    if (mode == "call-as" && argc == 3) return call_as(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    std::fprintf(stderr, "usage: com_test_server serve SOCKET user|service [UID] | call-as UID\n");
    return 64;
}
