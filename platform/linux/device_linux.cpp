// Linux side of platform/device.h: device names as Unix sockets in the
// runtime folder, the control call over them, and the server end for the
// stand-ins of drivers. Only platform/linux may include system headers.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <new>
#include <thread>

#include "platform/device.h"
#include "platform/error.h"
#include "platform/linux/com_wire.h"
#include "platform/linux/kernel_object.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace wq::platform {

namespace wire = com_wire;

namespace {

constexpr uint32_t hello_magic = 0x31484457;    // "WDH1" as bytes on the wire
constexpr uint32_t request_magic = 0x31514457;  // "WDQ1"
constexpr uint32_t reply_magic = 0x31504457;    // "WDP1"
constexpr size_t hello_bytes = 8;
constexpr size_t request_header_bytes = 16;
constexpr size_t reply_header_bytes = 12;
constexpr size_t max_device_name = 64;
constexpr int listen_backlog = 32;
// A socket under a device's name that never greets is not a device.
constexpr int hello_timeout_seconds = 10;
constexpr DWORD ERROR_BUSY = 170;

void put_u32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t get_u32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

void wipe(void* at, size_t size)
{
    if (at && size) ::explicit_bzero(at, size);
}

// A byte vector that is wiped before it goes.
struct wiped_bytes {
    std::vector<uint8_t> bytes;
    ~wiped_bytes() { wipe(bytes.data(), bytes.capacity()); }
};

bool send_all(int fd, const void* data, size_t size, bool more = false)
{
    const auto* at = static_cast<const uint8_t*>(data);
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (size > 0) {
        ssize_t sent = ::send(fd, at, size, flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

enum class receive_result { ok, closed, failed };

// closed: the peer ended the stream before the first byte.
receive_result receive_all(int fd, void* data, size_t size)
{
    auto* at = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, at + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return got == 0 ? receive_result::closed : receive_result::failed;
        if (n < 0) return receive_result::failed;
        got += static_cast<size_t>(n);
    }
    return receive_result::ok;
}

void set_receive_timeout(int fd, int seconds)
{
    timeval limit{};
    limit.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

bool name_character(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
           c == u'_' || c == u'.';
}

// "\\.\NAME" gives NAME; false for anything else.
bool device_socket_name(std::u16string_view device, std::string& name)
{
    constexpr std::u16string_view prefix = u"\\\\.\\";
    if (device.size() <= prefix.size() || device.substr(0, prefix.size()) != prefix) return false;
    std::u16string_view rest = device.substr(prefix.size());
    if (rest.size() > max_device_name || rest == u"." || rest == u"..") return false;
    for (char16_t c : rest)
        if (!name_character(c)) return false;
    name = to_utf8(rest);
    return true;
}

// An open device: the connected socket, dead once the server broke off.
class device_object final : public detail::kernel_object {
 public:
    explicit device_object(int fd) : fd_(fd) {}
    ~device_object() override { wire::close_fd(fd_); }
    bool waitable() const override { return false; }
    detail::take_result try_take(bool) override { return detail::take_result::busy; }
    bool prepare_sleep(uint32_t*&, uint32_t&) override { return false; }
    bool wakes_one() const override { return false; }

    bool call(DWORD code, const void* input, DWORD input_size, void* output, DWORD output_size, DWORD* returned)
    {
        std::lock_guard<std::mutex> one_at_a_time(lock_);
        if (broken_) return fail(ERROR_GEN_FAILURE);
        uint8_t header[request_header_bytes];
        put_u32(header, request_magic);
        put_u32(header + 4, code);
        put_u32(header + 8, input_size);
        put_u32(header + 12, output_size);
        // The input goes out whole before any output arrives, so the two may share a buffer.
        if (!send_all(fd_, header, sizeof header, input_size > 0) ||
            (input_size > 0 && !send_all(fd_, input, input_size)))
            return break_off();
        uint8_t answer[reply_header_bytes];
        if (receive_all(fd_, answer, sizeof answer) != receive_result::ok || get_u32(answer) != reply_magic)
            return break_off();
        DWORD error = get_u32(answer + 4);
        DWORD count = get_u32(answer + 8);
        if (count > output_size) return break_off();
        if (count > 0 && receive_all(fd_, output, count) != receive_result::ok) return break_off();
        *returned = count;
        if (error != ERROR_SUCCESS) return fail(error);
        return true;
    }

 private:
    static bool fail(DWORD error)
    {
        set_last_error(error);
        return false;
    }
    bool break_off()
    {
        broken_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        return fail(ERROR_GEN_FAILURE);
    }

    int fd_;
    std::mutex lock_;
    bool broken_ = false;  // guarded by lock_
};

DWORD error_of_connect(int err)
{
    switch (err) {
    case ENOENT:
    case ECONNREFUSED:
        return ERROR_FILE_NOT_FOUND;
    case ENOTSOCK:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENOTDIR:
        return ERROR_ACCESS_DENIED;
    default:
        return error_from_errno(err);
    }
}

HANDLE fail_open(DWORD error)
{
    set_last_error(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool peer_is_trusted(uint32_t peer_uid) { return peer_uid == ::geteuid() || peer_uid == 0; }

HANDLE open_device(std::u16string_view name, DWORD, DWORD, DWORD disposition, DWORD)
{
    std::string socket_name;
    if (!device_socket_name(name, socket_name)) return fail_open(ERROR_INVALID_NAME);
    if (disposition != OPEN_EXISTING) return fail_open(ERROR_INVALID_PARAMETER);
    std::string folder = user_runtime_folder();
    if (folder.empty()) return fail_open(ERROR_FILE_NOT_FOUND);
    int folder_fd = wire::open_safe_folder(folder);
    if (folder_fd < 0) return fail_open(error_of_connect(errno));
    int fd = wire::connect_socket(folder_fd, socket_name);
    int connect_error = errno;
    wire::close_fd(folder_fd);
    if (fd < 0) return fail_open(error_of_connect(connect_error));

    uint32_t server_uid = 0;
    int32_t server_pid = 0;
    if (!wire::peer_credentials(fd, server_uid, server_pid) || !peer_is_trusted(server_uid)) {
        wire::close_fd(fd);
        return fail_open(ERROR_ACCESS_DENIED);
    }
    set_receive_timeout(fd, hello_timeout_seconds);
    uint8_t hello[hello_bytes];
    bool greeted = receive_all(fd, hello, sizeof hello) == receive_result::ok && get_u32(hello) == hello_magic;
    if (!greeted || get_u32(hello + 4) != ERROR_SUCCESS) {
        wire::close_fd(fd);
        return fail_open(greeted ? get_u32(hello + 4) : ERROR_GEN_FAILURE);
    }
    set_receive_timeout(fd, 0);

    std::shared_ptr<device_object> device;
    try {
        device = std::make_shared<device_object>(fd);
    } catch (const std::bad_alloc&) {
        wire::close_fd(fd);
        return fail_open(ERROR_NOT_ENOUGH_MEMORY);
    }
    HANDLE handle = detail::insert_handle(std::move(device));
    return handle ? handle : INVALID_HANDLE_VALUE;
}

bool device_io_control(HANDLE device, DWORD control_code, const void* input, DWORD input_size, void* output,
                       DWORD output_size, DWORD* returned)
{
    if (!returned || (!input && input_size) || (!output && output_size) || input_size > max_device_transfer ||
        output_size > max_device_transfer) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    *returned = 0;
    std::shared_ptr<detail::kernel_object> object = detail::lookup_handle(device);
    auto* open = dynamic_cast<device_object*>(object.get());
    if (!open) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    return open->call(control_code, input, input_size, output, output_size, returned);
}

// ---- the server end ----------------------------------------------------------------

namespace {

void log_to_stderr(std::string_view line)
{
    std::string text = "device_server: ";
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

bool send_hello(int fd, DWORD status)
{
    uint8_t hello[hello_bytes];
    put_u32(hello, hello_magic);
    put_u32(hello + 4, status);
    return send_all(fd, hello, sizeof hello);
}

bool send_reply(int fd, DWORD error, const uint8_t* output, size_t size)
{
    uint8_t header[reply_header_bytes];
    put_u32(header, reply_magic);
    put_u32(header + 4, error);
    put_u32(header + 8, static_cast<uint32_t>(size));
    return send_all(fd, header, sizeof header, size > 0) && (size == 0 || send_all(fd, output, size));
}

}  // namespace

struct device_server::impl {
    struct connection {
        int fd = -1;
        uint32_t uid = 0;
        int32_t pid = 0;
        std::atomic<bool> done{false};
        std::thread thread;
    };

    handler serve_call;
    options opts;
    std::string path;
    std::string name;
    int folder_fd = -1;
    int listen_fd = -1;
    ino_t socket_inode = 0;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    // Touched only by the acceptor thread until shut_down() has joined it.
    std::list<std::unique_ptr<connection>> connections;
    std::mutex call_lock;
    bool stopped = false;

    void log(const std::string& line) const
    {
        if (opts.log)
            opts.log(line);
        else
            log_to_stderr(line);
    }

    void reap_finished()
    {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                wire::close_fd((*it)->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    static void turn_away(int fd, DWORD why)
    {
        send_hello(fd, why);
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
            if (waits[1].revents) return;
            if (!(waits[0].revents & POLLIN)) continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                log("accept failed: " + std::string(strerror(errno)));
                // Out of descriptors or memory: give the system a moment rather than spin.
                pollfd pause{wake[0], POLLIN, 0};
                if (::poll(&pause, 1, 100) > 0) return;
                continue;
            }
            admit(fd);
        }
    }

    void admit(int fd)
    {
        reap_finished();
        uint32_t uid = 0;
        int32_t pid = 0;
        if (!wire::peer_credentials(fd, uid, pid)) {
            log(path + ": refused a client whose credentials cannot be read");
            turn_away(fd, ERROR_ACCESS_DENIED);
            return;
        }
        if (!peer_is_trusted(uid)) {
            log(path + ": refused a client of user " + std::to_string(uid) + " (process " + std::to_string(pid) +
                ")");
            turn_away(fd, ERROR_ACCESS_DENIED);
            return;
        }
        if (connections.size() >= opts.max_connections) {
            log(path + ": refused process " + std::to_string(pid) + ": too many clients");
            turn_away(fd, ERROR_BUSY);
            return;
        }
        auto entry = std::make_unique<connection>();
        entry->fd = fd;
        entry->uid = uid;
        entry->pid = pid;
        connection* c = entry.get();
        if (!send_hello(fd, ERROR_SUCCESS)) {
            wire::close_fd(fd);
            return;
        }
        try {
            entry->thread = std::thread([this, c] { serve(*c); });
        } catch (const std::exception&) {
            log(path + ": no thread for process " + std::to_string(pid));
            wire::close_fd(fd);
            return;
        }
        connections.push_back(std::move(entry));
    }

    // One call: false when the connection must end.
    bool serve_one(connection& c)
    {
        uint8_t header[request_header_bytes];
        receive_result got = receive_all(c.fd, header, sizeof header);
        if (got == receive_result::closed) return false;
        if (got != receive_result::ok) {
            log(path + ": process " + std::to_string(c.pid) + " left inside a frame");
            return false;
        }
        if (get_u32(header) != request_magic) {
            log(path + ": broken frame from process " + std::to_string(c.pid) + "; disconnected");
            return false;
        }
        request call;
        call.control_code = get_u32(header + 4);
        uint32_t input_size = get_u32(header + 8);
        call.output_capacity = get_u32(header + 12);
        call.peer_uid = c.uid;
        call.peer_pid = c.pid;
        DWORD limit = opts.max_input < max_device_transfer ? opts.max_input : max_device_transfer;
        if (input_size > limit || call.output_capacity > max_device_transfer) {
            log(path + ": process " + std::to_string(c.pid) + " sent a call beyond the limits; disconnected");
            send_reply(c.fd, ERROR_INVALID_PARAMETER, nullptr, 0);
            return false;
        }

        wiped_bytes input;
        wiped_bytes output;
        DWORD error = ERROR_SUCCESS;
        try {
            input.bytes.resize(input_size);
            output.bytes.reserve(call.output_capacity < 4096 ? call.output_capacity : 4096);
        } catch (const std::bad_alloc&) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
        if (error != ERROR_SUCCESS) {
            // The input cannot be taken in, so the stream cannot be followed further.
            send_reply(c.fd, error, nullptr, 0);
            return false;
        }
        if (input_size > 0 && receive_all(c.fd, input.bytes.data(), input_size) != receive_result::ok) {
            log(path + ": process " + std::to_string(c.pid) + " left inside a frame");
            return false;
        }
        call.input = input.bytes.data();
        call.input_size = input_size;
        {
            std::unique_lock<std::mutex> one_at_a_time(call_lock, std::defer_lock);
            if (opts.serialise_calls) one_at_a_time.lock();
            try {
                error = serve_call(call, output.bytes);
            } catch (...) {
                error = ERROR_GEN_FAILURE;
                wipe(output.bytes.data(), output.bytes.size());
                output.bytes.clear();
            }
        }
        if (output.bytes.size() > call.output_capacity) {
            error = ERROR_INSUFFICIENT_BUFFER;
            wipe(output.bytes.data(), output.bytes.size());
            output.bytes.clear();
        }
        return send_reply(c.fd, error, output.bytes.data(), output.bytes.size());
    }

    void serve(connection& c)
    {
        while (serve_one(c)) {
        }
        // The client learns at once that it is cut off; the descriptor itself
        // is closed by whoever joins this thread.
        ::shutdown(c.fd, SHUT_RDWR);
        c.done.store(true);
    }

    void remove_socket_file()
    {
        struct stat st {};
        if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_ino == socket_inode)
            ::unlinkat(folder_fd, name.c_str(), 0);
    }

    void shut_down()
    {
        if (stopped) return;
        stopped = true;
        if (acceptor.joinable()) {
            char byte = 1;
            while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
            }
            acceptor.join();
        }
        wire::close_fd(listen_fd);
        listen_fd = -1;
        if (folder_fd >= 0 && socket_inode != 0) remove_socket_file();
        for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
        for (auto& c : connections) {
            c->thread.join();
            wire::close_fd(c->fd);
        }
        connections.clear();
        for (int& fd : wake) {
            wire::close_fd(fd);
            fd = -1;
        }
        wire::close_fd(folder_fd);
        folder_fd = -1;
    }

    ~impl() { shut_down(); }
};

namespace {

std::unique_ptr<device_server> server_fails_errno(int err)
{
    set_last_error_from_errno(err);
    return nullptr;
}

std::unique_ptr<device_server> server_fails(DWORD code)
{
    set_last_error(code);
    return nullptr;
}

}  // namespace

device_server::device_server(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

device_server::~device_server() = default;

void device_server::stop() { impl_->shut_down(); }

const std::string& device_server::host_path() const { return impl_->path; }

std::unique_ptr<device_server> device_server::start(std::u16string_view device_name, handler serve, options opts)
{
    if (!serve) return server_fails(ERROR_INVALID_PARAMETER);
    auto state = std::make_unique<impl>();
    state->serve_call = std::move(serve);
    state->opts = std::move(opts);
    if (!device_socket_name(device_name, state->name)) return server_fails(ERROR_INVALID_NAME);
    std::string folder = user_runtime_folder();
    if (folder.empty()) return server_fails(ERROR_PATH_NOT_FOUND);
    state->path = folder + "/" + state->name;
    if (!ensure_private_folder(folder)) return server_fails_errno(errno);
    state->folder_fd = wire::open_safe_folder(folder);
    if (state->folder_fd < 0) {
        int err = errno;
        if (err == EACCES) state->log(folder + ": not a private folder; no device served");
        return server_fails(error_of_connect(err));
    }

    // Whatever holds the name already: a stale socket of ours goes, anything else stays.
    struct stat st {};
    if (::fstatat(state->folder_fd, state->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            state->log(state->path + ": the name is taken by another file; no device served");
            return server_fails(ERROR_ALREADY_EXISTS);
        }
        int probe = wire::connect_socket(state->folder_fd, state->name);
        if (probe >= 0) {
            wire::close_fd(probe);
            return server_fails(ERROR_ALREADY_EXISTS);
        }
        if (errno != ECONNREFUSED) return server_fails_errno(errno);
        if (::unlinkat(state->folder_fd, state->name.c_str(), 0) != 0 && errno != ENOENT)
            return server_fails_errno(errno);
    }

    state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listen_fd < 0) return server_fails_errno(errno);
    std::string address = wire::socket_address(state->folder_fd, state->name);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (address.size() >= sizeof at.sun_path) return server_fails(ERROR_FILENAME_EXCED_RANGE);
    memcpy(at.sun_path, address.c_str(), address.size() + 1);
    if (::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        return errno == EADDRINUSE ? server_fails(ERROR_ALREADY_EXISTS) : server_fails_errno(errno);
    if (::fstatat(state->folder_fd, state->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
        return server_fails(ERROR_ACCESS_DENIED);
    state->socket_inode = st.st_ino;
    if (::fchmodat(state->folder_fd, state->name.c_str(), S_IRUSR | S_IWUSR, 0) != 0 ||
        ::listen(state->listen_fd, listen_backlog) != 0 || ::pipe2(state->wake, O_CLOEXEC) != 0)
        return server_fails_errno(errno);

    impl* raw = state.get();
    try {
        state->acceptor = std::thread([raw] { raw->accept_loop(); });
    } catch (const std::exception&) {
        return server_fails(ERROR_NOT_ENOUGH_MEMORY);
    }
    return std::unique_ptr<device_server>(new device_server(std::move(state)));
}

}  // namespace wq::platform
