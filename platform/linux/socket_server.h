// Private to platform/linux: the listening end that the COM server and the
// device server share (the socket file made safely, the accept loop, the peer
// check, one thread per client, stop). What travels on a connection, and how
// a refused client is told so, stays with each server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/types.h"

namespace wq::platform::detail {

class socket_server {
 public:
    // An admitted client; its descriptor stays open until the server joins
    // the client's thread.
    struct peer {
        int fd = -1;
        uint32_t uid = 0;
        int32_t pid = 0;
    };

    enum class refusal {
        not_trusted,       // credentials that cannot be read, or another user's
        too_many_clients,  // the connection limit is reached
        no_thread,         // no thread could be started for the client
    };

    struct hooks {
        // One line, no line end.
        std::function<void(const std::string&)> log;
        // Tells a refused client why, if the protocol has a way; the server
        // then shuts the connection down and closes it.
        std::function<void(int fd, refusal why)> turn_away;
        // Optional: the first word to an admitted client, before its thread
        // starts; false drops the client without a further word.
        std::function<bool(int fd)> greet;
        // Optional: called once the socket listens, before the first client
        // can be accepted.
        std::function<void()> listening;
        // Serves one client until it leaves or must be cut off. Runs on the
        // client's own thread.
        std::function<void(const peer& client)> serve;
    };

    struct settings {
        unsigned max_connections = 0;
        // Ends the lines that report an unsafe folder or a name taken by
        // another file.
        std::string not_started;
        // The Windows error for a folder that cannot be opened safely.
        DWORD (*folder_error)(int err) = error_from_errno;
    };

    // Makes a missing folder owner-only, refuses one that is not private,
    // binds the socket file name in it (path is the file as a host path) and
    // accepts on a thread of its own. A stale socket of this user with no
    // server behind it is replaced; anything else under the name stays.
    // Null on failure with the thread's last error set: the folder's error as
    // settings.folder_error translates it, ERROR_ALREADY_EXISTS when the name
    // is taken or served, ERROR_FILENAME_EXCED_RANGE, ERROR_ACCESS_DENIED when
    // the bound name is not the socket, or the error of the failing system
    // call.
    static std::unique_ptr<socket_server> start(const std::string& folder, std::string path, std::string name,
                                                hooks calls, settings limits);

    // Stops accepting, cuts every client off after its current call, joins
    // their threads and removes the socket file. Idempotent.
    void stop();
    ~socket_server();

    const std::string& path() const;

    socket_server(const socket_server&) = delete;
    socket_server& operator=(const socket_server&) = delete;

    struct impl;

 private:
    explicit socket_server(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

// Writes "<prefix>: <line>\n" to standard error, for servers whose owner
// gave no log.
void log_line_to_stderr(const char* prefix, std::string_view line);

}  // namespace wq::platform::detail
