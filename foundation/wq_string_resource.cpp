// The string constructions that read string resources. They live apart from
// wq_string.cpp so that a program using none of them needs no resource lookup.
#include <cstdarg>

#include "foundation/format.h"
#include "foundation/wq_string.h"

namespace {

// Copies a loaded resource text and wipes and frees the loaded buffer.
WQ_string take_resource_text(char16_t* loaded)
{
    WQ_string text(static_cast<const char16_t*>(loaded));
    WQ_free_text(loaded);
    return text;
}

}  // namespace

WQ_string::WQ_string(uint64_t number, int kind) : text_(nullptr)
{
    if (kind == 0) {
        *this = take_resource_text(WQ_load_string_resource(static_cast<uint32_t>(number)));
    } else if (kind == 1) {
        *this = WQ_stringf(u"%llu", static_cast<unsigned long long>(number));
    }
}

WQ_stringf::WQ_stringf(UINT resource_id, ...) : WQ_string(static_cast<const char16_t*>(nullptr))
{
    WQ_string format = take_resource_text(WQ_load_string_resource(resource_id));
    if (format.is_null()) return;
    va_list args;
    va_start(args, resource_id);
    *this = WQ_vstringf(format.get_text(), args);
    va_end(args);
}
