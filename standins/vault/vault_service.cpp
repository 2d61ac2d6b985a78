// The vault driver stand-in's answers (vault_service.h).
#include "standins/vault/vault_service.h"

#include <cstring>
#include <new>

#include "platform/byte_order.h"

namespace yl_vault {

namespace {

constexpr DWORD control_code = 0x222EEC;
// Requests carry this value in their first four bytes, little-endian, and answer writes it back at
// the start of its reply.
constexpr uint32_t envelope_magic = 0xCAFEBEEF;
// The reply envelope has the magic at offset 0, the status at 8 and the payload length at 12;
// bytes 4 to 7 stay zero.
constexpr size_t envelope_bytes = 16;
// A varint of a 32-bit value takes at most 5 bytes; 10 are allowed, as for 64-bit values.
constexpr size_t max_varint_bytes = 10;

constexpr uint32_t command_simple = 5;
constexpr uint32_t command_unload = 6;
constexpr uint32_t command_load = 7;

using wq::platform::get_guid_le;
using wq::platform::get_u32_le;
using wq::platform::put_u32_le;

class reader {
 public:
    reader(const uint8_t* at, size_t length) : at_(at), end_(at + length) {}
    bool done() const { return at_ == end_; }

    // Seven bits come from each byte, lowest group first, so AC 02 gives 0x2C + (2 << 7) = 300.
    // Bytes after the fifth are read but not added, because a shift of 35 is undefined for 32
    // bits. Running out of input, or ten bytes that all have the top bit set, gives false.
    bool varint(uint32_t& value)
    {
        value = 0;
        for (size_t i = 0; i < max_varint_bytes && at_ < end_; ++i) {
            uint8_t byte = *at_++;
            if (i < 5) value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
            if (!(byte & 0x80)) return true;
        }
        return false;
    }

    bool bytes(const uint8_t*& data, uint32_t& length)
    {
        // The length is compared with the bytes left instead of forming at_ + length first, which
        // could point past the buffer. A length of 0 is accepted.
        if (!varint(length) || length > static_cast<size_t>(end_ - at_)) return false;
        data = at_;
        at_ += length;
        return true;
    }

