// The listening end shared by platform/linux/com_server_linux.cpp and
// platform/linux/device_linux.cpp (platform/linux/socket_server.h). Only
// platform/linux may include system headers.
#include "platform/linux/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <list>
#include <new>
#include <thread>

#include "platform/device.h"
#include "platform/error.h"
#include "platform/linux/com_wire.h"
#include "platform/sandbox.h"

namespace wq::platform {

// Accepts the user this process runs as, and root. admit() applies it unless limits.any_user is
// set.
bool peer_is_trusted(uint32_t peer_uid) { return peer_uid == ::geteuid() || peer_uid == 0; }

}  // namespace wq::platform

namespace wq::platform::detail {

namespace wire = com_wire;

namespace {

constexpr int listen_backlog = 32;

// Both helpers return null so that start() can record the error and leave in one statement.
std::unique_ptr<socket_server> fail_with_errno(int err)
{
    set_last_error_from_errno(err);
    return nullptr;
}

std::unique_ptr<socket_server> fail_with(DWORD code)
{
    set_last_error(code);
    return nullptr;
}

}  // namespace

// The line is put together first so that it normally goes out in a single write and does not mix
// with the output of other threads. A short write goes on from where it stopped, and an error
// other than EINTR drops the rest.
void log_line_to_stderr(const char* prefix, std::string_view line)
{
    std::string text = prefix;
    text.append(": ");
    text.append(line);
    text.push_back('\n');
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(2, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        at += written;
        left -= static_cast<size_t>(written);
    }
}

// State shared by one acceptor thread and one thread per connection. The acceptor admits, evicts
// and reaps, while a connection's thread runs the serve hook. A client's phase, last activity and
// eviction mark are what the two sides share, under that client's lock_.
struct socket_server::impl {
    struct connection {
        client peer;
        // Set as the last act of serve(), so that reap_finished() can join without waiting for a
        // running call.
        std::atomic<bool> done{false};
        std::thread thread;
    };

    hooks calls;
    settings limits;
    std::string path;
    std::string name;
    int folder_fd = -1;
    int listen_fd = -1;
    // Zero until start() has bound the socket, which keeps shut_down() from removing a file this
    // server did not make.
    ino_t socket_inode = 0;
    // A pipe whose one byte, written by shut_down(), ends the acceptor's poll. The byte is not
    // read back, so the read end stays ready for whichever poll comes next.
    int wake[2] = {-1, -1};
    std::thread acceptor;
    // Touched only by the acceptor thread until stop() has joined it.
    std::list<std::unique_ptr<connection>> connections;
    // Bytes reserved by the clients together, held against limits.frame_budget by reserve() and
    // release().
    std::atomic<size_t> budget_used{0};
    bool stopped = false;

    void log(const std::string& line) const { calls.log(line); }

