// Base64 text from a key-store file or a message: decoding any UTF-16 text
// must stay in bounds, agree with a plain reading of the decoding rules, and
// agree with the encoder on its own output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/wq_string.h"

namespace {

// The decoding rules read the simplest way: keep the alphabet and '=', take
// complete groups of four, decode the characters before a group's first '='.
std::vector<uint8_t> reference_decode(const char16_t* text)
{
    static const std::u16string alphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::u16string kept;
    for (const char16_t* p = text; *p; ++p)
        if (*p == u'=' || alphabet.find(*p) != std::u16string::npos) kept.push_back(*p);
    std::vector<uint8_t> out;
    for (size_t g = 0; g + 4 <= kept.size(); g += 4) {
        size_t significant = 0;
        while (significant < 4 && kept[g + significant] != u'=') ++significant;
        uint32_t bits = 0;
        for (size_t i = 0; i < 4; ++i)
            bits = bits << 6 | static_cast<uint32_t>(i < significant ? alphabet.find(kept[g + i]) : 0);
        for (size_t i = 0; significant >= 2 && i + 1 < significant; ++i)
            out.push_back(static_cast<uint8_t>(bits >> (16 - 8 * i)));
    }
    return out;
}

}  // namespace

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
    if (std::vector<uint8_t>(decoded.begin(), decoded.end()) != reference_decode(text.data())) std::abort();

    // The pointer form gives the same bytes.
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!encoded.decode_base64(&buffer, &length, 0) || !buffer || length != decoded.size()) std::abort();
    if (length && std::memcmp(buffer, decoded.data(), length) != 0) std::abort();
    WQ_free_bytes(buffer, length);

    // The decoder for texts of known length, counting and writing into the
    // least room it promises to need, gives the same bytes.
    const std::u16string_view view(text.data());
    std::vector<uint8_t> room(view.size() / 4 * 3 + 3);
    if (WQ_decode_base64_text(view, nullptr) != decoded.size()) std::abort();
    if (WQ_decode_base64_text(view, room.data()) != decoded.size()) std::abort();
    if (!decoded.empty() && std::memcmp(room.data(), decoded.data(), decoded.size()) != 0) std::abort();

    // Encoding the bytes and decoding again is the identity.
    WQ_string again(decoded.data(), decoded.size(), 0);
    WQ_secure_bytes round_trip;
    if (!again.decode_base64(round_trip, 0) || round_trip != decoded) std::abort();
    return 0;
}
