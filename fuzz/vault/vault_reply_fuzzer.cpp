// Replies of the vault driver are outside input: the envelope check and the
// payload reader must stay inside the bytes they are given (each input is
// copied to a block of exactly its size, so a read past it is caught) and
// agree with a plain index-based reading of the rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vault/protocol_buffers_driver_call.h"

namespace {

bool reference_varint(const uint8_t* data, size_t size, size_t& at, uint64_t& value)
{
    value = 0;
    for (unsigned i = 0; at < size; ++i) {
        uint8_t byte = data[at++];
        if (i < 5) value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            value &= 0xFFFFFFFFu;
            return true;
        }
    }
    return false;
}

uint32_t reference_read(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        uint64_t tag = 0;
        if (!reference_varint(data, size, at, tag)) return 0xD000A083;
        if (tag >> 3 == 0) {
            uint64_t result = 0;
            if ((tag & 7) != 0 || !reference_varint(data, size, at, result)) return 0xD000A083;
            return static_cast<uint32_t>(result) | 0x10000000u;
        }
        uint64_t value = 0;
        if ((tag & 7) == 0) {
            if (!reference_varint(data, size, at, value)) return 0xD000A083;
        } else if ((tag & 7) == 2) {
            if (!reference_varint(data, size, at, value) || value > 0x20000000u || value > size - at)
                return 0xD000A083;
            at += static_cast<size_t>(value);
        } else {
            return 0xD000A083;
        }
    }
    return 0;
}

std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    if (size) std::memcpy(copy.get(), data, size);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto payload = exact_copy(data, size);
    if (static_cast<uint32_t>(JP_read_reply_payload(payload.get(), size)) != reference_read(data, size)) std::abort();

    // The first two bytes choose the capacity offered; the rest is the reply as returned.
    if (size < 2) return 0;
    DWORD capacity = static_cast<DWORD>(data[0] | data[1] << 8);
    size_t returned = size - 2;
    auto reply = exact_copy(data + 2, returned);
    JP_envelope_outcome outcome = JP_check_envelope(reply.get(), returned, capacity);
    switch (outcome.kind) {
    case JP_envelope_outcome::accept:
        if (returned != JP_envelope_bytes + outcome.payload_length) std::abort();
        if (JP_read_reply_payload(reply.get() + JP_envelope_bytes, outcome.payload_length) !=
            static_cast<HRESULT>(reference_read(data + 2 + JP_envelope_bytes, outcome.payload_length)))
            std::abort();
        break;
    case JP_envelope_outcome::resend:
        if (outcome.payload_length <= capacity || outcome.payload_length > JP_max_reply_capacity) std::abort();
        break;
    case JP_envelope_outcome::fail:
        if (outcome.result >= 0) std::abort();
        break;
    }
    return 0;
}
