// Base64 text from a key-store file or a message: decoding any UTF-16 text
// must stay in bounds, give at most three bytes per four characters, and
// agree with the encoder on its own output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/wq_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char16_t> text(size / 2 + 1, 0);
    std::memcpy(text.data(), data, size / 2 * 2);
    for (char16_t& c : text)
        if (c == 0) c = u' ';  // the text runs to the end of the input
    text.back() = 0;

    WQ_string encoded(text.data());
    WQ_secure_bytes decoded;
    if (!encoded.decode_base64(decoded, 0)) std::abort();
    if (decoded.size() > encoded.length() / 4 * 3) std::abort();

    // The pointer form gives the same bytes.
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!encoded.decode_base64(&buffer, &length, 0) || !buffer || length != decoded.size()) std::abort();
    if (length && std::memcmp(buffer, decoded.data(), length) != 0) std::abort();
    WQ_free_bytes(buffer, length);

    // Encoding the bytes and decoding again is the identity.
    WQ_string again(decoded.data(), decoded.size(), 0);
    WQ_secure_bytes round_trip;
    if (!again.decode_base64(round_trip, 0) || round_trip != decoded) std::abort();
    return 0;
}
