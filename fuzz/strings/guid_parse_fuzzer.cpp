// GUID text from documents and file names: parsing any UTF-16 text must stay
// in bounds, and a parsed value must read back from its own canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/wq_guid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char16_t> text(size / 2 + 1, 0);
    std::memcpy(text.data(), data, size / 2 * 2);
    const size_t length = size / 2;

    GUID parsed{};
    const bool ok = WQ_parse_guid(text.data(), length, parsed);
    if (ok && length != 36 && length != 38) std::abort();

    WQ_guid guid(text.data());
    if (std::strlen(guid.get_narrow_text()) != WQ_guid::text_length) std::abort();
    WQ_guid reread(guid.get_text());
    if (!reread.equals(guid)) std::abort();
    if (std::memcmp(reread.get_text(), guid.get_text(), sizeof(char16_t) * (WQ_guid::text_length + 1)) != 0)
        std::abort();
    // A parsed value holds each digit place's value as the rule reads it
    // (a hexadecimal digit in either case, 0 for anything else).
    if (ok) {
        const char16_t* digits = text.data() + (length == 38 ? 1 : 0);
        auto value_of = [](char16_t c) -> unsigned {
            if (c >= u'0' && c <= u'9') return c - u'0';
            if (c >= u'a' && c <= u'f') return c - u'a' + 10;
            if (c >= u'A' && c <= u'F') return c - u'A' + 10;
            return 0;
        };
        uint8_t bytes[16] = {};
        size_t place = 0;
        for (size_t i = 0; i < 36; ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) continue;
            bytes[place / 2] = static_cast<uint8_t>(bytes[place / 2] | value_of(digits[i]) << (place % 2 ? 0 : 4));
            ++place;
        }
        const GUID want = {static_cast<uint32_t>(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]),
                           static_cast<uint16_t>(bytes[4] << 8 | bytes[5]), static_cast<uint16_t>(bytes[6] << 8 | bytes[7]),
                           {bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]}};
        if (std::memcmp(&want, &parsed, sizeof want) != 0) std::abort();
    }

    // Without an embedded NUL the text constructor and the parser agree.
    if (std::char_traits<char16_t>::length(text.data()) == length && ok && !(guid == WQ_guid(parsed))) std::abort();
    return 0;
}
