// The language choice and the search through the OEM module, the product's
// module and the library's own file with their language modules, on real
// module files in a sandbox root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "foundation/resources.h"
#include "foundation/wq_string.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/resources/resource_sandbox.h"

namespace {

using namespace wq::platform;
using wq::test::resource_sandbox;
using registry::root_key;

const char16_t* const language_key = u"Software\\Wequin International\\General\\Language";
const char16_t* const volatile_key = u"Software\\Wequin International\\General\\Language\\Volatile";

// The result is a logical path ending in .dll, the spelling module_cache() is asked with, although
// the files are installed under .so names.
std::u16string in_folder(const char16_t* name) { return std::u16string(resource_sandbox::folder()) + u"\\" + name; }

// The text of a string resource, or "<none>"; the copy is wiped and freed.
std::string string_resource(uint32_t id)
{
    char16_t* text = load_string_resource(id);
    if (!text) return "<none>";
    std::string out = to_utf8(text);
    WQ_free_text(text);
    return out;
}

void set_user_locale(const char* locale)
{
    // LC_ALL, LC_MESSAGES and LC_CTYPE rank before LANG, so a value inherited from the host would
    // win over the locale set here.
    wq::test::clear_locale_environment();
    ::setenv("LANG", locale, 1);
}

// The product's test modules as a German user finds them.
void install_product_modules(resource_sandbox& sb)
{
    sb.install_test_module("oem", "oem.so");
    sb.install_test_module("base", "GvdResource.so");
    sb.install_test_module("de_de", "GvdResource_0407.so");
    sb.install_test_module("de", "GvdResource_0007.so");
    sb.install_test_module("fr_fr", "GvdResource_040C.so");
    sb.use_library();
}

WORD fake_ui = 0, fake_user = 0, fake_system = 0;
WORD ui_language() { return fake_ui; }
WORD user_language() { return fake_user; }
WORD system_language() { return fake_system; }

TEST(UiLanguage, SettingsComeFirstThenTheUserAndTheSystem)
{
    wq::test::sandbox sb;
    language_sources() = {ui_language, user_language, system_language};
    // The kinds say how a value is stored. In wide_dword the type is REG_DWORD but the data is
    // eight bytes long, so that type and size are tested apart.
    enum kind { none, dword, text, binary, wide_dword };
    struct value {
        kind type;
        DWORD number;
    };
    // An unusable answer passes the choice on to the next source; it does not end the search.
    // 0x1040C is such a case: cut to 16 bits it would read as 0x040C, yet the expected answer is
    // the UI language 0x0407. When every source fails, the result is 0x0409.
    const struct {
        const char* what;
        value forced, preferred;
        WORD ui, user, system, expected;
    } cases[] = {
        {"nothing set", {none, 0}, {none, 0}, 0x0407, 0x0409, 0x0409, 0x0407},
        {"forced wins", {dword, 0x040C}, {dword, 0x0410}, 0x0407, 0, 0, 0x040C},
        {"forced 0 is no answer", {dword, 0}, {dword, 0x0410}, 0x0407, 0, 0, 0x0410},
        {"preferred before the user", {none, 0}, {dword, 0x0410}, 0x0407, 0, 0, 0x0410},
        {"text is no answer", {text, 0x040C}, {none, 0}, 0x0407, 0, 0, 0x0407},
        {"binary is no answer", {binary, 0x040C}, {none, 0}, 0x0407, 0, 0, 0x0407},
        {"eight-byte dword is no answer", {wide_dword, 0x040C}, {none, 0}, 0x0407, 0, 0, 0x0407},
        {"above 16 bits is no language", {dword, 0x1040C}, {none, 0}, 0x0407, 0, 0, 0x0407},
        {"UI language 0x0578 is unreadable", {none, 0}, {none, 0}, 0x0578, 0x0C07, 0x0409, 0x0C07},
        {"UI language 0", {none, 0}, {none, 0}, 0, 0x0C07, 0x0409, 0x0C07},
        {"the system's", {none, 0}, {none, 0}, 0, 0, 0x040C, 0x040C},
        {"nothing anywhere", {none, 0}, {none, 0}, 0x0578, 0, 0, 0x0409},
    };
    auto write = [&](const char16_t* key, const char16_t* name, value v) {
        // The wide value has the wanted number in its low half. On a little-endian host its first
        // four bytes are a valid 0x040C, so a reader that ignored the size would accept it.
        const uint64_t wide = v.number;
        // 1036 is 0x040C in decimal, so the text names the same language as the number and is
        // refused for its type alone.
        const std::u16string as_text = u"1036";
        switch (v.type) {
            case none: break;
            case dword: sb.set_dword(root_key::current_user, key, name, v.number); break;
            case text: sb.set_string(root_key::current_user, key, name, as_text); break;
            case binary:
                ASSERT_EQ(registry::write_value(root_key::current_user, key, name, registry::REG_BINARY, &v.number, 4), 0u);
                break;
            case wide_dword:
                ASSERT_EQ(registry::write_value(root_key::current_user, key, name, registry::REG_DWORD, &wide, 8), 0u);
                break;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The values of the previous row must go first. Otherwise the preferred 0x0410 of
        // "preferred before the user" would still answer in the next row, which expects 0x0407.
        registry::delete_key(root_key::current_user, language_key);
        write(volatile_key, u"ForcedLanguage", c.forced);
        write(language_key, u"PreferredLanguage", c.preferred);
        fake_ui = c.ui;
        fake_user = c.user;
        fake_system = c.system;
        EXPECT_EQ(get_ui_language(), c.expected);
    }
}

TEST(ResourceSearch, EachIdComesFromTheFirstSourceAndModuleThatHoldsIt)
{
    resource_sandbox sb;
    set_user_locale("de_DE.UTF-8");
    install_product_modules(sb);
    // String resources come in blocks of 16. Identifiers 24999 and 25000 share the block 24992 to
    // 25007 but lie on either side of the OEM limit, so the source has to be chosen by identifier
    // and not by block. 304 is 19 times 16 and opens a new block, which is why the damaged block
    // does not disturb 290 to 295.
    const struct {
        uint32_t id;
        const char* text;
        const char* why;
    } cases[] = {
        {21000, "oem 21000", "OEM identifiers come from oem.dll first"},
        {277, "base 277", "identifiers below 20000 never consult oem.dll"},
        {19999, "base 19999", "the last identifier before the OEM range"},
        {24999, "oem 24999", "the last identifier of the OEM range"},
        {25000, "base 25000", "the first identifier after it, in the same string block"},
        {290, "de-DE 290", "the user's language module"},
        {291, "base 291", "an empty entry in the language modules' blocks goes on"},
        {292, "de 292", "the primary language's module"},
        {293, "library 293", "empty in every product module: the library's own file"},
        {304, "library 304", "a block cut short in the language module counts as missing"},
        {295, "<none>", "held nowhere"},
        {20000, "<none>", "an OEM identifier that no source holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(string_resource(c.id), c.text);
    }
    // The string constructions of the strings layer read through the same search.
    EXPECT_EQ(to_utf8(WQ_string(uint64_t{293}, 0).get_text()), "library 293");
    EXPECT_TRUE(WQ_string(uint64_t{295}, 0).is_null());
    // The low 32 bits are 295, which no source holds, so the high bit neither helps nor hides the
    // miss.
    EXPECT_TRUE(WQ_string(uint64_t{0x100000000} + 295, 0).is_null());
    EXPECT_EQ(to_utf8(WQ_string(uint64_t{0x100000000} + 290, 0).get_text()), "de-DE 290");  // the low 32 bits
    // With 1 as the second argument, 0 becomes the text "0" and not the null string that a failed
    // lookup gives.
    EXPECT_EQ(to_utf8(WQ_string(uint64_t{0}, 1).get_text()), "0");
    // Here 295 names the format string; as it is found nowhere, there is nothing to format and the
    // result is null.
    EXPECT_TRUE(WQ_stringf(295u, 1).is_null());
}

TEST(ResourceSearch, AForcedLanguageIsTriedFirstAndChangesTakeEffectAtOnce)
{
    resource_sandbox sb;
    set_user_locale("de_DE.UTF-8");
    install_product_modules(sb);
    sb.root().set_dword(root_key::current_user, volatile_key, u"ForcedLanguage", 0x040C);
    EXPECT_EQ(string_resource(294), "fr-FR 294");
    // The cache lists its paths in load order, so the first entry shows that the French module was
    // opened before the product file. 294 lies below the OEM range, which keeps oem.dll out of the
    // list.
    std::vector<std::u16string> loaded = module_cache().paths();
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded.front(), in_folder(u"GvdResource_040C.dll"));
    // French has no 290: the product file in French's fallbacks (English).
    EXPECT_EQ(string_resource(290), "base 290");
    // The module for the primary language, 0x040C reduced to 0x000C, was never installed. A failed
    // load must leave no entry in the cache.
    EXPECT_FALSE(module_cache().holds(in_folder(u"GvdResource_000C.dll")));

    // Nothing is reloaded or reset between the calls. 294 changes from the French to the German
    // text because the language is worked out again for a load, not remembered from the last one.
    registry::delete_value(root_key::current_user, volatile_key, u"ForcedLanguage");
    EXPECT_EQ(string_resource(290), "de-DE 290");
    EXPECT_EQ(string_resource(294), "de-DE 294");
}

TEST(ResourceSearch, ModulesThatMissStayLoadedAndMissingFilesAreTriedAgain)
{
    resource_sandbox sb;
    set_user_locale("de_DE.UTF-8");
    sb.install_test_module("base", "GvdResource.so");
    sb.install_test_module("de_de", "GvdResource_0407.so");
    sb.use_library();

    // 291 is empty in the German module and GvdResource_0007 is not installed yet, so the search
    // passes both before it ends at the product file. The checks below look at what those two
    // steps left in the cache.
    EXPECT_EQ(string_resource(291), "base 291");
    const std::u16string german = in_folder(u"GvdResource_0407.dll");
    const std::u16string primary = in_folder(u"GvdResource_0007.dll");
    EXPECT_TRUE(module_cache().holds(german));
    EXPECT_FALSE(module_cache().holds(primary));
    // The handle is kept to compare with later: the same pointer after more lookups means that the
    // module was not unloaded and loaded anew.
    module_handle held = module_cache().get(german);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(get_module_handle(german.c_str()), held);  // still loaded

    EXPECT_EQ(string_resource(292), "base 292");
    // The file appears between two identical lookups. The second must find it, which would fail if
    // the cache remembered that the file was missing.
    sb.install_test_module("de", "GvdResource_0007.so");
    EXPECT_EQ(string_resource(292), "de 292");
    EXPECT_TRUE(module_cache().holds(primary));
    EXPECT_EQ(module_cache().get(german), held);  // loaded once only
    std::vector<std::u16string> paths = module_cache().paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), german), 1);
}