 private:
    const uint8_t* at_;
    const uint8_t* end_;
};

// A view into the request buffer that owns nothing, so it must be copied before the caller's input
// goes away. The present flag tells an absent field from one sent with length 0.
struct field_bytes {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bool present = false;
};

struct message {
    bool has_command = false, has_algorithm = false, has_personal = false;
    uint32_t command = 0, algorithm = 0, personal = 0;
    field_bytes id, provider_id, key_context, name, secret;
};

// Fields of a request; the last of a repeated field counts, unknown ones are passed over.
bool parse(const uint8_t* data, size_t length, message& m)
{
    reader in(data, length);
    while (!in.done()) {
        uint32_t tag = 0;
        if (!in.varint(tag)) return false;
        // The low three bits are the wire type and the rest is the field number: tag 0x08 is field
        // 1 as a varint, tag 0x12 is field 2 with a length and bytes.
        uint32_t field = tag >> 3;
        uint32_t wire = tag & 7;
        if (wire == 0) {
            uint32_t value = 0;
            if (!in.varint(value)) return false;
            if (field == 1) {
                m.has_command = true;
                m.command = value;
            } else if (field == 3) {
                m.has_algorithm = true;
                m.algorithm = value;
            } else if (field == 7) {
                m.has_personal = true;
                m.personal = value;
            }
        } else if (wire == 2) {
            field_bytes value;
            if (!in.bytes(value.data, value.length)) return false;
            value.present = true;
            if (field == 2) m.id = value;
            if (field == 4) m.provider_id = value;
            if (field == 5) m.key_context = value;
            if (field == 6) m.name = value;
            if (field == 8) m.secret = value;
        } else {
            // Another wire type has no known length here, so the next field could not be located
            // and the whole message is refused.
            return false;
        }
    }
    return true;
}

WQ_secure_bytes copy_of(const field_bytes& f)
{
    return f.present ? WQ_secure_bytes(f.data, f.data + f.length) : WQ_secure_bytes();
}

void put_varint(std::vector<uint8_t>& out, uint32_t value)
{
    // 0xC0000225 goes out as A5 84 80 80 0C; a value below 0x80 takes one byte.
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

uint32_t vault_service::execute(const uint8_t* data, size_t length, bool& well_formed)
{
    message m;
    well_formed = parse(data, length, m);
    if (!well_formed) return status_invalid_parameter;
    // An empty message parses well but has no command, so this error travels as the result inside
    // the reply and the envelope status stays 0.
    if (!m.has_command) return status_invalid_parameter;
    // Parsing touches the caller's bytes and a local message, so the lock is needed from here on,
    // where keys_ is used.
    std::lock_guard<std::mutex> guard(lock_);
    switch (m.command) {
    case command_simple:
        // The count cannot be mistaken for a status code, since loading stops at max_keys, 4096.
        return static_cast<uint32_t>(keys_.size());
    case command_unload: {
        if (!m.id.present || m.id.length != 16) return status_invalid_parameter;
        GUID id = get_guid_le(m.id.data);
        for (auto it = keys_.begin(); it != keys_.end(); ++it) {
            if (it->id == id) {
                keys_.erase(it);
                return 0;
            }
        }
        return status_not_found;
    }
    case command_load: {
        // The three texts are optional: an absent one has length 0, passes the limit and is stored
        // empty.
        if (!m.has_algorithm || m.algorithm > 0xFF || !m.secret.present || m.secret.length == 0 ||
            m.secret.length > max_secret_bytes || !m.id.present || m.id.length != 16 ||
            m.provider_id.length > max_text_bytes || m.key_context.length > max_text_bytes ||
            m.name.length > max_text_bytes)
            return status_invalid_parameter;
        loaded_key key;
        key.id = get_guid_le(m.id.data);
        key.algorithm = m.algorithm;
        key.secret = copy_of(m.secret);
        key.provider_id = copy_of(m.provider_id);
        key.key_context = copy_of(m.key_context);
        key.name = copy_of(m.name);
        key.user_personal_key = m.has_personal && m.personal != 0;
        // Loading an id again replaces its key.
        for (loaded_key& held : keys_) {
            if (held.id == key.id) {
                held = std::move(key);
                return 0;
            }
        }
        // This check follows the search for the same id, so a key can still be replaced when the
        // table is full.
        if (keys_.size() >= max_keys) return status_insufficient_resources;
        keys_.push_back(std::move(key));
        return 0;
    }
    default:
        return status_invalid_device_request;
    }
}

DWORD vault_service::answer(DWORD code, const uint8_t* input, size_t input_size, size_t output_capacity,
                            std::vector<uint8_t>& output)
{
    output.clear();
    if (code != control_code) return ERROR_INVALID_FUNCTION;
    if (!input || input_size < envelope_bytes || get_u32_le(input) != envelope_magic) return ERROR_INVALID_PARAMETER;
    // Checked before execute, so a call without room for an envelope leaves the keys unchanged. It
    // also keeps the subtraction from output_capacity below from wrapping.
    if (output_capacity < envelope_bytes) return ERROR_INSUFFICIENT_BUFFER;

    bool well_formed = true;
    uint32_t result = execute(input + envelope_bytes, input_size - envelope_bytes, well_formed);
    std::vector<uint8_t> payload;
    if (well_formed) {
        payload.push_back(0x00);  // field 0, varint: the result
        put_varint(payload, result);
    }
    output.assign(envelope_bytes, 0);
    put_u32_le(output.data(), envelope_magic);
    put_u32_le(output.data() + 8, well_formed ? 0 : status_invalid_parameter);
    // With 0xC0000225 as result the payload is 6 bytes and the full reply 22. A capacity of 16
    // gets the envelope with 6 in this field, and the command has taken effect all the same.
    put_u32_le(output.data() + 12, static_cast<uint32_t>(payload.size()));
    // Without room for the message the envelope alone says how much it needs.
    if (payload.size() <= output_capacity - envelope_bytes) output.insert(output.end(), payload.begin(), payload.end());
    return ERROR_SUCCESS;
}

size_t vault_service::key_count() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return keys_.size();
}

void vault_service::clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    keys_.clear();
}

}  // namespace yl_vault
