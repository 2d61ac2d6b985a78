// What the device fuzzers need of a socket: exactly so many bytes, and the
// wire's little-endian words.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace wq::fuzz {

inline bool receive_exactly(int fd, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::recv(fd, data + done, size - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

inline uint32_t u32_at(const uint8_t* at)
{
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace wq::fuzz