TEST(ResourceSearch, WithoutAnyResourceModuleEveryLoadGivesNone)
{
    resource_sandbox sb;
    set_user_locale("en_US.UTF-8");
    // Before the entry point has named the library, nothing is searched.
    EXPECT_EQ(load_string_resource(293), nullptr);
    // This library module loads but has no resource table, so the search has a file to look into
    // and still must come back empty.
    sb.use_library("plain");
    EXPECT_EQ(load_string_resource(20000), nullptr);
    EXPECT_EQ(load_string_resource(293), nullptr);
    EXPECT_EQ(load_dialog_resource(20001), nullptr);
    EXPECT_EQ(load_bitmap_resource(20002), nullptr);
    // The pointer starts out as some non-null address, so that finding null afterwards proves that
    // the failed load cleared it.
    module_handle m = &sb;
    EXPECT_EQ(load_icon_resource(40, 0, 0, &m), nullptr);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(WQ_string(uint64_t{20000}, 0).is_null());
}

TEST(ResourceSearch, TheFileItselfFallsBackThroughTheLanguagesInOrder)
{
    resource_sandbox sb;
    sb.install_test_module("fallback", "fallback.so");
    // One file holds all six resources, so the language found shows which step of the fallback
    // answered. For 0x0807 the low ten bits give the primary language 0x0007, and adding the
    // default sublanguage 0x0400 gives 0x0407. These are the answers for identifiers 2 and 3.
    const struct {
        uint32_t id;
        WORD user;
        WORD found;
    } cases[] = {
        {1, 0x0407, 0x0407},  // the language itself
        {2, 0x0807, 0x0007},  // the primary language
        {3, 0x0807, 0x0407},  // the primary language's default
        {4, 0x0407, 0x0409},  // English (United States)
        {5, 0x0407, 0x0009},  // English
        {6, 0x0407, 0x040C},  // the first language the file lists
    };
    const std::u16string path = in_folder(u"fallback.dll");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " for " << std::hex << c.user);
        sb.root().set_dword(root_key::current_user, volatile_key, u"ForcedLanguage", c.user);
        // The file may be named by a folder and a file name or by one full path with a null name.
        // Both forms must reach the same cache entry, the one under the full path.
        for (bool split : {false, true}) {
            module_handle m = nullptr;
            resource_handle r = nullptr;
            bool found = split ? find_language_resource(c.id, resource_sandbox::folder(), u"fallback.dll", RT_RCDATA, &m, &r)
                               : find_language_resource(c.id, path.c_str(), nullptr, RT_RCDATA, &m, &r);
            ASSERT_TRUE(found);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(m, module_cache().get(path));
            EXPECT_EQ(r->language, c.found);
        }
    }
    // A miss has to reset the module as well, even though the file itself loads and only the
    // identifier is absent.
    module_handle m = &sb;
    resource_handle r = nullptr;
    EXPECT_FALSE(find_language_resource(99, path.c_str(), nullptr, RT_RCDATA, &m, &r));
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_FALSE(find_language_resource(1, resource_sandbox::folder(), u"missing.dll", RT_RCDATA, &m, &r));
}

