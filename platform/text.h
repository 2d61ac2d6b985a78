// Conversions between UTF-16, UTF-8 and the 8-bit default code page
// (ISO-8859-1 here) at the platform boundary. No system header here.
#pragma once

#include <string>
#include <string_view>

namespace wq::platform {

// Code page numbers as the system names them.
constexpr unsigned CP_ACP = 0;      // the default 8-bit code page: ISO-8859-1
constexpr unsigned CP_UTF8 = 65001;

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view text);
// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string from_utf8(std::string_view text);

// 8-bit text in a code page (CP_ACP or CP_UTF8) to UTF-16 and back.
// Characters the 8-bit code page cannot hold become '?'.
std::u16string multi_byte_to_wide(unsigned code_page, std::string_view text);
std::string wide_to_multi_byte(unsigned code_page, std::u16string_view text);

}  // namespace wq::platform
