// Private to platform/linux: the listening end that the COM server and the
// device server share (the socket file made safely, the accept loop, the peer
// check, one thread per client, stop), and what keeps clients from holding
// it: deadlines for idle connections and slow frames, one memory budget for
// the frames of all connections, and at the connection limit the client idle
// longest making way for a new one. What travels on a connection, and how a
// refused client is told so, stays with each server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/linux/com_wire.h"
#include "platform/types.h"

namespace wq::platform::detail {

class socket_server {
 public:
    struct impl;

    // An admitted client as its own thread sees it; its descriptor stays open
    // until the server joins the thread. Frames are read through it (as a
    // com_wire::frame_source): the first byte of a frame is awaited at most
    // the idle timeout, the rest of the frame must follow within the frame
    // timeout, and room for frames comes out of the server's budget. Both
    // timeouts are logged and answered timed_out.
    class client final : public com_wire::frame_source {
     public:
        int fd = -1;
        uint32_t uid = 0;
        int32_t pid = 0;

        com_wire::io_result receive(uint8_t* data, size_t size, bool frame_start) override;
        com_wire::io_result receive_some(uint8_t* data, size_t size, size_t& got) override;
        bool reserve(size_t bytes) override;
        void release(size_t bytes) override;
        // The frame is whole and its call runs: until begin_reply the client
        // is not made to give way. False when it already had to; the call is
        // then dropped unanswered (the client may send it again).
        bool begin_call();
        // The answer is being sent: a client chosen to give way now goes once
        // it is sent (end_call tells).
        void begin_reply();
        // The call is answered: the room its frames took goes back. False when
        // the client was chosen to give way meanwhile; it has been told so and
        // the connection ends.
        bool end_call();

     private:
        friend struct impl;
        com_wire::io_result take_bytes(uint8_t* data, size_t size, bool frame_start, bool whole, size_t& got);
        enum class phase { idle, receiving, serving, replying };

        impl* server_ = nullptr;
        std::mutex lock_;  // guards what follows; the acceptor reads it to choose who gives way
        phase phase_ = phase::idle;
        bool evicted_ = false;
        std::chrono::steady_clock::time_point last_active_{};
        std::chrono::steady_clock::time_point frame_deadline_{};
        size_t held_ = 0;  // room taken from the budget (only the client's thread)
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
        // Optional: tells a client that the server lets go of it before
        // reading a call (it was idle, or makes way for another), so that the
        // client may send its call again on a new connection.
        std::function<void(int fd)> goodbye;
        // Optional: called once the socket listens, before the first client
        // can be accepted.
        std::function<void()> listening;
        // Serves one client until it leaves or must be cut off. Runs on the
        // client's own thread.
        std::function<void(client& c)> serve;
    };

    struct settings {
        unsigned max_connections = 0;
        // Ends the lines that report an unsafe folder or a name taken by
        // another file.
        std::string not_started;
        // The Windows error for a folder that cannot be opened safely.
        DWORD (*folder_error)(int err) = error_from_errno;
        // Admits peers of every user, not only this user and root (a service
        // for the whole machine); the socket file is then open to all.
        bool any_user = false;
        // A client that starts no frame for idle_timeout_ms is disconnected;
        // so is one whose frame is not whole frame_timeout_ms after its first byte.
        unsigned idle_timeout_ms = 30000;
        unsigned frame_timeout_ms = 30000;
        // The bytes that the frames of all clients together may hold while
        // they are read and served; a frame that needs more is refused.
        size_t frame_budget = 64u * 1024 * 1024;
    };

    // Makes a missing folder owner-only (readable by all for any_user),
    // refuses one that is not private,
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

 private:
    explicit socket_server(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

// Writes "<prefix>: <line>\n" to standard error, for servers whose owner
// gave no log.
void log_line_to_stderr(const char* prefix, std::string_view line);

}  // namespace wq::platform::detail