TEST(ResourceSearch, DialogsBitmapsAndIconsThatCannotBeReadGoOnToTheNextSource)
{
    resource_sandbox sb;
    set_user_locale("de_DE.UTF-8");
    install_product_modules(sb);
    module_handle library = get_library_module();

    // GvdResource_0407 holds a template 30001 cut short; the library's is whole.
    size_t size = 0;
    // The size comes back with the pointer and goes on to the parser, which needs it to notice a
    // template that ends too early.
    const void* dialog = load_dialog_resource(30001, &size);
    ASSERT_NE(dialog, nullptr);
    dialog_template parsed;
    ASSERT_TRUE(parse_dialog_template(dialog, size, parsed));
    EXPECT_EQ(parsed.title, u"library dialog");
    ASSERT_EQ(parsed.items.size(), 1u);
    EXPECT_EQ(parsed.items[0].id, 1u);

    // The caller owns the bitmap and has to delete it, as it has to destroy the icons below.
    HBITMAP bitmap = load_bitmap_resource(41);
    ASSERT_NE(bitmap, nullptr);
    BITMAP info{};
    ASSERT_TRUE(get_object(bitmap, info));
    EXPECT_EQ(info.bmWidth, 200);
    EXPECT_EQ(info.bmHeight, 60);
    EXPECT_TRUE(delete_object(bitmap));

    // A width and height of 0 ask for the system icon size; other sizes must come back exactly as
    // requested.
    const struct {
        int width, height, expected;
    } sizes[] = {{0, 0, system_icon_size}, {16, 16, 16}, {48, 48, 48}, {20, 20, 20}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.width);
        module_handle from = nullptr;
        HICON icon = load_icon_resource(40, s.width, s.height, &from);
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->width, s.expected);
        EXPECT_EQ(icon->height, s.expected);
        EXPECT_EQ(from, library);
        // The key's ring is opaque, the corner transparent.
        EXPECT_EQ(icon->pixels[0] >> 24, 0u);
        EXPECT_TRUE(destroy_icon(icon));
    }
}