    // Runs at the start of admit(), so a finished connection keeps its descriptor until the next
    // client comes or the server stops.
    void reap_finished()
    {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                // Closed after the join, since the number could otherwise be given to a new
                // connection while the old thread still used it.
                wire::close_fd((*it)->peer.fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // At the limit, the client that has waited longest without a call to
    // serve gives way: first one idle between frames, else one inside a slow
    // frame. One whose call runs never does. False when every client is busy.
    bool make_room(int32_t newcomer)
    {
        // Who gives way first: idle between calls, then slow inside a frame,
        // then one whose answer is on its way (it goes once it is sent).
        auto rank = [](client::phase p) { return p == client::phase::idle ? 0 : p == client::phase::receiving ? 1 : 2; };
        size_t counted = 0;
        connection* victim = nullptr;
        client::phase victim_phase = client::phase::idle;
        std::chrono::steady_clock::time_point victim_since{};
        for (auto& c : connections) {
            std::lock_guard<std::mutex> hold(c->peer.lock_);
            // An evicted client has already given up its place, so it neither counts nor can be
            // chosen twice, though its thread may still be finishing.
            if (c->peer.evicted_) continue;
            ++counted;
            const client::phase p = c->peer.phase_;
            if (p == client::phase::serving) continue;
            // The lower rank wins, and the older last_active_ breaks a tie. With clients idle for
            // 5 s and 9 s and one slow inside a frame for 20 s, the one idle for 9 s goes.
            if (!victim || rank(p) < rank(victim_phase) ||
                (rank(p) == rank(victim_phase) && c->peer.last_active_ < victim_since)) {
                victim = c.get();
                victim_phase = p;
                victim_since = c->peer.last_active_;
            }
        }
        if (counted < limits.max_connections) return true;
        if (!victim) return false;
        bool now = false;
        {
            std::lock_guard<std::mutex> hold(victim->peer.lock_);
            // begin_call() reads this mark under the same lock, so a client either entered its
            // call before the mark or is refused the call. If the call got in first, the
            // connection is left up and end_call() ends it.
            victim->peer.evicted_ = true;
            // The phase may have moved on since it was looked at.
            now = victim->peer.phase_ == client::phase::idle || victim->peer.phase_ == client::phase::receiving;
        }
        if (now) {
            // Its thread writes nothing while no call runs, so the word is ours to send.
            if (calls.goodbye) calls.goodbye(victim->peer.fd);
            ::shutdown(victim->peer.fd, SHUT_RDWR);
        }
        log(path + ": disconnected process " + std::to_string(victim->peer.pid) +
            (victim_phase == client::phase::idle        ? ", idle,"
             : victim_phase == client::phase::receiving ? ", slow inside a frame,"
                                                        : " after its answer") +
            " to serve process " + std::to_string(newcomer));
        return true;
    }

    // Answers a connection that is not served as its protocol says, then closes it.
    void turn_away(int fd, refusal why)
    {
        // The answer is sent before the write side is shut, so the client reads it and then the
        // end of the stream.
        calls.turn_away(fd, why);
        ::shutdown(fd, SHUT_WR);
        wire::close_fd(fd);
    }

    void accept_loop()
    {
        for (;;) {
            pollfd waits[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                log("poll failed: " + std::string(strerror(errno)));
                return;
            }
            // Looked at before the listener, so a stop wins over clients still waiting to be
            // accepted.
            if (waits[1].revents) return;
            if (!(waits[0].revents & POLLIN)) continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // These concern one connection attempt or an interrupted call, not the listener,
                // so the loop simply polls again.
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                log("accept failed: " + std::string(strerror(errno)));
                // Out of descriptors or memory: give the system a moment rather than spin.
                pollfd pause{wake[0], POLLIN, 0};
                // Waits on the wake pipe rather than sleeping, so that a stop cuts the 100 ms
                // short.
                if (::poll(&pause, 1, 100) > 0) return;
                continue;
            }
            admit(fd);
        }
    }

    // Runs on the acceptor thread and owns fd: every early return closes it, directly or through
    // turn_away(), and otherwise the new connection takes it over.
    void admit(int fd)
    {
        // Done before make_room() so that clients which have already finished do not count against
        // the limit.
        reap_finished();
        uint32_t uid = 0;
        int32_t pid = 0;
        if (!wire::peer_credentials(fd, uid, pid)) {
            log(path + ": refused a client whose credentials cannot be read");
            turn_away(fd, refusal::not_trusted);
            return;
        }
        if (!limits.any_user && !peer_is_trusted(uid)) {
            log(path + ": refused a client of user " + std::to_string(uid) + " (process " + std::to_string(pid) +
                ")");
            turn_away(fd, refusal::not_trusted);
            return;
        }
        if (!make_room(pid)) {
            log(path + ": refused process " + std::to_string(pid) + ": too many clients");
            turn_away(fd, refusal::too_many_clients);
            return;
        }
        // A client that does not take its replies holds its call, and with it
        // its place, only as long as a slow frame may.
        timeval send_limit{};
        // Split into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
        send_limit.tv_sec = limits.frame_timeout_ms / 1000;
        send_limit.tv_usec = static_cast<suseconds_t>(limits.frame_timeout_ms % 1000) * 1000;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        auto entry = std::make_unique<connection>();
        entry->peer.fd = fd;
        entry->peer.uid = uid;
        entry->peer.pid = pid;
        entry->peer.server_ = this;
        entry->peer.last_active_ = std::chrono::steady_clock::now();
        connection* c = entry.get();
        // Called before the thread exists, so whatever the hook sends comes ahead of anything
        // serve sends. A false result closes the connection without a refusal.
        if (calls.greet && !calls.greet(fd)) {
            wire::close_fd(fd);
            return;
        }
        try {
            // The thread gets the plain pointer because entry is moved into the list below. The
            // connection itself stays at the same address.
            entry->thread = std::thread([this, c] { serve(*c); });
        } catch (const std::exception&) {
            log(path + ": no thread for process " + std::to_string(pid));
            turn_away(fd, refusal::no_thread);
            return;
        }
        connections.push_back(std::move(entry));
    }

    void serve(connection& c)
    {
        calls.serve(c.peer);
        // Gives back what the handler still had reserved, for example when it left in the middle
        // of a frame, so that the shared budget does not shrink for the other clients.
        c.peer.release(c.peer.held_);
        // The client learns at once that it is cut off; the descriptor itself
        // is closed by whoever joins this thread.
        ::shutdown(c.peer.fd, SHUT_RDWR);
        // Must stay last: once it is set, the acceptor may join this thread and destroy the
        // connection.
        c.done.store(true);
    }

    // The inode is compared because another server may have put its own socket under the same name
    // since; that one is left in place.
    void remove_socket_file()
    {
        struct stat st {};
        if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_ino == socket_inode)
            ::unlinkat(folder_fd, name.c_str(), 0);
    }

