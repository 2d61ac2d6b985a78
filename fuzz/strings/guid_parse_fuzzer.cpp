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
    // Without an embedded NUL the text constructor and the parser agree.
    if (std::char_traits<char16_t>::length(text.data()) == length && ok && !(guid == WQ_guid(parsed))) std::abort();
    return 0;
}
