// Linux side of platform/device.h: device names as Unix sockets in the
// runtime folder, the control call over them, and the server end for the
// stand-ins of drivers. Only platform/linux may include system headers.
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "platform/byte_order.h"
#include "platform/device.h"
#include "platform/error.h"
#include "platform/linux/com_wire.h"
#include "platform/linux/kernel_object.h"
#include "platform/linux/socket_server.h"
#include "platform/linux/wiped_bytes.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace wq::platform {

namespace wire = com_wire;

namespace {

constexpr uint32_t hello_magic = 0x31484457;    // "WDH1" as bytes on the wire
constexpr uint32_t request_magic = 0x31514457;  // "WDQ1"
constexpr uint32_t reply_magic = 0x31504457;    // "WDP1"
// Sent by the server in place of a reply when it lets go of a connection
// before reading a call on it.
constexpr uint32_t goodbye_magic = 0x31424457;  // "WDB1"
// The hello is a magic and a status. A request header is magic, control code, input size and
// output capacity; a reply header is magic, error and output size. All fields are 32 bits, little
// endian.
constexpr size_t hello_bytes = 8;
constexpr size_t request_header_bytes = 16;
constexpr size_t reply_header_bytes = 12;
constexpr size_t max_device_name = 64;
// A socket under a device's name that never greets is not a device.
constexpr int hello_timeout_seconds = 10;
constexpr DWORD ERROR_BUSY = 170;

// With more set, the kernel is told that further data follows, so that a header need not travel
// apart from its body. The bytes and their order are the same either way.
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
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return got == 0 ? receive_result::closed : receive_result::failed;
        if (n < 0) return receive_result::failed;
        got += static_cast<size_t>(n);
    }
    return receive_result::ok;
}

