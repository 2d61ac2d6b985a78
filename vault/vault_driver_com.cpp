// The vault driver channel: the device, and the load, unload and command-5
// requests built on ProtocolBuffersDriverCall.
#include "vault/vault_driver_com.h"

#include "foundation/trace.h"
#include "keystore/key_records.h"
#include "platform/device.h"
#include "platform/error.h"
#include "vault/protocol_buffers_driver_call.h"

namespace {

// The fields of a load request after the command.
enum : uint32_t {
    // These numbers go into the tags on the wire, so they must agree with what the driver expects.
    // They need not follow the order of writing: write_key sends the secret before the key id.
    field_command = 1,
    field_key_id = 2,
    field_algorithm = 3,
    field_provider_id = 4,
    field_key_context = 5,
    field_name = 6,
    field_user_personal_key = 7,
    field_secret = 8,
};

void trace_key_id(const char16_t* function, const char16_t* format, const GUID& id)
{
    // The GUID is passed in eleven pieces, matching the eleven conversions in the callers' format
    // strings; a new format must keep that count and order.
    trace(function, format, id.Data1, static_cast<unsigned>(id.Data2), static_cast<unsigned>(id.Data3),
          static_cast<unsigned>(id.Data4[0]), static_cast<unsigned>(id.Data4[1]), static_cast<unsigned>(id.Data4[2]),
          static_cast<unsigned>(id.Data4[3]), static_cast<unsigned>(id.Data4[4]), static_cast<unsigned>(id.Data4[5]),
          static_cast<unsigned>(id.Data4[6]), static_cast<unsigned>(id.Data4[7]));
}

}  // namespace

JP_vault_driver_com::JP_vault_driver_com()
{
    trace_function(u"JP_vault_driver_com::JP_vault_driver_com", 0);
    // No read or write access is requested, which is enough for a control code defined with any
    // access. Sharing both ways lets several channels have the device open at once.
    device_ = CreateFileW(JP_vault_device_name, 0, wq::platform::FILE_SHARE_READ | wq::platform::FILE_SHARE_WRITE,
                          nullptr, wq::platform::OPEN_EXISTING, wq::platform::FILE_FLAG_OVERLAPPED, nullptr);
    if (device_ == INVALID_HANDLE_VALUE)
        trace(u"JP_vault_driver_com::JP_vault_driver_com", u"Failed to open connection to vault driver: %d\n",
              GetLastError());
}

JP_vault_driver_com::~JP_vault_driver_com()
{
    trace_function(u"JP_vault_driver_com::~JP_vault_driver_com", 0);
    // The handle is closed only if opening succeeded. Any ProtocolBuffersDriverCall holds a
    // reference to this channel and must be gone by then.
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
    device_ = INVALID_HANDLE_VALUE;
}

HRESULT JP_vault_driver_com::write_key(const YL_encryption_key& key, ProtocolBuffersDriverCall& call)
{
    const YL_key_id* id = nullptr;
    GUID guid{};
    DWORD algorithm = 0;
    const uint8_t* secret = nullptr;
    DWORD secret_length = 0;
    // Everything required is collected before the first write, which is how a refused key leaves
    // the call untouched. The order within the condition counts too: the id must be known to be
    // non-null before its GUID is asked for.
    if (!key.get_key_id(&id) || !id || !id->get_guid(&guid) || !key.get_algorithm_id(&algorithm) ||
        !key.get_secret(&secret, &secret_length))
        return E_INVALIDARG;

    const char16_t* name = nullptr;
    const char16_t* provider_id = nullptr;
    const char16_t* key_context = nullptr;
    // Name, provider id and key context are optional: a getter that fails or yields null just
    // leaves its field out of the message, so the driver can tell absent from empty.
    bool has_name = key.get_name(&name) && name;
    bool has_provider_id = id->get_provider_id(&provider_id) && provider_id;
    bool has_key_context = id->get_key_context(&key_context) && key_context;
    trace_key_id(u"write_key",
                 u"Loading key with id {%08X-%04hX-%04hX-%02hX%02hX-%02hX%02hX%02hX%02hX%02hX%02hX}\n", guid);

    uint8_t guid_bytes[16];
    JP_guid_bytes(guid, guid_bytes);
    call.write_varint_field(field_algorithm, algorithm);
    call.write_bytes_field(field_secret, secret, secret_length);
    call.write_bytes_field(field_key_id, guid_bytes, sizeof guid_bytes);
    if (has_provider_id) call.write_string_field(field_provider_id, provider_id);
    if (has_key_context) call.write_string_field(field_key_context, key_context);
    if (has_name) call.write_string_field(field_name, name);
    // Unlike the optional texts, this flag is always sent, as an explicit 0 or 1.
    call.write_varint_field(field_user_personal_key, key.is_user_personal_key() ? 1 : 0);
    return 0;
}

HRESULT JP_vault_driver_com::load_lkey(const YL_encryption_key* key)
{
    if (!key) return E_INVALIDARG;
    ProtocolBuffersDriverCall call(*this);
    // The command is written here because write_key adds only the fields that follow it.
    call.write_varint_field(field_command, JP_command_load_key);
    HRESULT result = write_key(*key, call);
    // Leaving early sends nothing; the destructor of call wipes and frees the command already
    // written.
    if (result != 0) return result;
    result = call.callUnchecked();
    // Two layers can fail: callUnchecked reports the transport and the envelope, read_reply the
    // driver's own result inside the payload. The second is asked only when the first gave 0, so a
    // transport error is not overwritten.
    if (result == 0) result = call.read_reply();
    trace(u"JP_vault_driver_com::load_lkey", u"Return %08X\n", static_cast<DWORD>(result));
    return result;
}

HRESULT JP_vault_driver_com::unload_lkey(const GUID* id)
{
    if (!id) return E_INVALIDARG;
    trace_key_id(u"JP_vault_driver_com::unload_lkey",
                 u"Unloading key with id {%08X-%04hX-%04hX-%02hX%02hX-%02hX%02hX%02hX%02hX%02hX%02hX}\n", *id);
    ProtocolBuffersDriverCall call(*this);
    uint8_t guid_bytes[16];
    JP_guid_bytes(*id, guid_bytes);
    // The whole message is 20 bytes: 08 06 for the command, 12 10 for the tag and length of the
    // key id, then the 16 GUID bytes.
    call.write_varint_field(field_command, JP_command_unload_key);
    call.write_bytes_field(field_key_id, guid_bytes, sizeof guid_bytes);
    HRESULT result = call.callUnchecked();
    if (result == 0) result = call.read_reply();
    trace(u"JP_vault_driver_com::unload_lkey", u"Return %08X\n", static_cast<DWORD>(result));
    return result;
}

HRESULT JP_vault_driver_com::simple_command()
{
    ProtocolBuffersDriverCall call(*this);
    // The command is the entire request, the two bytes 08 05. The result is combined as in the
    // other requests but is not traced.
    call.write_varint_field(field_command, JP_command_simple);
    HRESULT result = call.callUnchecked();
    if (result == 0) result = call.read_reply();
    return result;
}
