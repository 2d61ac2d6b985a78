// Resource modules are files beside the library that anyone with write access
// to that folder could replace: every reader of resource bytes (dialog
// templates, string blocks, bitmaps, icon directories and images) must stay
// within the bytes it is given. The first input byte picks the reader; the
// readers get a heap copy of exactly the rest, so ASan sees any overread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gdi.h"
#include "platform/resources.h"

using namespace wq::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const size_t length = size - 1;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length ? length : 1]);
    for (size_t i = 0; i < length; ++i) bytes[i] = data[i + 1];

    switch (selector % 5) {
    case 0: {
        dialog_template parsed;
        parse_dialog_template(bytes.get(), length, parsed);
        break;
    }
    case 1: {
        std::u16string text;
        for (unsigned index = 0; index < 16; ++index) read_string_block_entry(bytes.get(), length, index, text);
        break;
    }
    case 2:
        if (HBITMAP bitmap = create_dib_bitmap(bytes.get(), length)) delete_object(bitmap);
        break;
    case 3:
        lookup_icon_id_from_directory_ex(bytes.get(), length, true, 0, 0, LR_DEFAULTCOLOR);
        lookup_icon_id_from_directory_ex(bytes.get(), length, false, 48, 48, LR_MONOCHROME);
        break;
    case 4:
        if (HICON icon = create_icon_from_resource_ex(bytes.get(), length, true, icon_format_version, 0, 0,
                                                      LR_DEFAULTCOLOR))
            destroy_icon(icon);
        if (HICON icon = create_icon_from_resource_ex(bytes.get(), length, (selector & 8) != 0, icon_format_version,
                                                      16, 16, LR_DEFAULTCOLOR))
            destroy_icon(icon);
        break;
    }
    return 0;
}
