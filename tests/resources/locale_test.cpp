// Language identifiers from locale names, the POSIX variables and the
// machine's settings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/locale.h"
#include "platform/registry.h"
#include "tests/resources/resource_sandbox.h"

namespace {

using namespace wq::platform;

// An answer of 0 means no language. The encoding after the dot and the modifier after the at sign
// make no difference, case is ignored (DE_de), and a hyphen serves as well as an underscore. A
// bare "de" gets 0x0407, while "english" gets 0 although it begins with "en".
TEST(LocaleLanguage, MapsLocaleNamesToLanguageIdentifiers)
{
    const struct {
        const char* name;
        LANGID id;
    } cases[] = {
        {"en_US.UTF-8", 0x0409}, {"en_GB", 0x0809},      {"de_DE", 0x0407},  {"de_DE.UTF-8@euro", 0x0407},
        {"de_AT.utf8", 0x0C07},  {"de_CH", 0x0807},      {"fr_FR", 0x040C},  {"fr_CA.UTF-8", 0x0C0C},
        {"pt_BR", 0x0416},       {"zh_CN.GB18030", 0x0804}, {"nn_NO", 0x0814}, {"ja_JP.eucJP", 0x0411},
        {"de_BE", 0x0407},  // a country the table does not know: the language's default
        {"de", 0x0407},          {"DE_de", 0x0407},      {"sv-SE", 0x041D},
        {"C", 0},                {"POSIX", 0},           {"C.UTF-8", 0},     {"", 0},
        {"xx_YY", 0},            {"english", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(language_id_of_locale(c.name), c.id);
    }
}

// The UI language reads LC_ALL, LC_MESSAGES, LANG and the user language reads LC_ALL, LC_CTYPE,
// LANG; the first that is not empty decides. With LC_MESSAGES "C" and LANG "de_DE" the UI language
// is 0, because "C" is a set value and ends the search there.
TEST(LocaleLanguage, UserLanguagesFollowThePosixOrderOfVariables)
{
    const struct {
        const char *lc_all, *lc_messages, *lc_ctype, *lang;
        LANGID ui, user;
    } cases[] = {
        {"", "de_DE", "", "fr_FR", 0x0407, 0x040C},
        {"it_IT", "de_DE", "fr_FR", "en_GB", 0x0410, 0x0410},
        {"", "", "fr_FR", "en_GB", 0x0809, 0x040C},
        {"", "C", "", "de_DE", 0, 0x0407},
        {"", "", "", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lc_all << "|" << c.lc_messages << "|" << c.lc_ctype << "|" << c.lang);
        wq::test::clear_locale_environment();
        // An empty variable counts as not set, as POSIX has it.
        ::setenv("LC_ALL", c.lc_all, 1);
        ::setenv("LC_MESSAGES", c.lc_messages, 1);
        ::setenv("LC_CTYPE", c.lc_ctype, 1);
        ::setenv("LANG", c.lang, 1);
        EXPECT_EQ(get_user_default_ui_language(), c.ui);
        EXPECT_EQ(get_user_default_lang_id(), c.user);
    }
}

TEST(LocaleLanguage, TheSystemLanguageComesFromTheMachineSettings)
{
    wq::test::sandbox sb;
    const char16_t* key = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
    // Inside a sandbox the host's own locale file is not the machine's.
    EXPECT_EQ(get_system_default_lang_id(), 0);
    // The text is read as hexadecimal. "10407" needs more than 16 bits and must give 0, not the
    // 0x0407 that truncation would leave. A row overwrites the one before, so "zz" after "040c"
    // also shows that no earlier answer is kept.
    const struct {
        const char16_t* text;
        LANGID id;
    } cases[] = {{u"0407", 0x0407}, {u"040c", 0x040C}, {u"zz", 0}, {u"", 0}, {u"10407", 0}};
    for (const auto& c : cases) {
        sb.set_string(registry::root_key::local_machine, key, u"Default", c.text);
        EXPECT_EQ(get_system_default_lang_id(), c.id);
    }
    sb.set_dword(registry::root_key::local_machine, key, u"Default", 0x0407);
    EXPECT_EQ(get_system_default_lang_id(), 0);  // a number where text belongs
}

}  // namespace
