// The binding's exceptions.
#include "crypto/nxk_exception.h"

#include <cstring>

#include "foundation/format.h"
#include "platform/types.h"

NXK_exception::NXK_exception(uint32_t code, const char* description) : code_(code)
{
    message_[0] = 0;
    WQ_narrow_text text;
    if (!WQ_format(text, "[0x%08lX] %s", DWORD(code), description ? description : "")) return;
    const size_t n = text.size() < sizeof message_ - 1 ? text.size() : sizeof message_ - 1;
    std::memcpy(message_, text.data(), n);
    message_[n] = 0;
}

NXK_exception::~NXK_exception() = default;

const char* NXK_exception::what() const noexcept { return message_; }

uint32_t NXK_exception::code() const noexcept { return code_; }

NXK_interface_not_found_exception::NXK_interface_not_found_exception(const char* description)
    : NXK_exception(error_code, description && *description ? description : "Can't find interface")
{
}