// The stand-in modules built from the repository's resource scripts.
void expect_format_arguments(const std::u16string& text, int percent_d, int percent_s)
{
    // Counts the format specifiers so that a translated text cannot ask for other arguments than
    // the code passes. "%s - Key Store Password" gives one %s and nothing else. Anything other
    // than %d and %s counts as other and fails, including "%%" and a percent sign at the very end,
    // where next is set to 0.
    int d = 0, s = 0, other = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%') continue;
        char16_t next = i + 1 < text.size() ? text[i + 1] : u'\0';
        if (next == u'd') ++d;
        else if (next == u's') ++s;
        else ++other;
        // Skips the character just examined, so that the second sign of "%%" is not taken for the
        // start of another specifier.
        ++i;
    }
    EXPECT_EQ(d, percent_d);
    EXPECT_EQ(s, percent_s);
    EXPECT_EQ(other, 0);
}

// Returns the first control with this identifier, or null. The pointer leads into d.items and is
// good only while the template exists and its items are not changed.
const dialog_item* item(const dialog_template& d, DWORD id)
{
    for (const auto& i : d.items)
        if (i.id == id) return &i;
    return nullptr;
}

// Holds the texts that the caller compares between languages: caption and requirement_head differ
// in German, product stays the same.
struct text_set {
    std::u16string caption, requirement_head, product;
};