    // Ends the acceptor first, because the connection list belongs to it until it is joined. The
    // flag makes a second call do nothing, as when the destructor follows stop().
    void shut_down()
    {
        if (stopped) return;
        stopped = true;
        // Not joinable when start() failed before the thread was made.
        if (acceptor.joinable()) {
            char byte = 1;
            while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
            }
            acceptor.join();
        }
        wire::close_fd(listen_fd);
        listen_fd = -1;
        if (folder_fd >= 0 && socket_inode != 0) remove_socket_file();
        // Every connection is shut before the first join, so the threads wind up side by side and
        // not one after another.
        for (auto& c : connections) ::shutdown(c->peer.fd, SHUT_RDWR);
        for (auto& c : connections) {
            c->thread.join();
            wire::close_fd(c->peer.fd);
        }
        connections.clear();
        for (int& fd : wake) {
            wire::close_fd(fd);
            fd = -1;
        }
        wire::close_fd(folder_fd);
        folder_fd = -1;
    }

    // Also the clean-up for start(): an early return there destroys the half-built state, which
    // closes what had been opened and removes a socket already bound.
    ~impl() { shut_down(); }
};

namespace {

// Turns a deadline into a poll timeout: 250.7 ms left gives 251, a deadline already past gives 0,
// which makes poll return at once, and very long waits are capped at INT32_MAX.
int milliseconds_until(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Rounded up, so that a wait does not end just short of its deadline.
    return static_cast<int>(left.count() < INT32_MAX - 1 ? left.count() + 1 : INT32_MAX);
}

}  // namespace

// Fills the whole buffer or fails. frame_start marks the first read of a frame, which waits under
// the idle limit and sets the deadline that the frame's later reads share.
com_wire::io_result socket_server::client::receive(uint8_t* data, size_t size, bool frame_start)
{
    size_t got = 0;
    return take_bytes(data, size, frame_start, true, got);
}

// Returns as soon as some bytes have come and reports how many in got. It runs against the current
// frame's deadline, so a receive() with frame_start must have come before it.
com_wire::io_result socket_server::client::receive_some(uint8_t* data, size_t size, size_t& got)
{
    return take_bytes(data, size, false, false, got);
}

