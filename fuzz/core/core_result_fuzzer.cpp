// Results of the core as they arrive: any code units, unscrambled and read
// by every reader of a result document.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core_client/scramble.h"
#include "core_client/yl_core_com.h"
#include "keystore/key_records.h"
#include "platform/com.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t units = size / sizeof(char16_t);
    // Exactly sized, so a read past the input is caught.
    auto input = std::make_unique<char16_t[]>(units ? units : 1);
    std::memcpy(input.get(), data, units * sizeof(char16_t));
    auto output = std::make_unique<char16_t[]>(unscrambled_length(units) + 1);
    unscramble_units(input.get(), units, output.get());

    // The first byte picks whether the rest is taken as a scrambled text or
    // scrambled here first, so that the readers see documents too.
    BSTR result = nullptr;
    if (size > 0 && (data[0] & 1)) {
        scramble(std::u16string_view(input.get(), units), &result);
    } else {
        result = SysAllocStringLen(input.get(), static_cast<UINT>(units));
    }
    YL_core_com_xml reader;
    if (reader.read_result(result)) {
        BOOL flag = 0;
        DWORD number = 0;
        char16_t* text = nullptr;
        YL_key_id* id = nullptr;
        YL_encryption_keys* keys = nullptr;
        reader.get_result_bool(&flag);
        reader.get_result_dword(&number);
        if (reader.get_result_string(&text)) delete[] text;
        if (reader.get_result_key_id(&id)) delete id;
        if (reader.get_result_keys(&keys)) delete keys;
        reader.document_text();
    }
    SysFreeString(result);
    return 0;
}
