// The server end of a LocalServer32 class (platform/com.h): serves one object
// on a Unix stream socket to the proxies that CoCreateInstance hands out, so
// that a daemon (the core stand-in) answers execute_function for its clients.
// No system header here; the Linux implementation is
// platform/linux/com_server_linux.cpp.
//
// Who may call: a peer whose user (the kernel's record of the connecting
// process, SO_PEERCRED) is the server's own user or root, or any user for a
// server started for all of them (the object then tells callers apart with
// current_caller_uid). Any other peer is answered E_ACCESSDENIED, logged and
// disconnected. The socket file is
// owner-only (0600) in a folder that must be a real directory owned by this
// user or root and not writable by others (unless sticky); a missing runtime
// folder is created owner-only. A stale socket of this user with no server
// behind it is replaced; a link, any other file, or a live server under the
// name is left alone and start fails.
//
// What is served: method 0 answers whether the object's QueryInterface knows
// an interface id; execute_function (platform/core_interfaces.h) is called on
// the object's YL_core_disp_i or YL_core_service_disp_i, whichever the client
// asks for. A request for another class answers CLASS_E_CLASSNOTAVAILABLE. A
// client that breaks the frame format is logged and disconnected; the others
// go on being served. Calls reach the object one at a time unless the options
// say otherwise.
//
// What a client may hold: a connection that starts no request for the idle
// timeout, or whose request is not whole within the frame timeout of its
// first byte, is logged and disconnected. Room for a request grows as its
// bytes arrive, out of one budget for all connections; a request that finds
// the budget spent is answered RPC_E_SERVERCALL_RETRYLATER and disconnected.
// At the connection limit the client idle longest (else the one slowest
// inside a request) is disconnected to make way; only when every connection
// has a call running is a new one answered RPC_E_SERVERCALL_RETRYLATER. A
// client cut off between calls reconnects on its next call
// (platform/linux/com_create_linux.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace wq::platform {

class com_server {
 public:
    struct options {
        // Calls reach the object one at a time, as in a single-threaded apartment.
        bool serialise_calls = true;
        // Connections served at once; one more is answered
        // RPC_E_SERVERCALL_RETRYLATER and closed.
        unsigned max_connections = 64;
        // Peers of every user are served, not only this user and root; the
        // socket file is open to all (for a machine-wide service run by root).
        bool any_user = false;
        unsigned idle_timeout_ms = 30000;
        unsigned frame_timeout_ms = 30000;
        // Bytes that the requests of all connections together may hold.
        size_t frame_budget = 64u * 1024 * 1024;
        // Where refusals and broken frames are reported (one line each, no line
        // end); standard error when empty.
        std::function<void(std::string_view)> log;
    };

    // Binds the socket named as in a LocalServer32 value (an absolute host
    // path, or a file name in the user's runtime folder) and serves object as
    // class clsid from threads of its own. The server holds one reference to
    // the object until it stops. Null on failure, with the thread's last error
    // set: ERROR_INVALID_NAME for a name that is no socket file,
    // ERROR_ACCESS_DENIED for an unsafe folder, ERROR_ALREADY_EXISTS when the
    // name is taken, or the error of the failing system call.
    static std::unique_ptr<com_server> start(std::u16string_view socket, const GUID& clsid, IUnknown* object,
                                             options opts);
    static std::unique_ptr<com_server> start(std::u16string_view socket, const GUID& clsid, IUnknown* object)
    {
        return start(socket, clsid, object, options());
    }

    // Stops accepting, disconnects every client after its current call,
    // removes the socket file and releases the object. Idempotent.
    void stop();
    ~com_server();

    // The socket file as a host path.
    const std::string& host_path() const;

    com_server(const com_server&) = delete;
    com_server& operator=(const com_server&) = delete;

    struct impl;

 private:
    explicit com_server(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

// While the calling thread serves a remote call of a com_server: the user of
// the calling process (the kernel's record of it, as for the peer check). False
// on any other thread, and for calls that do not come through a server.
bool current_caller_uid(uint32_t& uid);

// For daemons: catch_stop_signals blocks SIGTERM and SIGINT in the calling
// thread and in every thread it starts afterwards (call it first in main,
// before any thread exists), so that they no longer end the process but wait
// for wait_for_stop_signal, which returns once one of them has arrived (at
// once if one came earlier).
void catch_stop_signals();
void wait_for_stop_signal();

}  // namespace wq::platform