// Bytes as they come: all size of them when whole, else at least one.
com_wire::io_result socket_server::client::take_bytes(uint8_t* data, size_t size, bool frame_start, bool whole,
                                                     size_t& done)
{
    using clock = std::chrono::steady_clock;
    const settings& limits = server_->limits;
    done = 0;
    // While this holds, silence is an idle client and an end of stream is an orderly close. After
    // the first byte, the same events mean a slow or broken frame.
    bool waiting_for_first = frame_start;
    clock::time_point deadline =
        frame_start ? clock::now() + std::chrono::milliseconds(limits.idle_timeout_ms) : frame_deadline_;
    // Bytes already waiting are taken at once; only an empty socket is waited on.
    bool must_wait = false;
    while (done < size && (whole || done == 0)) {
        pollfd wait{fd, POLLIN, 0};
        // With must_wait false, ready is taken as 1 and recv is tried without a poll. An EAGAIN
        // from recv then turns the wait on for the next round.
        int ready = must_wait ? ::poll(&wait, 1, milliseconds_until(deadline)) : 1;
        must_wait = false;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return com_wire::io_result::failed;
        if (ready == 0) {
            if (waiting_for_first && server_->calls.goodbye) server_->calls.goodbye(fd);
            server_->log(server_->path + ": process " + std::to_string(pid) +
                         (waiting_for_first ? " sent nothing for " + std::to_string(limits.idle_timeout_ms) + " ms"
                                            : " sent a frame too slowly") +
                         "; disconnected");
            return com_wire::io_result::timed_out;
        }
        ssize_t got = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            must_wait = errno == EAGAIN;
            continue;
        }
        // make_room() shuts the socket of a client it evicts, which looks here like the peer
        // closing, so evicted_ tells the two apart.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            std::lock_guard<std::mutex> hold(lock_);
            // One that made way for another was logged when it did.
            if (evicted_) return com_wire::io_result::timed_out;
            return waiting_for_first ? com_wire::io_result::closed : com_wire::io_result::failed;
        }
        if (got < 0) return com_wire::io_result::failed;
        if (waiting_for_first) {
            waiting_for_first = false;
            const clock::time_point now = clock::now();
            // Fixed once per frame and not moved by later bytes. With a limit of 5000 ms and a
            // header that took 3000 ms, the body has 2000 ms left.
            frame_deadline_ = now + std::chrono::milliseconds(limits.frame_timeout_ms);
            deadline = frame_deadline_;
            std::lock_guard<std::mutex> hold(lock_);
            // From here make_room() ranks this client behind the idle ones, with its waiting time
            // counted from the frame's first byte.
            phase_ = phase::receiving;
            last_active_ = now;
        }
        done += static_cast<size_t>(got);
    }
    return com_wire::io_result::ok;
}

// Adds first and checks afterwards, so two threads cannot both take the last free bytes. With a
// budget of 100 and 80 in use, a request for 30 reaches 110, is taken back and fails. The second
// test catches a sum that wraps around.
bool socket_server::client::reserve(size_t bytes)
{
    std::atomic<size_t>& used = server_->budget_used;
    size_t before = used.fetch_add(bytes);
    if (before + bytes > server_->limits.frame_budget || before + bytes < before) {
        used.fetch_sub(bytes);
        return false;
    }
    held_ += bytes;
    return true;
}

void socket_server::client::release(size_t bytes)
{
    // Capped at what this client holds, so that the shared counter is not lowered by bytes it did
    // not reserve.
    if (bytes > held_) bytes = held_;
    held_ -= bytes;
    server_->budget_used.fetch_sub(bytes);
}

// False means the client was evicted before its call began, and the call must not run. Once the
// phase is serving, make_room() passes this client over.
bool socket_server::client::begin_call()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (evicted_) return false;
    phase_ = phase::serving;
    return true;
}

// Makes the client open to eviction again, though last in rank. The connection is then left up
// until the answer is out and end_call() reports the eviction.
void socket_server::client::begin_reply()
{
    std::lock_guard<std::mutex> hold(lock_);
    phase_ = phase::replying;
}

// Returns the frame's bytes to the budget and makes the client idle again. False tells the caller
// to stop serving this client. The goodbye is sent here because make_room() does not write while
// an answer may be under way.
bool socket_server::client::end_call()
{
    release(held_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A client chosen to give way while its answer was sent goes now.
        if (!evicted_) {
            phase_ = phase::idle;
            last_active_ = std::chrono::steady_clock::now();
            return true;
        }
    }
    if (server_->calls.goodbye) server_->calls.goodbye(fd);
    return false;
}

