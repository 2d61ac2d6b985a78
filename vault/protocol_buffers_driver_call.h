// One exchange with the vault driver: the request message written by hand
// in the protocol-buffers wire encoding, the envelope it travels in through
// the device's one control code, the reply-capacity retry, and the reader
// of the reply's result. The pure pieces (envelope check, reply reader) are
// free functions so that they can be fed any bytes.
//
// Envelope (little-endian 32-bit words): magic 0xCAFEBEEF, reserved, status
// (0x80000000 and above is a failure), payload length; then the payload.
// Message: fields of a varint tag (field number * 8 + wire type) and a
// value; wire type 0 a varint, 2 a varint length and that many bytes.
// Varints carry 32-bit values; on reading, bits beyond the 32nd are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

class JP_vault_driver_com;

// The vault driver's device and its control code (device type 0x22,
// function 0xBBB, buffered, any access).
inline constexpr const char16_t* JP_vault_device_name = u"\\\\.\\GvdTULOV";
constexpr DWORD JP_vault_control_code = 0x222EEC;

constexpr uint32_t JP_envelope_magic = 0xCAFEBEEF;
constexpr size_t JP_envelope_bytes = 16;
constexpr DWORD JP_initial_reply_capacity = 1024;
// A reply that asks for more room than this is refused as malformed rather
// than trusted with the allocation (and the 32-bit sizes of the call).
constexpr DWORD JP_max_reply_capacity = 16u * 1024 * 1024;
// The largest length of a byte field in a reply.
constexpr uint32_t JP_max_field_length = 0x20000000;

// Results of the channel besides the system's own error codes.
constexpr uint32_t JP_driver_status_bit = 0x10000000;
constexpr HRESULT JP_out_of_resources = static_cast<HRESULT>(0xD000009A);
constexpr HRESULT JP_malformed_reply = static_cast<HRESULT>(0xD000A083);

// A driver status or result code R as the channel reports it: R with bit 28 set.
constexpr HRESULT JP_driver_result(uint32_t code) { return static_cast<HRESULT>(code | JP_driver_status_bit); }

// The allocation and release functions of a call's buffers. allocate answers
// null when out of memory; every block reaches release wiped with zeros.
struct JP_allocator {
    void* (*allocate)(size_t size);
    void (*release)(void* block, size_t size);
};
const JP_allocator& JP_default_allocator();

// What the envelope of a reply says, given the bytes returned and the reply
// capacity C that was offered.
struct JP_envelope_outcome {
    enum kind_t { accept, resend, fail } kind = fail;
    // With fail: the result to report.
    HRESULT result = 0;
    // With accept: the payload length; with resend: the capacity to offer next.
    uint32_t payload_length = 0;
};
JP_envelope_outcome JP_check_envelope(const uint8_t* buffer, size_t returned, DWORD capacity);

// The result of a reply payload: 0 for an empty payload or one without a
// field 0, the value of the first field 0 with bit 28 set, JP_malformed_reply
// for a payload that breaks the encoding. Nothing past length is read.
HRESULT JP_read_reply_payload(const uint8_t* payload, size_t length);

// The 16 bytes of a GUID as the driver takes them: Data1, Data2, Data3
// little-endian, then Data4.
void JP_guid_bytes(const GUID& id, uint8_t out[16]);

class ProtocolBuffersDriverCall {
 public:
    explicit ProtocolBuffersDriverCall(JP_vault_driver_com& channel);
    ProtocolBuffersDriverCall(JP_vault_driver_com& channel, const JP_allocator& allocator);
    // The request buffer is released wiped; the reply buffer, when there is
    // one, is wiped over its full size and released.
    ~ProtocolBuffersDriverCall();

    ProtocolBuffersDriverCall(const ProtocolBuffersDriverCall&) = delete;
    ProtocolBuffersDriverCall& operator=(const ProtocolBuffersDriverCall&) = delete;

    // The request writer: fields in the order they are written. When the
    // buffer cannot grow it stops storing but goes on counting.
    void write_varint_field(uint32_t field, uint32_t value);
    void write_bytes_field(uint32_t field, const uint8_t* bytes, size_t length);
    // UTF-8 made one UTF-16 code unit at a time (a surrogate pair becomes two
    // three-byte sequences).
    void write_string_field(uint32_t field, const char16_t* text);

    // The request as written so far; bytes_required exceeds bytes_written
    // once the writer ran out of memory.
    const uint8_t* request_bytes() const { return request_; }
    size_t bytes_written() const { return written_; }
    size_t bytes_required() const { return required_; }
    size_t request_capacity() const { return capacity_; }

    // Sends the request in an envelope and keeps the reply: 0, or the
    // failure's result. The request bytes are wiped before it returns.
    HRESULT callUnchecked();

    // The result of the reply that callUnchecked kept (0 without one).
    HRESULT read_reply() const;
    const uint8_t* reply_payload() const { return reply_start_; }
    size_t reply_payload_length() const { return static_cast<size_t>(reply_end_ - reply_start_); }

 private:
    void put(const uint8_t* bytes, size_t length);
    void put_varint(uint32_t value);
    bool grow(size_t needed);
    void release_reply();

    JP_vault_driver_com& channel_;
    // The request writer.
    uint8_t* request_ = nullptr;
    size_t written_ = 0;
    size_t required_ = 0;
    size_t capacity_ = 0;
    JP_allocator allocator_;
    // The reply payload that read_reply reads.
    const uint8_t* reply_start_ = nullptr;
    const uint8_t* reply_end_ = nullptr;
    // The reply buffer.
    uint8_t* reply_ = nullptr;
    size_t reply_size_ = 0;
};
