// Little-endian 32-bit words and GUIDs in byte buffers, as the wire formats
// of the remote call, the devices and the vault channel lay them out. No
// system header here.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/types.h"

namespace wq::platform {

inline void put_u32_le(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t get_u32_le(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

// 16 bytes: Data1, Data2 and Data3 little-endian, then Data4 as it stands.
inline void put_guid_le(uint8_t* at, const GUID& id)
{
    put_u32_le(at, id.Data1);
    at[4] = static_cast<uint8_t>(id.Data2);
    at[5] = static_cast<uint8_t>(id.Data2 >> 8);
    at[6] = static_cast<uint8_t>(id.Data3);
    at[7] = static_cast<uint8_t>(id.Data3 >> 8);
    std::memcpy(at + 8, id.Data4, 8);
}

inline GUID get_guid_le(const uint8_t* at)
{
    GUID id{};
    id.Data1 = get_u32_le(at);
    id.Data2 = static_cast<uint16_t>(at[4] | at[5] << 8);
    id.Data3 = static_cast<uint16_t>(at[6] | at[7] << 8);
    std::memcpy(id.Data4, at + 8, 8);
    return id;
}

}  // namespace wq::platform
