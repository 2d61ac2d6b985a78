// The C library's wide-character classes and upper-case mapping for UTF-16
// code units, by the Unicode tables whatever the process's locale is (as
// the system's wide classification works). A surrogate is in no class.
// No system header here; the Linux implementation is platform/linux/char_class_linux.cpp.
#pragma once

namespace wq::platform {

bool is_wide_space(char16_t c);
bool is_wide_punct(char16_t c);
bool is_wide_digit(char16_t c);
bool is_wide_alpha(char16_t c);
bool is_wide_upper(char16_t c);
bool is_wide_lower(char16_t c);
// The upper-case form of a code unit; itself when it has none in the BMP.
char16_t to_wide_upper(char16_t c);

}  // namespace wq::platform
