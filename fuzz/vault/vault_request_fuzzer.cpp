// Requests reach the vault stand-in from any process of its user: answering
// any bytes must stay inside them, keep its limits, and always give either a
// Windows error or a well-formed envelope that fits the room offered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "standins/vault/vault_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static yl_vault::vault_service service;
    if (size < 1) return 0;
    // The first byte chooses the room offered; the rest, behind the magic when it
    // is odd, is the input.
    size_t capacity = data[0] < 8 ? data[0] : 16 + data[0];
    std::vector<uint8_t> bytes;
    if (data[0] & 1) bytes = {0xEF, 0xBE, 0xFE, 0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), data + 1, data + size);
    std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
    if (!bytes.empty()) std::memcpy(input.get(), bytes.data(), bytes.size());
    std::vector<uint8_t> output;
    DWORD error = service.answer(0x222EEC, input.get(), bytes.size(), capacity, output);
    if (error == 0) {
        if (output.size() < 16 || output.size() > capacity) std::abort();
        uint32_t declared = output[12] | output[13] << 8 | output[14] << 16 | static_cast<uint32_t>(output[15]) << 24;
        if (output.size() != 16 && output.size() != 16 + declared) std::abort();
    } else if (!output.empty()) {
        std::abort();
    }
    if (service.key_count() > yl_vault::max_keys) std::abort();
    if (service.key_count() > 1000) service.clear();
    return 0;
}
