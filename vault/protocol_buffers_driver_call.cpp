// The request writer, the envelope exchange with its capacity retry, and the
// reply reader of the vault driver channel.
#include "vault/protocol_buffers_driver_call.h"

#include <cstring>
#include <new>

#include "foundation/secure_memory.h"
#include "foundation/trace.h"
#include "platform/byte_order.h"
#include "platform/device.h"
#include "platform/error.h"
#include "vault/vault_driver_com.h"

namespace {

// The nothrow form gives null when memory runs out, as JP_allocator requires; the callers test for
// null and catch no exception.
void* allocate_block(size_t size) { return ::operator new(size, std::nothrow); }

void release_block(void* block, size_t) { ::operator delete(block); }

using wq::platform::get_u32_le;
using wq::platform::put_u32_le;

constexpr uint32_t wire_varint = 0;
constexpr uint32_t wire_bytes = 2;

// A varint at *at (not beyond end): false when the payload ends inside it.
bool read_varint(const uint8_t*& at, const uint8_t* end, uint32_t& value)
{
    // Each byte carries seven bits, lowest group first, with the top bit set on all but the last:
    // AC 02 gives 0x2C + (2 << 7) = 300.
    value = 0;
    unsigned shift = 0;
    while (at < end) {
        uint8_t byte = *at++;
        // Shifting a 32-bit value by 32 or more is undefined, so later groups are consumed without
        // being stored. Of the fifth byte, at shift 28, only the low four bits fit.
        if (shift < 32) value |= static_cast<uint32_t>(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// A system error of the control call as a result: 0x80070000 + (E & 0xffff)
// for a positive E, E itself for one with the top bit set. The call failed,
// so an error number of 0 must not read as success.
HRESULT result_of_system_error(DWORD error)
{
    if (error == 0) return E_FAIL;
    // For example, error 6 (invalid handle) becomes 0x80070006.
    if (static_cast<int32_t>(error) > 0) return static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
    return static_cast<HRESULT>(error);
}

}  // namespace

const JP_allocator& JP_default_allocator()
{
    static const JP_allocator allocator{allocate_block, release_block};
    return allocator;
}

void JP_guid_bytes(const GUID& id, uint8_t out[16]) { wq::platform::put_guid_le(out, id); }

JP_envelope_outcome JP_check_envelope(const uint8_t* buffer, size_t returned, DWORD capacity)
{
    JP_envelope_outcome outcome;
    // The size test comes before any header word is read, so a short reply is refused without
    // looking at bytes the driver did not return.
    if (!buffer || returned < JP_envelope_bytes || get_u32_le(buffer) != JP_envelope_magic) {
        outcome.result = E_INVALIDARG;
        return outcome;
    }
    uint32_t status = get_u32_le(buffer + 8);
    // Status is judged before the length, so a failing reply need not carry a consistent length. A
    // status of 0xC0000022 is reported as 0xD0000022.
    if (status >= 0x80000000u) {
        outcome.result = JP_driver_result(status);
        return outcome;
    }
    uint32_t length = get_u32_le(buffer + 12);
    // The sum is made in 64 bits because a length near 4 GB would wrap in 32. With 40 payload
    // bytes, returned must be exactly 56.
    if (static_cast<uint64_t>(length) + JP_envelope_bytes == returned) {
        outcome.kind = JP_envelope_outcome::accept;
        outcome.payload_length = length;
        return outcome;
    }
    // A length that does not match the returned bytes is taken as a request for room only if it
    // exceeds what was offered. Offered 1024, a length of 5000 leads to a resend with 5000, while
    // a mismatched 900 is malformed.
    if (length > capacity && length <= JP_max_reply_capacity) {
        outcome.kind = JP_envelope_outcome::resend;
        outcome.payload_length = length;
        return outcome;
    }
    outcome.result = E_INVALIDARG;
    return outcome;
}

HRESULT JP_read_reply_payload(const uint8_t* payload, size_t length)
{
    if (!payload || length == 0) return 0;
    const uint8_t* at = payload;
    const uint8_t* end = payload + length;
    while (at < end) {
        uint32_t tag = 0;
        if (!read_varint(at, end, tag)) return JP_malformed_reply;
        // A tag below 8 means field number 0 whatever its wire type, so the type is still checked.
        // The bytes 00 05 yield 0x10000005. Because bit 28 is always added, a 0 from this function
        // means that no field 0 was found.
        if (tag < 8) {
            // Field 0 carries the driver's result and ends the reading.
            uint32_t result = 0;
            if ((tag & 7) != wire_varint || !read_varint(at, end, result)) return JP_malformed_reply;
            return JP_driver_result(result);
        }
        uint32_t value = 0;
        switch (tag & 7) {
        case wire_varint:
            if (!read_varint(at, end, value)) return JP_malformed_reply;
            break;
        case wire_bytes:
            // The length is compared with the bytes left instead of being added to the pointer,
            // which could run past the buffer. After this check the skip below lands at end at the
            // furthest.
            if (!read_varint(at, end, value) || value > JP_max_field_length ||
                value > static_cast<size_t>(end - at))
                return JP_malformed_reply;
            at += value;
            break;
        default:
            return JP_malformed_reply;
        }
    }
    return 0;
}

ProtocolBuffersDriverCall::ProtocolBuffersDriverCall(JP_vault_driver_com& channel)
    : ProtocolBuffersDriverCall(channel, JP_default_allocator())
{
}

ProtocolBuffersDriverCall::ProtocolBuffersDriverCall(JP_vault_driver_com& channel, const JP_allocator& allocator)
    : channel_(channel), allocator_(allocator)
{
}

ProtocolBuffersDriverCall::~ProtocolBuffersDriverCall()
{
    // This wipe matters when the call is destroyed without an exchange, since callUnchecked has
    // then not cleared the request.
    if (request_) {
        WQ_secure_wipe(request_, capacity_);
        allocator_.release(request_, capacity_);
    }
    release_reply();
}

void ProtocolBuffersDriverCall::release_reply()
{
    if (reply_) {
        WQ_secure_wipe(reply_, reply_size_);
        allocator_.release(reply_, reply_size_);
    }
    // Clearing the pointers makes a second release harmless and lets read_reply see that there is
    // no reply.
    reply_ = nullptr;
    reply_size_ = 0;
    reply_start_ = reply_end_ = nullptr;
}

bool ProtocolBuffersDriverCall::grow(size_t needed)
{
    // Capacity doubles from 16 until it fits: a need of 100 goes through 32 and 64 to 128. The
    // division guard stops the doubling from overflowing.
    size_t capacity = capacity_ < 16 ? 16 : capacity_;
    while (capacity < needed) {
        if (capacity > SIZE_MAX / 2) return false;
        capacity *= 2;
    }
    auto* bigger = static_cast<uint8_t*>(allocator_.allocate(capacity));
    if (!bigger) return false;
    // Growing by hand instead of reallocating lets the old block be wiped before release, so no
    // copy of a secret stays behind. On failure above, the old block and its capacity remain
    // untouched.
    if (written_) std::memcpy(bigger, request_, written_);
    if (request_) {
        WQ_secure_wipe(request_, capacity_);
        allocator_.release(request_, capacity_);
    }
    request_ = bigger;
    capacity_ = capacity;
    return true;
}

void ProtocolBuffersDriverCall::put(const uint8_t* bytes, size_t length)
{
    // Once a byte could not be stored, nothing more is: the request stays a
    // prefix, and the exchange refuses it.
    bool storing = written_ == required_;
    // Counted even when nothing is stored. After one failed growth required_ stays ahead of
    // written_, which blocks later puts and makes callUnchecked return JP_out_of_resources.
    required_ += length;
    if (!storing || length == 0) return;
    if (required_ > capacity_ && !grow(required_)) return;
    std::memcpy(request_ + written_, bytes, length);
    written_ += length;
}

void ProtocolBuffersDriverCall::put_varint(uint32_t value)
{
    // Five groups of seven bits cover 32 bits, so five bytes always suffice. A value of 300 is
    // written as AC 02.
    uint8_t bytes[5];
    size_t n = 0;
    while (value >= 0x80) {
        bytes[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<uint8_t>(value);
    put(bytes, n);
}

void ProtocolBuffersDriverCall::write_varint_field(uint32_t field, uint32_t value)
{
    // The tag packs field number and wire type: field 3 as a varint gives 0x18.
    put_varint(field << 3 | wire_varint);
    put_varint(value);
}

void ProtocolBuffersDriverCall::write_bytes_field(uint32_t field, const uint8_t* bytes, size_t length)
{
    put_varint(field << 3 | wire_bytes);
    put_varint(static_cast<uint32_t>(length));
    put(bytes, length);
}

void ProtocolBuffersDriverCall::write_string_field(uint32_t field, const char16_t* text)
{
    size_t length = 0;
    // The length precedes the text, so a first pass measures it. Its thresholds must match those
    // of the encoding loop below, or the reader would lose its place in the message. A null text
    // is written as an empty field.
    for (const char16_t* c = text; c && *c; ++c) length += *c < 0x80 ? 1 : *c < 0x800 ? 2 : 3;
    put_varint(field << 3 | wire_bytes);
    put_varint(static_cast<uint32_t>(length));
    for (const char16_t* c = text; c && *c; ++c) {
        uint8_t bytes[3];
        size_t n = 0;
        char16_t unit = *c;
        if (unit < 0x80) {
            bytes[n++] = static_cast<uint8_t>(unit);
        } else if (unit < 0x800) {
            bytes[n++] = static_cast<uint8_t>(0xC0 | unit >> 6);
            bytes[n++] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
        } else {
            // For example, U+20AC becomes E2 82 AC.
            bytes[n++] = static_cast<uint8_t>(0xE0 | unit >> 12);
            bytes[n++] = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
            bytes[n++] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
        }
        put(bytes, n);
    }
}

HRESULT ProtocolBuffersDriverCall::callUnchecked()
{
    // Any earlier reply goes first, so that a failed exchange cannot leave an old result for
    // read_reply.
    release_reply();
    HRESULT result = 0;
    if (written_ != required_) {
        // A truncated request is never sent; the driver would otherwise see a message cut off in
        // the middle.
        result = JP_out_of_resources;
    } else if (written_ > JP_max_reply_capacity) {
        // The bound also keeps the cast to DWORD and the added envelope bytes within 32 bits.
        result = E_INVALIDARG;
    } else {
        const DWORD request_length = static_cast<DWORD>(written_);
        DWORD capacity = JP_initial_reply_capacity;
        for (;;) {
            // One buffer serves as input and output, so it must hold the larger of the two. A
            // request of 3000 bytes with a capacity of 1024 needs 3016.
            size_t size = static_cast<size_t>(request_length > capacity ? request_length : capacity) +
                          JP_envelope_bytes;
            auto* buffer = static_cast<uint8_t*>(allocator_.allocate(size));
            if (!buffer) {
                result = JP_out_of_resources;
                break;
            }
            // Zeroing leaves the three header words after the magic at 0 and puts no stale heap
            // bytes in the envelope.
            std::memset(buffer, 0, size);
            put_u32_le(buffer, JP_envelope_magic);
            if (request_length) std::memcpy(buffer + JP_envelope_bytes, request_, request_length);
            DWORD returned = 0;
            BOOL sent = DeviceIoControl(channel_.device(), JP_vault_control_code, buffer,
                                        request_length + static_cast<DWORD>(JP_envelope_bytes), buffer,
                                        capacity + static_cast<DWORD>(JP_envelope_bytes), &returned, nullptr);
            if (!sent) {
                // The error is fetched before tracing, wiping or releasing, since those may change
                // the thread's last error.
                DWORD error = GetLastError();
                trace(u"ProtocolBuffersDriverCall::callUnchecked", u"DeviceIoControl return error: %d\n", error);
                WQ_secure_wipe(buffer, size);
                allocator_.release(buffer, size);
                result = result_of_system_error(error);
                break;
            }
            // What the reply did not overwrite still holds the request.
            if (returned < size) WQ_secure_wipe(buffer + returned, size - returned);
            JP_envelope_outcome outcome = JP_check_envelope(buffer, returned, capacity);
            if (outcome.kind == JP_envelope_outcome::accept) {
                // Ownership passes to the object here. The full allocation size is kept, not the
                // payload length, because the wipe and release in release_reply need it.
                reply_ = buffer;
                reply_size_ = size;
                reply_start_ = buffer + JP_envelope_bytes;
                reply_end_ = reply_start_ + outcome.payload_length;
                result = 0;
                break;
            }
            WQ_secure_wipe(buffer, size);
            allocator_.release(buffer, size);
            if (outcome.kind == JP_envelope_outcome::fail) {
                result = outcome.result;
                break;
            }
            // A resend always asks for more than the last capacity and at most
            // JP_max_reply_capacity, so the loop ends. The request is copied afresh each time,
            // which is why it is wiped only after the loop.
            capacity = outcome.payload_length;
        }
    }
    // Reached on success and failure alike. The counters keep their values while the bytes are now
    // zero, so an object is good for one exchange.
    if (request_) WQ_secure_wipe(request_, capacity_);
    return result;
}

HRESULT ProtocolBuffersDriverCall::read_reply() const
{
    // No reply also gives 0, so callers must check the result of callUnchecked first.
    if (!reply_start_) return 0;
    return JP_read_reply_payload(reply_start_, reply_payload_length());
}
