// Raw file bytes through the file loader's decoding (the mark, the 8-bit
// declaration sniffing, UTF-8 or the default code page) and the parser.
#include <cstddef>
#include <cstdint>

#include "xml/xml_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WQXML_doc doc;
    if (doc.load_bytes(data, size)) {
        char16_t* written = doc.to_string();
        doc.free_string(written);
    }
    return 0;
}
