// The recovery key file is read from disk, where anything may have been
// written: any bytes must be refused whole or read as keys, and a file that
// reads, written back in the file's own form, must read as the same keys and
// write back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "standins/drivercom/recovery_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t keys = 0;
    WQ_secure_bytes canonical;
    DWORD error = yl_drivercom::parse_recovery_key_text(data, size, keys, &canonical);
    if (error != ERROR_SUCCESS) {
        if (error != ERROR_BADDB || keys != 0) std::abort();
        return 0;
    }
    if (keys > yl_drivercom::max_keys || canonical.size() != size) std::abort();
    size_t again = 0;
    WQ_secure_bytes twice;
    if (yl_drivercom::parse_recovery_key_text(canonical.data(), canonical.size(), again, &twice) != ERROR_SUCCESS ||
        again != keys || twice != canonical)
        std::abort();
    return 0;
}