socket_server::socket_server(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

// Defined here because impl must be a complete type where the unique_ptr destroys it. That
// destruction also stops the server.
socket_server::~socket_server() = default;

// Returns after the acceptor and every connection thread have been joined, so it waits for calls
// still running and must not be called from one of those threads.
void socket_server::stop() { impl_->shut_down(); }

const std::string& socket_server::path() const { return impl_->path; }

// Makes the folder, clears a stale socket, binds, sets the mode, listens and then starts the
// acceptor. A failed step returns null with the last error set.
std::unique_ptr<socket_server> socket_server::start(const std::string& folder, std::string path, std::string name,
                                                    hooks calls, settings limits)
{
    auto state = std::make_unique<impl>();
    state->path = std::move(path);
    state->name = std::move(name);
    state->calls = std::move(calls);
    state->limits = std::move(limits);
    // A folder made for a service of every user must let them reach the socket.
    if (!ensure_folder(folder, state->limits.any_user ? 0755 : 0700)) return fail_with_errno(errno);
    state->folder_fd = wire::open_safe_folder(folder);
    if (state->folder_fd < 0) {
        // Kept in a local because logging may change errno before folder_error sees it.
        int err = errno;
        if (err == EACCES) state->log(folder + ": not a private folder; " + state->limits.not_started);
        return fail_with(state->limits.folder_error(err));
    }

    // Whatever holds the name already: a stale socket of ours goes, anything else stays.
    struct stat st {};
    if (::fstatat(state->folder_fd, state->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            state->log(state->path + ": the name is taken by another file; " + state->limits.not_started);
            return fail_with(ERROR_ALREADY_EXISTS);
        }
        // Tells a live socket from a stale one: if the connection succeeds, another server is
        // listening and the name is taken. ECONNREFUSED means that nobody listens any more, so the
        // file can be replaced.
        int probe = wire::connect_socket(state->folder_fd, state->name);
        if (probe >= 0) {
            wire::close_fd(probe);
            return fail_with(ERROR_ALREADY_EXISTS);
        }
        if (errno != ECONNREFUSED) return fail_with_errno(errno);
        // ENOENT is fine, as the name is then free anyway.
        if (::unlinkat(state->folder_fd, state->name.c_str(), 0) != 0 && errno != ENOENT)
            return fail_with_errno(errno);
    }

    state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listen_fd < 0) return fail_with_errno(errno);
    std::string address = wire::socket_address(state->folder_fd, state->name);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // A length equal to the array is refused too, because the copy below includes the terminating
    // zero.
    if (address.size() >= sizeof at.sun_path) return fail_with(ERROR_FILENAME_EXCED_RANGE);
    memcpy(at.sun_path, address.c_str(), address.size() + 1);
    if (::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        return errno == EADDRINUSE ? fail_with(ERROR_ALREADY_EXISTS) : fail_with_errno(errno);
    if (::fstatat(state->folder_fd, state->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
        return fail_with(ERROR_ACCESS_DENIED);
    // Remembered so that shut_down() can recognise its own socket file. From here on, a failure
    // also removes that file.
    state->socket_inode = st.st_ino;
    const mode_t socket_mode = state->limits.any_user ? 0666 : S_IRUSR | S_IWUSR;
    // The mode is set before listen, so no client can connect while the socket still has the
    // permissions bind gave it.
    if (::fchmodat(state->folder_fd, state->name.c_str(), socket_mode, 0) != 0 ||
        ::listen(state->listen_fd, listen_backlog) != 0 || ::pipe2(state->wake, O_CLOEXEC) != 0)
        return fail_with_errno(errno);

    // Called once clients can connect, though the acceptor is not running yet. Until it is, they
    // wait in the listen backlog.
    if (state->calls.listening) state->calls.listening();
    // Stays valid when state is moved into the socket_server, since the impl itself does not move.
    impl* raw = state.get();
    try {
        state->acceptor = std::thread([raw] { raw->accept_loop(); });
    } catch (const std::exception&) {
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    }
    return std::unique_ptr<socket_server>(new socket_server(std::move(state)));
}

}  // namespace wq::platform::detail
