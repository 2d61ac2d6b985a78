// The frames of the remote call and the socket handling shared by the proxy
// and the server (platform/linux/com_wire.h). Only platform/linux may include
// system headers.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/byte_order.h"
#include "platform/linux/com_wire.h"
#include "platform/linux/wiped_bytes.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace wq::platform::com_wire {

namespace {

// A stream socket may take only part of the data, so the loop sends the rest until nothing is
// left. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
// would end the process.
bool send_all(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Puts header, fixed part and text into one buffer that goes out in a single stream of sends. The
// last four bytes of the fixed part belong to this function: it writes the text length there, over
// the zero its callers left. With a fixed part of 40 bytes and 4 bytes of text, the header's
// length field is 44 and the text length is 4.
io_result send_frame(int fd, uint32_t magic, const uint8_t* fixed, size_t fixed_size, BSTR text)
{
    // A null BSTR is sent as the marker null_text with no bytes after it, which keeps it distinct
    // from an empty string, sent as length 0.
    uint32_t text_bytes = text ? SysStringByteLen(text) : null_text;
    size_t text_size = text ? text_bytes : 0;
    if (text && text_bytes > max_text_bytes) return io_result::malformed;
    detail::wiped_bytes frame(header_bytes + fixed_size + text_size);
    uint8_t* at = frame.bytes.data();
    put_u32_le(at, magic);
    put_u32_le(at + 4, static_cast<uint32_t>(fixed_size + text_size));
    memcpy(at + header_bytes, fixed, fixed_size);
    put_u32_le(at + header_bytes + fixed_size - 4, text_bytes);
    if (text_size) memcpy(at + header_bytes + fixed_size, text, text_size);
    return send_all(fd, at, frame.bytes.size()) ? io_result::ok : io_result::failed;
}

// Reads one frame of the given kind; the payload lands in a wiped buffer and
// the text (after the fixed part) in a new BSTR.
io_result read_frame(frame_source& source, uint32_t magic, size_t fixed_size, uint8_t* fixed, bstr_holder& text)
{
    uint8_t header[header_bytes];
    io_result got = source.receive(header, sizeof header, true);
    if (got != io_result::ok) return got;
    uint32_t length = get_u32_le(header + 4);
    // Only a side waiting for a reply accepts a goodbye, and only with a length of zero. It must
    // be tested before the general magic check, which would report it as malformed.
    if (magic == reply_magic && get_u32_le(header) == goodbye_magic && length == 0) return io_result::dropped;
    if (get_u32_le(header) != magic) return io_result::malformed;
    // The order matters: the subtraction is unsigned and would wrap if length were below
    // fixed_size. Passing this test also makes the later read of the text length at fixed_size - 4
    // stay inside the payload.
    if (length < fixed_size || length - fixed_size > max_text_bytes) return io_result::malformed;

    detail::wiped_bytes payload;
    got = receive_payload(source, length, payload.bytes);
    if (got != io_result::ok) return got;
    // receive_payload leaves length bytes reserved when it succeeds, and this guard hands them
    // back on every way out from here on. The text is reserved separately while the payload is
    // still counted.
    struct give_back {
        frame_source& source;
        size_t bytes;
        ~give_back() { source.release(bytes); }
    } payload_room{source, length};
    const uint8_t* at = payload.bytes.data();
    uint32_t text_bytes = get_u32_le(at + fixed_size - 4);
    // The text length comes from the peer, so it must agree exactly with the frame length. For a
    // fixed part of 12 and a frame of 20, only a text length of 8 passes; a null text needs a
    // frame of exactly 12.
    size_t expected = fixed_size + (text_bytes == null_text ? 0 : static_cast<size_t>(text_bytes));
    if (expected != length) return io_result::malformed;
    memcpy(fixed, at, fixed_size);
    text.reset();
    if (text_bytes != null_text) {
        // On success this reservation stays with the source after the return, because the text
        // lives on in the caller's holder. It is given back here only if the allocation fails.
        if (!source.reserve(text_bytes)) return io_result::refused;
        BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(at + fixed_size), text_bytes);
        if (!copy) {
            source.release(text_bytes);
            return io_result::failed;
        }
        text.reset(copy);
    }
    return io_result::ok;
}

}  // namespace

