// Private to platform/linux: the byte buffer for frames and device calls,
// whose contents are passwords, keys and key documents, wiped before release.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wq::platform::detail {

inline void wipe_bytes(void* at, size_t size)
{
    if (at && size) ::explicit_bzero(at, size);
}

// The whole capacity is wiped when the buffer goes; a block left behind by
// growth beyond it is not, so reserve what is known first.
struct wiped_bytes {
    wiped_bytes() = default;
    explicit wiped_bytes(size_t size) : bytes(size) {}
    ~wiped_bytes() { wipe_bytes(bytes.data(), bytes.capacity()); }
    wiped_bytes(const wiped_bytes&) = delete;
    wiped_bytes& operator=(const wiped_bytes&) = delete;

    std::vector<uint8_t> bytes;
};

}  // namespace wq::platform::detail
