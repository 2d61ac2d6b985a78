// yl-core: the core service stand-in. Serves the per-user core class and the
// machine-wide core service class on Unix sockets with the answers of
// core_answers, holds the per-user core mutex while it runs, and stops
// cleanly on SIGTERM or SIGINT (sockets removed, mutex released).
//
//   yl-core [--policies PATH] [--keys PATH] [--request-log PATH]
//           [--user-socket NAME] [--service-socket NAME]
//           [--register] [--daemon] [--pid-file FILE]
//           [--host-provider [--host-socket NAME] [--host-log FILE]]
//   yl-core request [--all] [--xml] [KEYID...]
//
// PATH is a logical path, or a host path (beginning with "/") that is taken
// to its logical form. Without --policies/--keys/--request-log the settings
// of core_answers.h are used. NAME is a LocalServer32 value: an absolute host
// path or a file name in the runtime folder; the defaults are
// "yl-core-user.sock" in the user's runtime folder and
// "<machine runtime folder>/yl-core-service.sock" (platform/sandbox.h).
//
// Run by root, the service class serves the processes of every local user,
// each answered from that user's documents (core_answers.h); the per-user
// class serves root only.
//
// --register writes the two LocalServer32 registrations
// (HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{...}\LocalServer32) and the
// document paths given on the command line into the settings store once both
// sockets are bound and before readiness is reported, so that a core which
// does not come up (a second one of the user, a socket name taken) leaves the
// registrations of the running one alone.
// --host-provider makes yl-core host the local key provider as the core
// service does (provider_host.h): the module registered as InprocServer32 of
// CLSID_yl_local_provider is loaded and started once the core serves, its
// control class is served on the host socket (default "yl-core-host.sock"),
// and what the host sees goes to the host log (a host path; default the
// standard output). --register registers the control class too.
// "yl-core request" asks a hosting yl-core for keys (host_client.cpp) and
// names its terminal, on which a core detached with --daemon prompts.
// In the foreground yl-core prints "ready" on its standard output once both
// sockets accept calls. --daemon detaches: the command returns (exit 0) once
// the daemon serves, with the daemon's pid in the pid file (default
// "<user runtime folder>/yl-core.pid"). Exit codes: 0 after a clean stop,
// 1 on a start failure, 2 for a bad command line, 3 when a core of this user
// (same elevation) already runs.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core_client/yl_core_com.h"
#include "foundation/wq_sync.h"
#include "platform/child_process.h"
#include "platform/com_server.h"
#include "platform/drives.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "standins/core/core_answers.h"
#include "standins/core/host_client.h"
#include "standins/core/provider_host.h"

namespace {

namespace registry = wq::platform::registry;
using wq::platform::from_utf8;
using wq::platform::to_utf8;

struct command_line {
    std::u16string policies, keys, request_log;
    bool policies_given = false, keys_given = false, request_log_given = false;
    std::u16string user_socket = u"yl-core-user.sock";
    std::u16string service_socket;
    std::string pid_file;
    bool register_classes = false;
    bool daemon = false;
    bool host_provider = false;
    std::u16string host_socket = u"yl-core-host.sock";
    std::string host_log;
};

void report(const std::string& text)
{
    std::fprintf(stderr, "yl-core: %s\n", text.c_str());
}

std::string error_text(DWORD code)
{
    return "error " + std::to_string(code);
}

// A logical path as given, or a host path turned into one.
bool document_path(const std::string& given, std::u16string& logical)
{
    if (!given.empty() && given[0] == '/') return wq::platform::host_to_logical(given, logical);
    logical = from_utf8(given);
    return !logical.empty();
}

bool parse(int argc, char** argv, command_line& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (option == "--policies" || option == "--keys" || option == "--request-log") {
            std::u16string path;
            if (!value(text) || !document_path(text, path)) return false;
            if (option == "--policies") {
                options.policies = path;
                options.policies_given = true;
            } else if (option == "--keys") {
                options.keys = path;
                options.keys_given = true;
            } else {
                options.request_log = path;
                options.request_log_given = true;
            }
        } else if (option == "--user-socket" || option == "--service-socket") {
            if (!value(text) || text.empty()) return false;
            (option == "--user-socket" ? options.user_socket : options.service_socket) = from_utf8(text);
        } else if (option == "--pid-file") {
            if (!value(options.pid_file) || options.pid_file.empty()) return false;
        } else if (option == "--host-provider") {
            options.host_provider = true;
        } else if (option == "--host-socket") {
            if (!value(text) || text.empty()) return false;
            options.host_socket = from_utf8(text);
        } else if (option == "--host-log") {
            if (!value(options.host_log) || options.host_log.empty()) return false;
        } else if (option == "--register") {
            options.register_classes = true;
        } else if (option == "--daemon") {
            options.daemon = true;
        } else {
            return false;
        }
    }
    if (options.service_socket.empty())
        options.service_socket = from_utf8(wq::platform::machine_runtime_folder() + "/yl-core-service.sock");
    if (options.pid_file.empty()) options.pid_file = wq::platform::user_runtime_folder() + "/yl-core.pid";
    return true;
}

