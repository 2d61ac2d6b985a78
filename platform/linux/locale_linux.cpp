// Language identifiers from the POSIX locale variables and the system's
// locale file (platform/locale.h).
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

#include "platform/locale.h"
#include "platform/registry.h"
#include "platform/sandbox.h"

namespace wq::platform {

namespace {

// The fallback row for a language, used when language_id_of_locale finds no row in locales for the
// country.
struct language {
    const char* code;
    LANGID default_id;  // the identifier of the language alone or with an unknown country
};

// Codes stay in lower case, because the lookup lowers the language before it compares. A language
// missing here gives 0 even if locales has a row for it.
const language languages[] = {
    {"ar", 0x0401}, {"bg", 0x0402}, {"ca", 0x0403}, {"zh", 0x0404}, {"cs", 0x0405}, {"da", 0x0406},
    {"de", 0x0407}, {"el", 0x0408}, {"en", 0x0409}, {"es", 0x040A}, {"fi", 0x040B}, {"fr", 0x040C},
    {"he", 0x040D}, {"hu", 0x040E}, {"is", 0x040F}, {"it", 0x0410}, {"ja", 0x0411}, {"ko", 0x0412},
    {"nl", 0x0413}, {"nb", 0x0414}, {"no", 0x0414}, {"nn", 0x0814}, {"pl", 0x0415}, {"pt", 0x0416},
    {"ro", 0x0418}, {"ru", 0x0419}, {"hr", 0x041A}, {"sk", 0x041B}, {"sq", 0x041C}, {"sv", 0x041D},
    {"th", 0x041E}, {"tr", 0x041F}, {"id", 0x0421}, {"uk", 0x0422}, {"sl", 0x0424}, {"et", 0x0425},
    {"lv", 0x0426}, {"lt", 0x0427}, {"vi", 0x042A}, {"eu", 0x042D}, {"hi", 0x0439}, {"ms", 0x043E},
    {"gl", 0x0456},
};

struct locale_entry {
    const char* code;  // "ll_CC"
    LANGID id;
};

// Rows are needed where the country changes the identifier: "es_ES" gives 0x0C0A, while "es" alone
// gives 0x040A. The country must be in upper case to match.
const locale_entry locales[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409},
    {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en_IN", 0x4009}, {"en_SG", 0x4809},
    {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de_LI", 0x1407},
    {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C},
    {"it_IT", 0x0410}, {"it_CH", 0x0810},
    {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"es_AR", 0x2C0A}, {"es_CO", 0x240A}, {"es_US", 0x540A},
    {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816},
    {"sv_SE", 0x041D}, {"sv_FI", 0x081D},
    {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004},
    {"nb_NO", 0x0414}, {"nn_NO", 0x0814}, {"no_NO", 0x0414},
    {"ko_KR", 0x0412}, {"ja_JP", 0x0411}, {"ru_RU", 0x0419}, {"pl_PL", 0x0415}, {"cs_CZ", 0x0405},
};

// Handles ASCII letters only, so the result does not depend on the C locale of the process.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The first of the variables that is set and not empty, as POSIX resolves a category.
std::string first_set(std::initializer_list<const char*> names)
{
    // A variable set to an empty string is passed over like an unset one.
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

// "LANG=de_DE.UTF-8" or LANG="de_DE.UTF-8" from a locale file.
std::string lang_of_file(const char* path)
{
    // A file that cannot be opened yields no lines, so the result is empty and the caller can try
    // another.
    std::ifstream in(path);
    std::string line, found;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 5, "LANG=") != 0) continue;
        // Each later assignment replaces the earlier one, so the last LANG line of the file wins.
        found = line.substr(start + 5);
        while (!found.empty() && (found.back() == ' ' || found.back() == '\t' || found.back() == '\r')) found.pop_back();
        // Needs two characters, so that a lone quote is not taken as both the opening and the
        // closing one.
        if (found.size() >= 2 && (found.front() == '"' || found.front() == '\'') && found.back() == found.front())
            found = found.substr(1, found.size() - 2);
    }
    return found;
}

int hex_digit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

// Cuts off encoding and modifier, then looks up language and country in either case: "DE-at.UTF-8"
// becomes "de" and "de_AT", giving 0x0C07. An unlisted country falls back to the language, so
// "de_XX" gives 0x0407, and an unknown language gives 0.
LANGID language_id_of_locale(std::string_view name)
{
    name = name.substr(0, name.find_first_of(".@"));
    std::string::size_type sep = name.find_first_of("_-");
    std::string_view lang = name.substr(0, sep);
    std::string_view country = sep == std::string_view::npos ? std::string_view() : name.substr(sep + 1);
    if (lang.size() < 2 || lang.size() > 3) return 0;  // also "C" and "POSIX"
    std::string code;
    for (char c : lang) code.push_back(lower(c));
    const language* known = nullptr;
    for (const auto& l : languages)
        if (code == l.code) known = &l;
    if (!known) return 0;
    if (!country.empty()) {
        code.push_back('_');
        for (char c : country) code.push_back(upper(c));
        for (const auto& l : locales)
            if (code == l.code) return l.id;
    }
    return known->default_id;
}

// The first variable with a value decides alone: LC_ALL=C gives 0 even when LANG names a known
// language.
LANGID get_user_default_ui_language() { return language_id_of_locale(first_set({"LC_ALL", "LC_MESSAGES", "LANG"})); }

LANGID get_user_default_lang_id() { return language_id_of_locale(first_set({"LC_ALL", "LC_CTYPE", "LANG"})); }

// The registry value comes first, and the host's locale files are read only outside a sandbox. The
// result is 0 when no source names a known language.
LANGID get_system_default_lang_id()
{
    std::u16string text;
    if (registry::read_string(registry::root_key::local_machine, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
                              u"Default", text) == ERROR_SUCCESS) {
        uint32_t value = 0;
        // Eight hex digits fill exactly 32 bits, so an accepted text cannot overflow value.
        bool ok = !text.empty() && text.size() <= 8;
        for (char16_t c : text) {
            int d = hex_digit(c);
            // A bad digit counts as 0 and the loop runs on, but ok stays false and the value is
            // dropped.
            if (d < 0) ok = false;
            value = value * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
        }
        // "0407" builds up as 0, 4, 0x40, 0x407 and is returned. "10407" exceeds 16 bits and is
        // ignored like a missing value.
        if (ok && value <= 0xFFFF) return static_cast<LANGID>(value);
    }
    // A sandbox stands for a whole machine: the host's own locale is not its.
    if (!sandbox_root().empty()) return 0;
    std::string lang = lang_of_file("/etc/locale.conf");
    // Read only when the first file gives no value; a LANG=C there is a value and ends the search
    // with 0.
    if (lang.empty()) lang = lang_of_file("/etc/default/locale");
    return language_id_of_locale(lang);
}

}  // namespace wq::platform
