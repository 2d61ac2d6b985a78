// Devices of the product's drivers: CreateFileW of a device name "\\.\NAME"
// and DeviceIoControl on the handle it gives, and the server end that a
// driver's stand-in answers them with. No system header here; the Linux
// implementation is platform/linux/device_linux.cpp.
//
// A device "\\.\NAME" is the Unix stream socket NAME in the user's runtime
// folder (platform/sandbox.h: <root>/run in a sandbox). NAME is 1 to 64
// characters of letters, digits, '-', '_' and '.', not "." or "..".
//
// Who may talk to whom: the client connects only to a socket in a private
// runtime folder (a real directory of this user or root, not writable by
// others) whose server runs as this user or root; the server admits only
// peers of its own user or root (the kernel's record of the connecting
// process, SO_PEERCRED) and tells every other peer so at once, which makes
// CreateFileW fail with ERROR_ACCESS_DENIED.
//
// Wire (all numbers 32-bit little-endian):
//   server hello   "WDH1", Windows error (0: admitted)
//   request        "WDQ1", control code, input length, output capacity, input bytes
//   reply          "WDP1", Windows error (0: success), output length (at most
//                  the capacity), output bytes
// Input is at most max_device_transfer bytes and so is the capacity the
// client offers; a server's own limit on input may be lower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"

namespace wq::platform {

// The one Windows error of a device that stopped answering: its server went
// away, or it broke the wire format (the handle is dead from then on).
constexpr DWORD ERROR_GEN_FAILURE = 31;

// The largest input and output of one control call.
constexpr DWORD max_device_transfer = 64u * 1024 * 1024;

// CreateFileW's values that opening a device uses.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// CTL_CODE: device type, function, transfer method, access.
constexpr DWORD ctl_code(DWORD device_type, DWORD function, DWORD method, DWORD access)
{
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0;

// Opens a device (CreateFileW of "\\.\NAME"). Access, share mode and flags
// are accepted as given; calls on the handle complete before they return,
// whatever the overlapped flag says. disposition must be OPEN_EXISTING
// (ERROR_INVALID_PARAMETER otherwise). INVALID_HANDLE_VALUE on failure with
// the last error: ERROR_INVALID_NAME for a name that is not a device name,
// ERROR_FILE_NOT_FOUND when no device of that name is served,
// ERROR_ACCESS_DENIED for an unsafe folder, a server of another user, or a
// server that refused this user. The handle is closed with close_handle.
HANDLE open_device(std::u16string_view name, DWORD access, DWORD share, DWORD disposition, DWORD flags);

// DeviceIoControl: sends the control code and input_size bytes of input to
// the device and receives at most output_size bytes into output; input and
// output may be the same buffer. *returned is the number of bytes received
// (also when the device answers an error with some output). False with the
// last error: the device's own error, ERROR_INVALID_HANDLE for a handle that
// is not an open device, ERROR_INVALID_PARAMETER for a null returned count,
// null buffers with sizes or sizes above max_device_transfer, and
// ERROR_GEN_FAILURE when the device stopped answering. Calls on one handle
// are served one at a time. A server lets go of a connection that stays
// idle, or that must make way for another, with a word before it reads the
// next call; the handle then sends that call again on a new connection.
bool device_io_control(HANDLE device, DWORD control_code, const void* input, DWORD input_size, void* output,
                       DWORD output_size, DWORD* returned);

// The server end of a device, for the stand-ins of drivers: serves "\\.\NAME"
// from threads of its own, one per connection.
class device_server {
 public:
    // One control call as the handler sees it.
    struct request {
        DWORD control_code = 0;
        const uint8_t* input = nullptr;
        size_t input_size = 0;
        // The most output the caller can receive.
        DWORD output_capacity = 0;
        uint32_t peer_uid = 0;
        int32_t peer_pid = 0;
    };
    // Fills output (at most output_capacity bytes; more is answered as
    // ERROR_INSUFFICIENT_BUFFER without output) and answers a Windows error,
    // 0 for success. Calls reach it one at a time unless the options say
    // otherwise; an exception answers ERROR_GEN_FAILURE. The server wipes
    // the input and output buffers it hands over before releasing them;
    // output arrives with room reserved for up to 4096 bytes, so a handler
    // that stays within that never leaves an unwiped copy behind.
    using handler = std::function<DWORD(const request& call, std::vector<uint8_t>& output)>;

    struct options {
        // Input beyond this is answered ERROR_INVALID_PARAMETER and the
        // connection closed (capped at max_device_transfer).
        DWORD max_input = 1024 * 1024;
        // Connections served at once. At the limit the client idle longest
        // (else the one slowest inside a call's frame) is let go of to make
        // way; only when every connection has a call running is a new one
        // refused (ERROR_BUSY).
        unsigned max_connections = 16;
        // A connection that starts no call for idle_timeout_ms is let go of;
        // one whose call is not whole frame_timeout_ms after its first byte
        // is disconnected. Room for input grows as its bytes arrive, out of
        // frame_budget bytes for all connections together; a call that finds
        // it spent is answered ERROR_BUSY and its connection closed.
        unsigned idle_timeout_ms = 30000;
        unsigned frame_timeout_ms = 30000;
        size_t frame_budget = 64u * 1024 * 1024;
        // Calls reach the handler one at a time across all connections.
        bool serialise_calls = true;
        // Where refusals and broken frames are reported (one line each, no
        // line end); standard error when empty.
        std::function<void(std::string_view)> log;
    };

    // Binds the socket of "\\.\NAME" (the runtime folder is made owner-only
    // when missing; a stale socket of this user is replaced) and serves it.
    // Null on failure, with the last error: ERROR_INVALID_NAME,
    // ERROR_ACCESS_DENIED for an unsafe folder, ERROR_ALREADY_EXISTS when
    // the name is taken or served, or the error of the failing system call.
    static std::unique_ptr<device_server> start(std::u16string_view device_name, handler serve, options opts);
    static std::unique_ptr<device_server> start(std::u16string_view device_name, handler serve)
    {
        return start(device_name, std::move(serve), options());
    }

    // Stops accepting, disconnects every client after its current call and
    // removes the socket file. Idempotent.
    void stop();
    ~device_server();

    // The socket file as a host path.
    const std::string& host_path() const;

    device_server(const device_server&) = delete;
    device_server& operator=(const device_server&) = delete;

    struct impl;

 private:
    explicit device_server(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

// Whether a peer of this user (or root) may be served by this process: the
// rule both ends of a device follow.
bool peer_is_trusted(uint32_t peer_uid);

}  // namespace wq::platform

// The Win32 spellings the system's code uses. Only device names are opened
// here; files go through platform/files.h.
struct OVERLAPPED;
inline HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD share, void* /*security*/, DWORD disposition,
                          DWORD flags, HANDLE /*template_file*/)
{
    if (!name) {
        wq::platform::set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return wq::platform::open_device(name, access, share, disposition, flags);
}
// Only synchronous calls: an overlapped structure is ERROR_INVALID_PARAMETER.
inline BOOL DeviceIoControl(HANDLE device, DWORD control_code, void* input, DWORD input_size, void* output,
                            DWORD output_size, DWORD* returned, OVERLAPPED* overlapped)
{
    if (overlapped) {
        wq::platform::set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return wq::platform::device_io_control(device, control_code, input, input_size, output, output_size, returned)
               ? 1
               : 0;
}
