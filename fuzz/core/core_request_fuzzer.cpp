// Requests as the core stand-in receives them: any code units, or a text
// scrambled here first so that the document reading and every function's
// answer are reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core_client/scramble.h"
#include "platform/com.h"
#include "standins/core/core_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // No documents and no request log: nothing of the file system is touched.
    static yl_core_standin::core_answers answers{yl_core_standin::sources{}};

    const size_t units = size / sizeof(char16_t);
    auto input = std::make_unique<char16_t[]>(units ? units : 1);
    std::memcpy(input.get(), data, units * sizeof(char16_t));
    BSTR request = nullptr;
    if (size > 0 && (data[0] & 1))
        scramble(std::u16string_view(input.get(), units), &request);
    else
        request = SysAllocStringLen(input.get(), static_cast<UINT>(units));

    BSTR result = nullptr;
    LONG function_result = 0;
    answers.execute_function(request, &result, &function_result);
    SysFreeString(result);
    SysFreeString(request);
    return 0;
}