std::u16string class_key(const GUID& clsid)
{
    static const char16_t digits[] = u"0123456789ABCDEF";
    auto hex = [&](std::u16string& out, uint64_t value, int units) {
        for (int shift = (units - 1) * 4; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xf]);
    };
    std::u16string text = u"Software\\Classes\\CLSID\\{";
    hex(text, clsid.Data1, 8);
    text.push_back(u'-');
    hex(text, clsid.Data2, 4);
    text.push_back(u'-');
    hex(text, clsid.Data3, 4);
    text.push_back(u'-');
    hex(text, clsid.Data4[0], 2);
    hex(text, clsid.Data4[1], 2);
    text.push_back(u'-');
    for (int i = 2; i < 8; ++i) hex(text, clsid.Data4[i], 2);
    return text + u"}\\LocalServer32";
}

bool register_classes(const command_line& options)
{
    const auto machine = registry::root_key::local_machine;
    DWORD failed = registry::write_string(machine, class_key(CLSID_yl_core), u"", options.user_socket);
    if (failed == ERROR_SUCCESS)
        failed = registry::write_string(machine, class_key(CLSID_yl_core_service), u"", options.service_socket);
    if (failed == ERROR_SUCCESS && options.host_provider)
        failed = registry::write_string(machine, class_key(yl_core_standin::CLSID_yl_core_host), u"", options.host_socket);
    const struct { bool given; const char16_t* name; const std::u16string* value; } settings[] = {
        {options.policies_given, u"PoliciesFile", &options.policies},
        {options.keys_given, u"KeysFile", &options.keys},
        {options.request_log_given, u"RequestLog", &options.request_log},
    };
    for (const auto& s : settings)
        if (failed == ERROR_SUCCESS && s.given)
            failed = registry::write_string(machine, yl_core_standin::settings_key, s.name, *s.value);
    if (failed != ERROR_SUCCESS) report("cannot register the core classes: " + error_text(failed));
    return failed == ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "request") return yl_core_standin::run_request(argc - 1, argv + 1);
    command_line options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: yl-core [--policies PATH] [--keys PATH] [--request-log PATH]\n"
                     "               [--user-socket NAME] [--service-socket NAME]\n"
                     "               [--register] [--daemon] [--pid-file FILE]\n"
                     "               [--host-provider [--host-socket NAME] [--host-log FILE]]\n"
                     "       yl-core request [--all] [--xml] [KEYID...]\n");
        return 2;
    }
    yl_core_standin::sources from = yl_core_standin::sources_from_settings();
    if (options.policies_given) from.policies_file = options.policies;
    if (options.keys_given) from.keys_file = options.keys;
    if (options.request_log_given) from.request_log = options.request_log;

    // Detach before any thread exists and before the mutex is taken, so that
    // the daemon's own thread holds it.
    if (options.daemon && !wq::platform::daemonize()) {
        report("cannot detach: " + error_text(wq::platform::get_last_error()));
        return 1;
    }

    // The client's per-user guard expects a running core to hold the mutex
    // named with its elevation; a second core of the same user stays out.
    YL_core_com names(YL_core_com::user_mode);
    WQ_string with_elevation, without_elevation;
    if (!names.get_mutex_name_strings(&with_elevation, &without_elevation)) {
        report("cannot name the per-user core mutex");
        return 1;
    }
    WQ_mutex core_mutex(with_elevation.get_text(), false, false);
    bool timed_out = false;
    if (!core_mutex.lock(0, &timed_out)) {
        if (timed_out) {
            report("a core of this user is already running");
            return 3;
        }
        // Otherwise the previous holder died and the wait made the mutex ours.
        if (!core_mutex.get_handle()) {
            report("cannot open the per-user core mutex: " + error_text(wq::platform::get_last_error()));
            return 1;
        }
    }

    wq::platform::catch_stop_signals();
    auto answers = std::make_shared<yl_core_standin::core_answers>(from);
    yl_core_standin::core_object* object = new yl_core_standin::core_object(answers);
    auto user = wq::platform::com_server::start(options.user_socket, CLSID_yl_core,
                                                static_cast<YL_core_disp_i*>(object));
    const DWORD user_error = wq::platform::get_last_error();
    // Run by root, the service is the machine's, for every local user; each
    // is answered from that user's own documents (core_answers.h).
    wq::platform::com_server::options service_options;
    service_options.any_user = wq::platform::is_elevated();
    auto service = user ? wq::platform::com_server::start(options.service_socket, CLSID_yl_core_service,
                                                          static_cast<YL_core_disp_i*>(object), service_options)
                        : nullptr;
    const DWORD service_error = wq::platform::get_last_error();
    object->Release();
    if (!user || !service) {
        report(std::string("cannot serve on ") + to_utf8(user ? options.service_socket : options.user_socket) +
               ": " + error_text(user ? service_error : user_error));
        core_mutex.unlock();
        return 1;
    }
    if (options.register_classes && !register_classes(options)) {
        service->stop();
        user->stop();
        core_mutex.unlock();
        return 1;
    }
    const bool pid_written = wq::platform::write_pid_file(options.pid_file);
    if (!pid_written) {
        report("cannot write the pid file " + options.pid_file + ": " +
               error_text(wq::platform::get_last_error()));
        // A daemon is found only through its pid file.
        if (options.daemon) {
            service->stop();
            user->stop();
            core_mutex.unlock();
            return 1;
        }
    }

    // The provider is started once the core answers its calls; its control
    // class is served once it runs.
    std::unique_ptr<yl_core_standin::provider_host> host;
    std::unique_ptr<wq::platform::com_server> control;
    if (options.host_provider) {
        std::shared_ptr<std::FILE> log_file;
        if (!options.host_log.empty()) log_file.reset(std::fopen(options.host_log.c_str(), "a"), std::fclose);
        auto log = [log_file](const std::string& line) {
            std::FILE* out = log_file ? log_file.get() : stdout;
            std::fprintf(out, "host: %s\n", line.c_str());
            std::fflush(out);
        };
        host = std::make_unique<yl_core_standin::provider_host>(from.policies_file, from.keys_file, log);
        yl_core_standin::provider_host* hosted = host.get();
        answers->set_reset_observer([hosted](const char16_t* provider_id) {
            if (std::u16string_view(provider_id) == u"WqYlLocalProvider") hosted->keys_changed();
        });
        if (host->start()) {
            IUnknown* object = host->make_control_object();
            control = wq::platform::com_server::start(options.host_socket, yl_core_standin::CLSID_yl_core_host, object);
            object->Release();
        }
        if (!control) {
            report("cannot host the provider");
            host.reset();
            service->stop();
            user->stop();
            if (pid_written) wq::platform::remove_host_file(options.pid_file);
            core_mutex.unlock();
            return 1;
        }
    }

    if (options.daemon) {
        wq::platform::daemon_ready();
    } else {
        std::printf("ready\n");
        std::fflush(stdout);
    }

    wq::platform::wait_for_stop_signal();

    if (control) control->stop();
    host.reset();
    service->stop();
    user->stop();
    if (pid_written) wq::platform::remove_host_file(options.pid_file);
    core_mutex.unlock();
    return 0;
}