// Fills the whole buffer or fails. An end of stream counts as closed only when a frame was about
// to start and no byte of it had come; anywhere else the frame was cut short and the result is
// failed.
io_result socket_source::receive(uint8_t* data, size_t size, bool frame_start)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::recv(fd_, data + done, size - done, 0);
        if (got < 0 && errno == EINTR) continue;
        // A peer that hung up with our bytes unread resets the connection;
        // before a frame began that is the same end as a close.
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return frame_start && done == 0 ? io_result::closed : io_result::failed;
        if (got < 0) return io_result::failed;
        done += static_cast<size_t>(got);
    }
    return io_result::ok;
}

// Takes whatever has arrived, at least one byte. The size must not be zero, since recv would then
// return 0 and be taken for an end of stream; here an end is a failure because the caller is
// inside a frame.
io_result socket_source::receive_some(uint8_t* data, size_t size, size_t& got)
{
    for (;;) {
        ssize_t n = ::recv(fd_, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return io_result::failed;
        got = static_cast<size_t>(n);
        return io_result::ok;
    }
}

// The announced length alone never causes an allocation, as memory grows with the bytes that
// really came. On success exactly length bytes stay reserved and the caller must release them; on
// failure or an exception nothing stays reserved. A length of zero returns ok at once with out
// empty.
io_result receive_payload(frame_source& source, size_t length, std::vector<uint8_t>& out)
{
    // Room doubles from the first step, and a step is taken only once a byte
    // beyond the room held has come: until then the bytes wait in the socket.
    constexpr size_t first_step = 64 * 1024;
    out.clear();
    uint8_t chunk[4096];
    // The stack chunk holds parts of the payload, so it is wiped on each way out, an exception
    // included.
    struct wipe_on_exit {
        uint8_t* at;
        size_t size;
        ~wipe_on_exit() { detail::wipe_bytes(at, size); }
    } wipe_chunk{chunk, sizeof chunk};
    size_t held = 0;
    size_t have = 0;
    auto fail = [&](io_result why) {
        source.release(held);
        return why;
    };
    while (have < length) {
        size_t got = 0;
        // While there is room the bytes go straight into the buffer; the chunk is used only to
        // learn that another byte exists before the buffer grows.
        if (have < out.size()) {
            io_result r = source.receive_some(out.data() + have, out.size() - have, got);
            if (r != io_result::ok) return fail(r);
            have += got;
            continue;
        }
        size_t want = length - have < sizeof chunk ? length - have : sizeof chunk;
        io_result r = source.receive_some(chunk, want, got);
        if (r != io_result::ok) return fail(r);
        // For a length of 200000 the room goes 65536, then 131072, then 262144 cut down to 200000.
        // The final cut makes out.size() equal length when the loop ends.
        size_t room = out.size() < first_step / 2 ? first_step : 2 * out.size();
        if (room > length) room = length;
        // The new room is reserved while the old is still held, because both buffers exist during
        // the copy. Growing from 65536 to 131072 therefore needs 196608 bytes of allowance for a
        // moment.
        if (!source.reserve(room)) return fail(io_result::refused);
        std::vector<uint8_t> next;
        try {
            next.resize(room);
        } catch (const std::bad_alloc&) {
            source.release(room);
            fail(io_result::failed);
            throw;
        }
        if (have) memcpy(next.data(), out.data(), have);
        memcpy(next.data() + have, chunk, got);
        // The old buffer is wiped before the swap, since next frees it at the end of this pass
        // without clearing it.
        detail::wipe_bytes(out.data(), out.capacity());
        out.swap(next);
        source.release(held);
        held = room;
        have += got;
    }
    return io_result::ok;
}

// Has the size of a frame header with length zero, so read_frame can take it in where it expects a
// reply. It is sent without blocking and its result is ignored: the connection is ending either
// way.
void send_goodbye(int fd)
{
    uint8_t word[header_bytes];
    put_u32_le(word, goodbye_magic);
    put_u32_le(word + 4, 0);
    [[maybe_unused]] ssize_t sent = ::send(fd, word, sizeof word, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Looks without waiting and without consuming anything. Unread bytes make it true just as a
// hang-up does, and so does a failing poll, so it fits only moments when the peer has nothing to
// send.
bool peer_hung_up(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

io_result send_request(int fd, const GUID& clsid, const GUID& iid, uint32_t method, BSTR text)
{
    uint8_t fixed[request_fixed_bytes];
    put_guid_le(fixed, clsid);
    put_guid_le(fixed + 16, iid);
    put_u32_le(fixed + 32, method);
    put_u32_le(fixed + 36, 0);
    return send_frame(fd, request_magic, fixed, sizeof fixed, text);
}

io_result read_request(frame_source& source, request& out)
{
    uint8_t fixed[request_fixed_bytes];
    io_result result = read_frame(source, request_magic, sizeof fixed, fixed, out.text);
    if (result != io_result::ok) return result;
    out.clsid = get_guid_le(fixed);
    out.iid = get_guid_le(fixed + 16);
    out.method = get_u32_le(fixed + 32);
    return io_result::ok;
}

io_result send_reply(int fd, HRESULT hr, LONG function_result, BSTR text)
{
    uint8_t fixed[reply_fixed_bytes];
    put_u32_le(fixed, static_cast<uint32_t>(hr));
    put_u32_le(fixed + 4, static_cast<uint32_t>(function_result));
    put_u32_le(fixed + 8, 0);
    return send_frame(fd, reply_magic, fixed, sizeof fixed, text);
}

io_result read_reply(frame_source& source, reply& out)
{
    uint8_t fixed[reply_fixed_bytes];
    io_result result = read_frame(source, reply_magic, sizeof fixed, fixed, out.text);
    if (result != io_result::ok) return result;
    out.hr = static_cast<HRESULT>(get_u32_le(fixed));
    out.function_result = static_cast<LONG>(get_u32_le(fixed + 4));
    return io_result::ok;
}

bool peer_credentials(int fd, uint32_t& uid, int32_t& pid)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the identity the kernel recorded when the connection was made, not one the
    // peer states in its messages.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return false;
    uid = credentials.uid;
    pid = credentials.pid;
    return true;
}

namespace {

bool plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

// An absolute path is split at its last slash: "/run/x/a" gives folder "/run/x" and name "a",
// while "/a" gives "/" and "a". "/run/" fails on its empty name. Text without a leading slash must
// be one plain name, placed in the user's runtime folder. The outputs count only when the result
// is true, as they may be set before a failure.
bool resolve_socket_name(std::u16string_view registered, std::string& folder, std::string& name)
{
    std::string text = to_utf8(registered);
    if (text.find('\0') != std::string::npos) return false;
    if (!text.empty() && text.front() == '/') {
        std::string::size_type slash = text.find_last_of('/');
        folder = slash == 0 ? std::string("/") : text.substr(0, slash);
        name = text.substr(slash + 1);
        return plain_name(name);
    }
    if (!plain_name(text)) return false;
    folder = user_runtime_folder();
    name = text;
    return !folder.empty();
}

// The checks use fstat on the opened descriptor, so they describe the very folder later used, even
// if the path is changed meanwhile. The caller owns the descriptor; on -1, errno holds the reason.
int open_safe_folder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int saved = errno;
        close_fd(fd);
        errno = saved;
        return -1;
    }
    bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
    // Write access for group or others is accepted only with the sticky bit, which stops users
    // from removing each other's entries. Mode 01777 passes, 0775 does not.
    bool shared_writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (!S_ISDIR(st.st_mode) || !owner_ok || shared_writable) {
        close_fd(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Going through the descriptor ties the address to the checked folder rather than to its path, and
// keeps it short enough for sun_path. The descriptor must stay open for as long as the address is
// used.
std::string socket_address(int folder_fd, const std::string& name)
{
    return "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
}

int connect_socket(int folder_fd, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return -1;
    }
    std::string address = socket_address(folder_fd, name);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (address.size() >= sizeof to.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(to.sun_path, address.c_str(), address.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINTR) {
            int saved = errno;
            close_fd(fd);
            // close may change errno, and callers read it to learn why the connection failed.
            errno = saved;
            return -1;
        }
        // An interrupted connect goes on in the background; wait for its outcome.
        pollfd wait{fd, POLLOUT, 0};
        while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t size = sizeof error;
        // A writable socket only says that the attempt has ended; SO_ERROR says how. If getsockopt
        // itself fails, error is still 0 and ECONNREFUSED is reported in its place.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close_fd(fd);
            errno = error ? error : ECONNREFUSED;
            return -1;
        }
    }
    return fd;
}

void close_fd(int fd)
{
    if (fd >= 0) ::close(fd);
}

}  // namespace wq::platform::com_wire
