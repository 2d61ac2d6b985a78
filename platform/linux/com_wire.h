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
// GUIDs travel as Data1, Data2, Data3 little-endian, then Data4's 8 bytes.
// A payload length is checked against the limits before anything is
// allocated for it, and must agree exactly with the text length inside.
// Method 0 asks whether the served object answers QueryInterface for the
// interface; method 7 (execute_function_slot) is execute_function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bstr_holder.h"
#include "platform/com.h"

namespace wq::platform {

// Whether the calling thread has initialised COM (com_linux.cpp keeps the counts).
bool com_initialised_on_thread();

}  // namespace wq::platform

namespace wq::platform::com_wire {

constexpr uint32_t request_magic = 0x31514357;  // "WCQ1" as bytes on the wire
constexpr uint32_t reply_magic = 0x31504357;    // "WCP1"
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
};

// Whole frames on a connected stream socket (EINTR retried, no SIGPIPE).
// The text is taken from a BSTR's stored byte count, so odd lengths survive.
io_result send_request(int fd, const GUID& clsid, const GUID& iid, uint32_t method, BSTR text);
io_result read_request(int fd, request& out);
io_result send_reply(int fd, HRESULT hr, LONG function_result, BSTR text);
io_result read_reply(int fd, reply& out);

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
