// The user's and the system's language as Windows language identifiers
// (GetUserDefaultUILanguage, GetUserDefaultLangID, GetSystemDefaultLangID),
// taken from the POSIX locale settings. A locale name "ll_CC[.codeset][@modifier]"
// maps through a table of known languages and countries: a known language
// with an unknown country gives the language's default identifier
// (primary | 0x0400), an unknown language, "C" and "POSIX" give 0.
// No system header here; the Linux implementation is platform/linux/locale_linux.cpp.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace wq::platform {

using LANGID = WORD;

// The identifier of a locale name ("de_DE.UTF-8" gives 0x0407), 0 when unknown.
LANGID language_id_of_locale(std::string_view locale_name);

// The user interface language: the first set of LC_ALL, LC_MESSAGES, LANG.
LANGID get_user_default_ui_language();
// The user's locale: the first set of LC_ALL, LC_CTYPE, LANG.
LANGID get_user_default_lang_id();
// The machine's language: the settings store's value "Default" (hexadecimal
// text, "0407") under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\Language;
// without it, and only when no sandbox root is in force, the LANG of the
// system's locale file (/etc/locale.conf, else /etc/default/locale).
LANGID get_system_default_lang_id();

}  // namespace wq::platform
