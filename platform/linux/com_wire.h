// Private to platform/linux: the remote call between the proxy that
// CoCreateInstance returns for a local server and platform/com_server.h, and
// the socket handling both ends share. Only platform/linux includes this.
//
// Every frame is a header of two little-endian 32-bit words, a magic number
// and the length of the payload that follows, then the payload:
//   request  "WCQ1": class id (16), interface id (16), method (u32),
//                    text length in bytes (u32, 0xFFFFFFFF for a null BSTR), text
//   reply    "WCP1": HRESULT (i32), function result (i32),
//                    text length in bytes (u32, 0xFFFFFFFF for null), text
//   goodbye  "WCB1", no payload: in place of a reply, when the server let go
//                    of the connection before it read the request (idle, or
//                    making way for another client)
// GUIDs travel as Data1, Data2, Data3 little-endian, then Data4's 8 bytes.
// A payload length is checked against the limits before anything is
// allocated for it, and must agree exactly with the text length inside. Room
// for a payload grows as its bytes arrive, so a header alone costs nothing.
// Method 0 asks whether the served object answers QueryInterface for the
// interface; method 7 (execute_function_slot) is execute_function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bstr_holder.h"
#include "platform/com.h"

namespace wq::platform {

// Whether the calling thread has initialised COM (com_linux.cpp keeps the counts).
bool com_initialised_on_thread();

}  // namespace wq::platform

namespace wq::platform::com_wire {

constexpr uint32_t request_magic = 0x31514357;  // "WCQ1" as bytes on the wire
constexpr uint32_t reply_magic = 0x31504357;    // "WCP1"
constexpr uint32_t goodbye_magic = 0x31424357;  // "WCB1"
constexpr size_t header_bytes = 8;
constexpr size_t request_fixed_bytes = 16 + 16 + 4 + 4;
constexpr size_t reply_fixed_bytes = 4 + 4 + 4;
// Core documents are kilobytes; a key list of thousands of keys stays far below this.
constexpr uint32_t max_text_bytes = 16u * 1024 * 1024;
constexpr uint32_t null_text = 0xFFFFFFFFu;
constexpr uint32_t method_query_interface = 0;

struct request {
    GUID clsid{};
    GUID iid{};
    uint32_t method = 0;
    bstr_holder text;
};

struct reply {
    HRESULT hr = S_OK;
    LONG function_result = 0;
    bstr_holder text;
};

enum class io_result {
    ok,
    closed,     // the peer closed the connection before a frame began
    malformed,  // a frame that breaks the format or its limits
    failed,     // a read or write error, or the peer closed inside a frame
    timed_out,  // the peer sent nothing, or its frame too slowly (servers only)
    refused,    // the room the frame needs is not to be had now (servers only)
    dropped,    // a goodbye where a reply belongs: the request was never read
};

// Where a frame's bytes come from: a plain blocking socket on the client's
// side, a served connection with its deadlines and its share of the server's
// memory (platform/linux/socket_server.h) on the server's.
class frame_source {
 public:
    // Exactly size bytes: ok, closed (the stream ended before the first byte
    // of a frame), failed or timed_out. frame_start marks the first bytes of
    // a frame.
    virtual io_result receive(uint8_t* data, size_t size, bool frame_start) = 0;
    // Within a frame: at least one byte and at most size, as many as have come.
    virtual io_result receive_some(uint8_t* data, size_t size, size_t& got) = 0;
    // Room for bytes more held for the frame being read; false refuses it.
    virtual bool reserve(size_t bytes) = 0;
    // Gives back room taken with reserve.
    virtual void release(size_t bytes) = 0;

 protected:
    ~frame_source() = default;
};

// A blocking connected socket with no limit on room (EINTR retried).
class socket_source final : public frame_source {
 public:
    explicit socket_source(int fd) : fd_(fd) {}
    io_result receive(uint8_t* data, size_t size, bool frame_start) override;
    io_result receive_some(uint8_t* data, size_t size, size_t& got) override;
    bool reserve(size_t) override { return true; }
    void release(size_t) override {}

 private:
    int fd_;
};

// Receives a payload of length bytes into out, taking room from the source
// step by step as the bytes arrive (out's earlier blocks are wiped as it
// grows). On success length bytes of room stay taken; on failure none.
io_result receive_payload(frame_source& source, size_t length, std::vector<uint8_t>& out);

// Whole frames on a connected stream socket (EINTR retried, no SIGPIPE).
// The text is taken from a BSTR's stored byte count, so odd lengths survive.
// The readers take room for the payload and then for the text from the
// source; on success the text's room stays taken, the payload's is given back.
io_result send_request(int fd, const GUID& clsid, const GUID& iid, uint32_t method, BSTR text);
io_result read_request(frame_source& source, request& out);
io_result send_reply(int fd, HRESULT hr, LONG function_result, BSTR text);
io_result read_reply(frame_source& source, reply& out);
// Never blocks; a client whose socket is full goes without.
void send_goodbye(int fd);
inline io_result read_request(int fd, request& out)
{
    socket_source source(fd);
    return read_request(source, out);
}
inline io_result read_reply(int fd, reply& out)
{
    socket_source source(fd);
    return read_reply(source, out);
}

// Whether the peer of an idle connection has hung up or sent something
// unasked (either way the connection is of no further use); never blocks.
bool peer_hung_up(int fd);

// The peer of a connected Unix socket, as the kernel recorded it at connect
// (or listen) time.
bool peer_credentials(int fd, uint32_t& uid, int32_t& pid);

// A socket named by a LocalServer32 value (platform/com.h): the folder it
// lives in and its file name. False for a value that names no socket file.
bool resolve_socket_name(std::u16string_view registered, std::string& folder, std::string& name);

// An O_PATH descriptor of a folder that is a real directory (not a link),
// owned by this user or root and not writable by others unless sticky;
// -1 with errno set otherwise (EACCES for an unsafe folder).
int open_safe_folder(const std::string& folder);

// The address for a socket file in a folder held open as folder_fd; reaching
// it through the descriptor keeps the name short and the folder fixed.
std::string socket_address(int folder_fd, const std::string& name);

// Connects to the socket file name in folder_fd after checking that it is a
// socket and not a link; -1 with errno set otherwise.
int connect_socket(int folder_fd, const std::string& name);

// Closes a descriptor once (close is never retried).
void close_fd(int fd);

}  // namespace wq::platform::com_wire