// Checks the prompt dialog and its strings in whatever language the settings select at the time,
// so the caller sets the language first. It returns a value, which rules out the ASSERT macros;
// failures are recorded with EXPECT or ADD_FAILURE, and the texts not reached stay empty.
text_set check_standins_in_current_language()
{
    text_set seen;
    size_t size = 0;
    const void* bytes = load_dialog_resource(20001, &size);
    EXPECT_NE(bytes, nullptr);
    if (!bytes) return seen;
    dialog_template d;
    EXPECT_TRUE(parse_dialog_template(bytes, size, d));
    EXPECT_TRUE(d.extended);
    EXPECT_TRUE(d.has_font);
    expect_format_arguments(d.title, 0, 1);
    seen.caption = d.title;

    const struct {
        DWORD id;
        uint16_t window_class;
        DWORD style_bits;
    } controls[] = {
        {1228, dialog_class_edit, 0x0020},   // ES_PASSWORD
        {1, dialog_class_button, 0x0001},    // BS_DEFPUSHBUTTON
        {2, dialog_class_button, 0x0000},
        {1236, dialog_class_static, 0x0000},
        {1240, dialog_class_static, 0x0000},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.id);
        const dialog_item* i = item(d, c.id);
        if (!i) {
            ADD_FAILURE() << "no control " << c.id;
            continue;
        }
        EXPECT_TRUE(i->window_class.is_ordinal);
        EXPECT_EQ(i->window_class.ordinal, c.window_class);
        // The style must contain the listed bits but may have others. A row with 0x0000 therefore
        // demands nothing here.
        EXPECT_EQ(i->style & c.style_bits, c.style_bits);
        // 0x50000000 is WS_CHILD (0x40000000) together with WS_VISIBLE (0x10000000).
        EXPECT_EQ(i->style & 0x50000000u, 0x50000000u);  // a visible child
    }
    // The logo is a static control whose title is the number of a bitmap, 20002, and whose style
    // has the SS_BITMAP bits 0x0E. Exactly one is expected.
    int logos = 0;
    for (const auto& i : d.items)
        if (i.window_class.is_ordinal && i.window_class.ordinal == dialog_class_static && i.title.is_ordinal &&
            i.title.ordinal == 20002 && (i.style & 0x0E) == 0x0E)
            ++logos;
    EXPECT_EQ(logos, 1);

    const struct {
        uint32_t id;
        int percent_d;
    } strings[] = {
        {20000, 0}, {90, 0},  {267, 1}, {268, 1}, {270, 1}, {273, 0}, {281, 0}, {340, 1}, {341, 1}, {342, 1},
        {343, 0},   {344, 0}, {345, 0}, {346, 0}, {347, 1}, {350, 0}, {351, 0}, {358, 0},
    };
    for (const auto& s : strings) {
        SCOPED_TRACE(s.id);
        WQ_string text(uint64_t{s.id}, 0);
        if (text.is_null()) {
            ADD_FAILURE() << "no string " << s.id;
            continue;
        }
        std::u16string t = text.get_text();
        EXPECT_FALSE(t.empty());
        expect_format_arguments(t, s.percent_d, 0);
        if (s.id == 90) {
            // The search for a non-digit also finds nothing in an empty text, so this check relies
            // on the one for emptiness above.
            EXPECT_EQ(t.find_first_not_of(u"0123456789"), std::u16string::npos);
        }
        if (s.id == 340) seen.requirement_head = t;
        if (s.id == 20000) seen.product = t;
    }
    return seen;
}