// A limit of 0 seconds removes the timeout. When it runs out, recv fails with EAGAIN, which
// receive_all reports as failed.
void set_receive_timeout(int fd, int seconds)
{
    timeval limit{};
    limit.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Only these ASCII characters may form a socket file name. Slashes and zero characters are thereby
// excluded, so a device name cannot lead out of the runtime folder.
bool name_character(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
           c == u'_' || c == u'.';
}

// "\\.\NAME" gives NAME; false for anything else.
bool device_socket_name(std::u16string_view device, std::string& name)
{
    constexpr std::u16string_view prefix = u"\\\\.\\";
    // The size test also refuses a bare prefix with no name after it.
    if (device.size() <= prefix.size() || device.substr(0, prefix.size()) != prefix) return false;
    std::u16string_view rest = device.substr(prefix.size());
    if (rest.size() > max_device_name || rest == u"." || rest == u"..") return false;
    for (char16_t c : rest)
        if (!name_character(c)) return false;
    name = to_utf8(rest);
    return true;
}

// A missing socket file and one that nobody listens on both mean that the device is not there.
// Errors about the kind of file or the rights to it become access denied. The server end uses the
// same mapping for its folder errors.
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

// Connects to the device's socket and takes the server's hello: the
// connected socket, or -1 with the Windows error.
int connect_device(const std::string& socket_name, DWORD& error)
{
    std::string folder = user_runtime_folder();
    if (folder.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        return -1;
    }
    int folder_fd = wire::open_safe_folder(folder);
    if (folder_fd < 0) {
        error = error_of_connect(errno);
        return -1;
    }
    int fd = wire::connect_socket(folder_fd, socket_name);
    // Saved at once because closing the folder may change errno. The value has a meaning only if
    // fd is negative.
    int connect_error = errno;
    wire::close_fd(folder_fd);
    if (fd < 0) {
        error = error_of_connect(connect_error);
        return -1;
    }
    uint32_t server_uid = 0;
    int32_t server_pid = 0;
    // The peer's user is checked before a single byte from it is read or any call is sent to it.
    if (!wire::peer_credentials(fd, server_uid, server_pid) || !peer_is_trusted(server_uid)) {
        wire::close_fd(fd);
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    set_receive_timeout(fd, hello_timeout_seconds);
    uint8_t hello[hello_bytes];
    bool greeted = receive_all(fd, hello, sizeof hello) == receive_result::ok && get_u32_le(hello) == hello_magic;
    // The status word is looked at only after a full hello with the right magic. A server that
    // refuses puts its reason there, so ERROR_BUSY from a full server reaches the caller
    // unchanged, while silence or a wrong greeting gives ERROR_GEN_FAILURE.
    if (!greeted || get_u32_le(hello + 4) != ERROR_SUCCESS) {
        wire::close_fd(fd);
        error = greeted ? get_u32_le(hello + 4) : ERROR_GEN_FAILURE;
        return -1;
    }
    // The limit was for the greeting only; a device call may take as long as it needs.
    set_receive_timeout(fd, 0);
    return fd;
}

// An open device: the connected socket, dead once the server broke off. A
// server lets go of a connection that stays idle, or that must make way for
// another, with a goodbye before it reads a call; such a call never ran, so
// it goes again on a new connection, as if the handle had stayed connected.
class device_object final : public detail::kernel_object {
 public:
    device_object(int fd, std::string socket_name) : fd_(fd), socket_name_(std::move(socket_name)) {}
    ~device_object() override { wire::close_fd(fd_); }
    // A device handle cannot be waited on, so the wait operations of the base class give fixed
    // negative answers.
    bool waitable() const override { return false; }
    detail::take_result try_take(bool) override { return detail::take_result::busy; }
    bool prepare_sleep(uint32_t*&, uint32_t&) override { return false; }
    bool wakes_one() const override { return false; }

    bool call(DWORD code, const void* input, DWORD input_size, void* output, DWORD output_size, DWORD* returned)
    {
        // The lock is held over the whole exchange, including a reconnect. Otherwise two threads
        // on one handle could mix their frames or read each other's replies.
        std::lock_guard<std::mutex> one_at_a_time(lock_);
        if (broken_) return fail(ERROR_GEN_FAILURE);
        bool result = false;
        // At most two attempts are made. A goodbye on the first leads to a new connection and a
        // second try; a goodbye on that one, or a failed reconnect, marks the device broken and
        // gives ERROR_GEN_FAILURE.
        for (int attempt = 0;; ++attempt) {
            if (exchange(code, input, input_size, output, output_size, returned, result)) return result;
            if (attempt > 0 || !reconnect()) return break_off();
        }
    }

 private:
    // One request and its reply; false when the server said goodbye instead.
    bool exchange(DWORD code, const void* input, DWORD input_size, void* output, DWORD output_size,
                  DWORD* returned, bool& result)
    {
        uint8_t header[request_header_bytes];
        put_u32_le(header, request_magic);
        put_u32_le(header + 4, code);
        put_u32_le(header + 8, input_size);
        put_u32_le(header + 12, output_size);
        // The input goes out whole before any output arrives, so the two may share a buffer.
        bool sent = send_all(fd_, header, sizeof header, input_size > 0) &&
                    (input_size == 0 || send_all(fd_, input, input_size));
        uint8_t answer[reply_header_bytes];
        // The answer is read even if sending failed, because the server may have sent a goodbye or
        // a refusal before it closed its end.
        receive_result got = receive_all(fd_, answer, sizeof answer);
        // This comes before the test of sent, since a server that left can make the send fail too.
        // Tested later, a call that may be repeated would be reported as an error.
        if (got == receive_result::ok && get_u32_le(answer) == goodbye_magic) return false;
        if (!sent) {
            result = refused_while_sending(got, answer);
            return true;
        }
        if (got != receive_result::ok || get_u32_le(answer) != reply_magic) {
            result = break_off();
            return true;
        }
        DWORD error = get_u32_le(answer + 4);
        DWORD count = get_u32_le(answer + 8);
        // The count comes from the server and is compared with the caller's buffer size before
        // anything is written there. A larger count breaks the connection, as its bytes would stay
        // unread in the stream.
        if (count > output_size || (count > 0 && receive_all(fd_, output, count) != receive_result::ok)) {
            result = break_off();
            return true;
        }
        *returned = count;
        // An error in a complete reply concerns this call only. The stream is still at a frame
        // boundary, so the handle remains usable, and any output sent with the error has already
        // been copied.
        result = error == ERROR_SUCCESS ? true : fail(error);
        return true;
    }

    // The old socket is closed only once the new one is ready. After a failure fd_ still holds the
    // old descriptor, which the destructor closes.
    bool reconnect()
    {
        DWORD error = ERROR_SUCCESS;
        int fd = connect_device(socket_name_, error);
        if (fd < 0) return false;
        wire::close_fd(fd_);
        fd_ = fd;
        return true;
    }

    static bool fail(DWORD error)
    {
        set_last_error(error);
        return false;
    }
    // Runs with lock_ held. The socket is shut down but its descriptor is kept until the
    // destructor, and broken_ makes later calls fail without touching the stream, whose position
    // is no longer known.
    bool break_off(DWORD error = ERROR_GEN_FAILURE)
    {
        broken_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        return fail(error);
    }
    // A server that refuses a call answers from the header alone and hangs
    // up, possibly while the input is still on its way; its answer, when it
    // came, says why the connection ended.
    bool refused_while_sending(receive_result got, const uint8_t* answer)
    {
        // Only a reply with an error and no output is taken as a refusal. A success in answer to
        // an input that was never fully sent cannot be right, so it ends as ERROR_GEN_FAILURE.
        if (got == receive_result::ok && get_u32_le(answer) == reply_magic && get_u32_le(answer + 8) == 0 &&
            get_u32_le(answer + 4) != ERROR_SUCCESS)
            return break_off(get_u32_le(answer + 4));
        return break_off();
    }

    int fd_;
    // Kept so that reconnect can find the same device again.
    std::string socket_name_;
    std::mutex lock_;
    bool broken_ = false;  // guarded by lock_
};

HANDLE fail_open(DWORD error)
{
    set_last_error(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

// The three unnamed parameters have no effect. Devices can only be opened, not created, so a
// disposition other than OPEN_EXISTING is refused before a connection is made.
HANDLE open_device(std::u16string_view name, DWORD, DWORD, DWORD disposition, DWORD)
{
    std::string socket_name;
    if (!device_socket_name(name, socket_name)) return fail_open(ERROR_INVALID_NAME);
    if (disposition != OPEN_EXISTING) return fail_open(ERROR_INVALID_PARAMETER);
    DWORD error = ERROR_SUCCESS;
    int fd = connect_device(socket_name, error);
    if (fd < 0) return fail_open(error);
    std::shared_ptr<device_object> device;
    try {
        // Until the object exists the descriptor belongs to this function, which must close it if
        // the allocation fails. Afterwards the object's destructor does so.
        device = std::make_shared<device_object>(fd, std::move(socket_name));
    } catch (const std::bad_alloc&) {
        wire::close_fd(fd);
        return fail_open(ERROR_NOT_ENOUGH_MEMORY);
    }
    HANDLE handle = detail::insert_handle(std::move(device));
    // A null handle is turned into INVALID_HANDLE_VALUE, so callers have one failure value to test
    // for.
    return handle ? handle : INVALID_HANDLE_VALUE;
}

bool device_io_control(HANDLE device, DWORD control_code, const void* input, DWORD input_size, void* output,
                       DWORD output_size, DWORD* returned)
{
    // A null buffer is accepted only with a size of zero. The transfer limit is checked here as
    // well as in the server, so an oversized call fails without costing the connection.
    if (!returned || (!input && input_size) || (!output && output_size) || input_size > max_device_transfer ||
        output_size > max_device_transfer) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    *returned = 0;
    // The shared pointer keeps the object alive during the call, even if another thread closes the
    // handle meanwhile.
    std::shared_ptr<detail::kernel_object> object = detail::lookup_handle(device);
    // The cast gives null both for an unknown handle and for a handle to another kind of object,
    // so one test covers the two.
    auto* open = dynamic_cast<device_object*>(object.get());
    if (!open) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    return open->call(control_code, input, input_size, output, output_size, returned);
}

// ---- the server end ----------------------------------------------------------------

namespace {

bool send_hello(int fd, DWORD status)
{
    uint8_t hello[hello_bytes];
    put_u32_le(hello, hello_magic);
    put_u32_le(hello + 4, status);
    return send_all(fd, hello, sizeof hello);
}

// A null output is fine when size is 0; the body is then skipped.
bool send_reply(int fd, DWORD error, const uint8_t* output, size_t size)
{
    uint8_t header[reply_header_bytes];
    put_u32_le(header, reply_magic);
    put_u32_le(header + 4, error);
    put_u32_le(header + 8, static_cast<uint32_t>(size));
    return send_all(fd, header, sizeof header, size > 0) && (size == 0 || send_all(fd, output, size));
}

}  // namespace

// The state behind a device_server. The hooks given to the socket server hold a plain pointer to
// it, so it must stay at one address and outlive their use.
struct device_server::impl {
    handler serve_call;
    options opts;
    std::string path;
    // Taken only when opts.serialise_calls is set; without it the handler may be entered by
    // several connections at once.
    std::mutex call_lock;
    std::unique_ptr<detail::socket_server> server;
    bool stopped = false;

    void log(const std::string& line) const
    {
        if (opts.log)
            opts.log(line);
        else
            detail::log_line_to_stderr("device_server", line);
    }

    // A refused connection hears why in the hello; one refused after its
    // hello went out hears nothing more.
    static void turn_away(int fd, detail::socket_server::refusal why)
    {
        switch (why) {
        case detail::socket_server::refusal::not_trusted:
            send_hello(fd, ERROR_ACCESS_DENIED);
            break;
        case detail::socket_server::refusal::too_many_clients:
            send_hello(fd, ERROR_BUSY);
            break;
        // This client already had its hello and now waits for a reply; a second hello would be
        // read as a broken one.
        case detail::socket_server::refusal::no_thread:
            break;
        }
    }

    // The client sends no request until it has this hello with ERROR_SUCCESS.
    static bool greet(int fd) { return send_hello(fd, ERROR_SUCCESS); }

    static void goodbye(int fd)
    {
        // Never blocks: the acceptor sends it too, and must not wait on a client.
        uint8_t word[reply_header_bytes] = {};
        // The word is as long as a reply header because the client reads that many bytes before it
        // looks at the magic. A shorter one would leave it waiting.
        put_u32_le(word, goodbye_magic);
        [[maybe_unused]] ssize_t sent = ::send(fd, word, sizeof word, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // One call: false when the connection must end.
    bool serve_one(detail::socket_server::client& c)
    {
        uint8_t header[request_header_bytes];
        wire::io_result got = c.receive(header, sizeof header, true);
        // These two endings at the start of a request are ordinary, so nothing is logged.
        if (got == wire::io_result::closed || got == wire::io_result::timed_out) return false;
        if (got != wire::io_result::ok) {
            log(path + ": process " + std::to_string(c.pid) + " left inside a frame");
            return false;
        }
        if (get_u32_le(header) != request_magic) {
            log(path + ": broken frame from process " + std::to_string(c.pid) + "; disconnected");
            return false;
        }
        request call;
        call.control_code = get_u32_le(header + 4);
        uint32_t input_size = get_u32_le(header + 8);
        call.output_capacity = get_u32_le(header + 12);
        call.peer_uid = c.uid;
        call.peer_pid = c.pid;
        // The server's own limit can lower the general one but not raise it.
        DWORD limit = opts.max_input < max_device_transfer ? opts.max_input : max_device_transfer;
        if (input_size > limit || call.output_capacity > max_device_transfer) {
            log(path + ": process " + std::to_string(c.pid) + " sent a call beyond the limits; disconnected");
            // The refusal is sent with the input still unread, which is why the connection must
            // end: the next bytes would be input, not a header. The client handles this in
            // refused_while_sending.
            send_reply(c.fd, ERROR_INVALID_PARAMETER, nullptr, 0);
            return false;
        }

        detail::wiped_bytes input;
        detail::wiped_bytes output;
        DWORD error = ERROR_SUCCESS;
        try {
            got = wire::receive_payload(c, input_size, input.bytes);
            // The client's stated capacity is not allocated up front. A capacity of 100000
            // reserves 4096 bytes, and the handler's output grows the buffer if it needs more.
            output.bytes.reserve(call.output_capacity < 4096 ? call.output_capacity : 4096);
        } catch (const std::bad_alloc&) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
        // The test of error comes first because after an exception got may still hold the ok from
        // reading the header.
        if (error == ERROR_SUCCESS && got == wire::io_result::refused) {
            log(path + ": no room for the call of process " + std::to_string(c.pid) + "; turned away");
            error = ERROR_BUSY;
        }
        if (error != ERROR_SUCCESS) {
            // The input cannot be taken in, so the stream cannot be followed further.
            send_reply(c.fd, error, nullptr, 0);
            return false;
        }
        if (got != wire::io_result::ok) {
            if (got != wire::io_result::timed_out)
                log(path + ": process " + std::to_string(c.pid) + " left inside a frame");
            return false;
        }
        // A client that had to make way for another is dropped before its
        // call runs, so that it may safely send the call again.
        if (!c.begin_call()) return false;
        // The request only points into the input buffer, which is wiped when this function ends,
        // so the handler must not keep the pointer.
        call.input = input.bytes.data();
        call.input_size = input_size;
        {
            // The lock covers the handler alone. The reply is sent after the block, so a client
            // that reads slowly does not hold up the calls of others.
            std::unique_lock<std::mutex> one_at_a_time(call_lock, std::defer_lock);
            if (opts.serialise_calls) one_at_a_time.lock();
            try {
                error = serve_call(call, output.bytes);
            } catch (...) {
                // An exception must not escape into the serving thread. It becomes an error reply,
                // and output written so far is wiped and dropped; the connection goes on.
                error = ERROR_GEN_FAILURE;
                detail::wipe_bytes(output.bytes.data(), output.bytes.size());
                output.bytes.clear();
            }
        }
        // Output that does not fit is dropped whole, not cut. With a capacity of 16 and 20 bytes
        // produced, the client gets ERROR_INSUFFICIENT_BUFFER and a count of 0.
        if (output.bytes.size() > call.output_capacity) {
            error = ERROR_INSUFFICIENT_BUFFER;
            detail::wipe_bytes(output.bytes.data(), output.bytes.size());
            output.bytes.clear();
        }
        c.begin_reply();
        bool sent = send_reply(c.fd, error, output.bytes.data(), output.bytes.size());
        // end_call stands first so that it runs even when the reply could not be sent; the other
        // order would skip it.
        return c.end_call() && sent;
    }

    void serve(detail::socket_server::client& c)
    {
        while (serve_one(c)) {
        }
    }

    // The flag makes a second call do nothing, so the destructor may follow an explicit stop.
    // server is null if starting failed, and then there is nothing to stop.
    void shut_down()
    {
        if (stopped) return;
        stopped = true;
        if (server) server->stop();
    }

    // Stopping happens in the destructor's body, while the handler, options, path and lock that
    // the hooks use still exist.
    ~impl() { shut_down(); }
};

namespace {

std::unique_ptr<device_server> server_fails(DWORD code)
{
    set_last_error(code);
    return nullptr;
}

}  // namespace

device_server::device_server(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

// Defined here because destroying the unique_ptr needs the complete type impl.
device_server::~device_server() = default;

void device_server::stop() { impl_->shut_down(); }

const std::string& device_server::host_path() const { return impl_->path; }

std::unique_ptr<device_server> device_server::start(std::u16string_view device_name, handler serve, options opts)
{
    if (!serve) return server_fails(ERROR_INVALID_PARAMETER);
    auto state = std::make_unique<impl>();
    state->serve_call = std::move(serve);
    state->opts = std::move(opts);
    std::string name;
    if (!device_socket_name(device_name, name)) return server_fails(ERROR_INVALID_NAME);
    std::string folder = user_runtime_folder();
    if (folder.empty()) return server_fails(ERROR_PATH_NOT_FOUND);
    state->path = folder + "/" + name;
    // The address stays valid when state is moved into the device_server below, since only the
    // owning pointer moves and not the object.
    impl* raw = state.get();
    detail::socket_server::hooks calls;
    calls.log = [raw](const std::string& line) { raw->log(line); };
    calls.turn_away = &impl::turn_away;
    calls.greet = &impl::greet;
    calls.goodbye = &impl::goodbye;
    calls.serve = [raw](detail::socket_server::client& client) { raw->serve(client); };
    detail::socket_server::settings limits;
    limits.max_connections = state->opts.max_connections;
    limits.idle_timeout_ms = state->opts.idle_timeout_ms;
    limits.frame_timeout_ms = state->opts.frame_timeout_ms;
    limits.frame_budget = state->opts.frame_budget;
    limits.not_started = "no device served";
    limits.folder_error = error_of_connect;
    // Handler, options and path must be set before this call, because the hooks read them and may
    // run as soon as the server has started.
    state->server = detail::socket_server::start(folder, state->path, std::move(name), std::move(calls),
                                                 std::move(limits));
    if (!state->server) return nullptr;
    return std::unique_ptr<device_server>(new device_server(std::move(state)));
}

}  // namespace wq::platform