TEST(StandinResources, TheModulesBuiltFromTheRepositoryHoldThePromptAndItsTexts)
{
    resource_sandbox sb;
    set_user_locale("en_US.UTF-8");
    sb.install_standins();
    sb.use_library("plain");

    text_set english = check_standins_in_current_language();
    EXPECT_EQ(english.caption, u"%s - Key Store Password");
    EXPECT_EQ(english.product, u"Nordlys Drive Guard");  // the OEM module's brand
    // 340 is the identifier of the format string, and the 8 fills its single %d.
    EXPECT_EQ(to_utf8(WQ_stringf(340u, 8).get_text()),
              "The password must be at least 8 characters long and contain:\n");
    EXPECT_EQ(to_utf8(WQ_stringf(english.caption.c_str(), english.product.c_str()).get_text()),
              "Nordlys Drive Guard - Key Store Password");

    HBITMAP logo = load_bitmap_resource(20002);
    ASSERT_NE(logo, nullptr);
    // The size is asserted before the pixels are read: index 59 * 200 is the start of the last row
    // and lies inside the buffer only for a 200 by 60 bitmap.
    ASSERT_EQ(logo->width, 200);
    ASSERT_EQ(logo->height, 60);
    // The logo's background shades from top to bottom: the rows are the right way up.
    EXPECT_EQ(logo->pixels[0], 0xFF0A1E5Au);
    EXPECT_EQ(logo->pixels[59 * 200], 0xFF0A455Au);
    delete_object(logo);

    sb.root().set_dword(root_key::current_user, volatile_key, u"ForcedLanguage", 0x0407);
    text_set german = check_standins_in_current_language();
    EXPECT_NE(german.caption, english.caption);
    EXPECT_NE(german.requirement_head, english.requirement_head);
    // 20000 is in the OEM range and oem.dll answers first, so the brand does not change with the
    // language.
    EXPECT_EQ(german.product, u"Nordlys Drive Guard");

    // A language without a module gets the product file's English.
    sb.root().set_dword(root_key::current_user, volatile_key, u"ForcedLanguage", 0x040C);
    text_set french = check_standins_in_current_language();
    EXPECT_EQ(french.caption, english.caption);
}

}  // namespace
