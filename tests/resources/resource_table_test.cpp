// The resource table of a module file and the readers of string blocks and
// dialog templates, with the compiler that writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "tests/resources/resource_sandbox.h"
#include "tools/wqrc/compiler.h"

namespace {

using namespace wq::platform;
using wq::test::resource_sandbox;

// Copies the built module into the sandbox as a .so file, then loads it by its Windows-style path
// ending in .dll, so the load also depends on the mapping from one name to the other. EXPECT_NE
// records a failure but does not stop the caller, which is why each test asserts the handle itself
// before using it.
module_handle load_installed(resource_sandbox& sb, const std::string& built)
{
    sb.install_test_module(built, built + ".so");
    std::u16string path = std::u16string(resource_sandbox::folder()) + u"\\" + from_utf8(built) + u".dll";
    module_handle m = load_library(path);
    EXPECT_NE(m, nullptr) << last_module_error();
    return m;
}

// Tells which language variant a lookup returned. The two-byte resources in the fixture hold their
// own language, low byte first: bytes 07 04 give 0x07 | 0x04 << 8 = 0x0407. The resource must be
// non-null, and callers assert that before they call.
WORD language_in_bytes(module_handle m, resource_handle r)
{
    EXPECT_EQ(sizeof_resource(m, r), 2u);
    const auto* b = static_cast<const uint8_t*>(lock_resource(load_resource(m, r)));
    return static_cast<WORD>(b[0] | (b[1] << 8));
}

// Compiles a script held in the test and gives its one resource of that type.
std::vector<uint8_t> compile_one(const std::string& script, uint16_t type)
{
    // The name "test.rc" serves the messages, since the script itself comes from memory. The empty
    // list means there are no include folders.
    wqrc::compiled out;
    std::string error;
    EXPECT_TRUE(wqrc::compile_text(script, "test.rc", {}, out, error)) << error;
    for (const auto& r : out.resources)
        if (r.type == type) return r.bytes;
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // vector. The failure is recorded here and the caller goes on with an empty result.
    ADD_FAILURE() << "no resource of type " << type;
    return {};
}

// Checks that the lookup takes no related language in place of the one asked for. Resource 1
// exists in 0x0407, yet 0x0C07 and 0x0007, which share its primary language 0x07, are both
// refused. The error names the first level that has no match: type, then name, then language.
TEST(ResourceTable, FindsOneLanguageExactlyAndNamesWhatIsMissing)
{
    resource_sandbox sb;
    module_handle m = load_installed(sb, "fallback");
    ASSERT_NE(m, nullptr);
    const struct {
        uint32_t type, name;
        WORD language;
        WORD found;  // 0: not found
        DWORD error;
    } cases[] = {
        {RT_RCDATA, 1, 0x0407, 0x0407, 0},
        {RT_RCDATA, 1, 0x0409, 0x0409, 0},
        {RT_RCDATA, 2, 0x0007, 0x0007, 0},
        {RT_RCDATA, 1, 0x0C07, 0, ERROR_RESOURCE_LANG_NOT_FOUND},
        {RT_RCDATA, 1, 0x0007, 0, ERROR_RESOURCE_LANG_NOT_FOUND},
        {RT_RCDATA, 99, 0x0409, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {RT_DIALOG, 1, 0x0409, 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.name << "/" << std::hex << c.language);
        // Clears the code left by the previous case, so that a lookup that fails without setting
        // an error cannot pass on a stale value.
        set_last_error(0);
        resource_handle r = find_resource_ex(m, c.type, c.name, c.language);
        if (c.found) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(language_in_bytes(m, r), c.found);
        } else {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(get_last_error(), c.error);
        }
    }
    EXPECT_TRUE(free_library(m));
}

TEST(ResourceTable, FindResourceTakesTheNeutralLanguageElseTheFirstListed)
{
    resource_sandbox sb;
    module_handle m = load_installed(sb, "fallback");
    ASSERT_NE(m, nullptr);
    // The arguments are in another order than in find_resource_ex: here the name comes first and
    // the type after it. Both are plain numbers, so swapping them still compiles.
    resource_handle neutral = find_resource(m, 7, RT_RCDATA);
    ASSERT_NE(neutral, nullptr);
    EXPECT_EQ(language_in_bytes(m, neutral), 0x0000);
    // Resource 6 shows the fallback: the lookup succeeds without a language being named and gives
    // the entry listed first, here 0x040C.
    resource_handle first = find_resource(m, 6, RT_RCDATA);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(language_in_bytes(m, first), 0x040C);
    EXPECT_EQ(find_resource(m, 8, RT_RCDATA), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

// State for one enumeration, handed to the callback as an integer. It must outlive the
// enum_resource_languages call, which holds for the local variables used below.
struct seen_languages {
    std::vector<WORD> languages;
    size_t stop_after;
};

// The language is stored before the limit is tested, so the one that stops the run is also kept.
// With stop_after 1 the first call stores one entry, 1 < 1 is false and the enumeration ends; with
// 99 it runs through the whole list.
bool collect(module_handle, uint32_t, uint32_t, WORD language, intptr_t param)
{
    auto* seen = reinterpret_cast<seen_languages*>(param);
    seen->languages.push_back(language);
    return seen->languages.size() < seen->stop_after;
}

TEST(ResourceTable, EnumeratesLanguagesInTableOrderUntilTheCallbackStops)
{
    resource_sandbox sb;
    module_handle m = load_installed(sb, "fallback");
    ASSERT_NE(m, nullptr);
    seen_languages all{{}, 99};
    EXPECT_TRUE(enum_resource_languages(m, RT_RCDATA, 4, collect, reinterpret_cast<intptr_t>(&all)));
    // The expected order is not numeric: 0x040C stands before 0x0009. Sorting the languages
    // anywhere on the way would break this.
    EXPECT_EQ(all.languages, (std::vector<WORD>{0x040C, 0x0009, 0x0409}));
    seen_languages first{{}, 1};
    // A run that the callback ends early still counts as success. Only the list of languages shows
    // that it was cut off.
    EXPECT_TRUE(enum_resource_languages(m, RT_RCDATA, 4, collect, reinterpret_cast<intptr_t>(&first)));
    EXPECT_EQ(first.languages, (std::vector<WORD>{0x040C}));
    seen_languages none{{}, 99};
    // With no entry of that name the result is false and the callback is not called, which sets
    // this case apart from an early stop.
    EXPECT_FALSE(enum_resource_languages(m, RT_RCDATA, 50, collect, reinterpret_cast<intptr_t>(&none)));
    EXPECT_TRUE(none.languages.empty());
}

TEST(ResourceTable, AModuleWithoutATableHoldsNothing)
{
    resource_sandbox sb;
    module_handle m = load_installed(sb, "plain");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(find_resource_ex(m, RT_STRING, 1, 0x0409), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_RESOURCE_DATA_NOT_FOUND);
    EXPECT_EQ(find_resource(m, 1, RT_STRING), nullptr);
    // The parameter is 0, which collect would use as a pointer. This call therefore relies on the
    // callback not being reached when the module has no table.
    EXPECT_FALSE(enum_resource_languages(m, RT_STRING, 1, collect, 0));
    // A null module gives ERROR_INVALID_HANDLE, so a caller can tell a bad handle from a valid
    // module that has no resources.
    EXPECT_EQ(find_resource_ex(nullptr, RT_STRING, 1, 0x0409), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
}

TEST(ResourceTable, EntriesThatClaimBytesWithoutThemAreNeverFound)
{
    resource_sandbox sb;
    module_handle m = load_installed(sb, "handmade");
    ASSERT_NE(m, nullptr);
    // The unusable entry is reported as a missing name, just like one that is absent from the
    // table, and not with an error of its own.
    EXPECT_EQ(find_resource_ex(m, RT_RCDATA, 1, 0x0409), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // An entry of length zero is valid and is found, but loading it gives null. A non-null
    // resource handle therefore does not promise bytes to read; the size has to be looked at too.
    resource_handle empty = find_resource_ex(m, RT_RCDATA, 2, 0x0409);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(sizeof_resource(m, empty), 0u);
    EXPECT_EQ(load_resource(m, empty), nullptr);
    EXPECT_EQ(sizeof_resource(m, nullptr), 0u);
    EXPECT_EQ(load_resource(m, nullptr), nullptr);

    // The cut-short forms are found, and their readers refuse them.
    resource_handle block = find_resource_ex(m, RT_STRING, 1, 0x0409);
    ASSERT_NE(block, nullptr);
    std::u16string text;
    EXPECT_FALSE(read_string_block_entry(lock_resource(load_resource(m, block)), sizeof_resource(m, block), 0, text));
    resource_handle dialog = find_resource_ex(m, RT_DIALOG, 7, 0x0409);
    ASSERT_NE(dialog, nullptr);
    dialog_template parsed;
    EXPECT_FALSE(parse_dialog_template(lock_resource(load_resource(m, dialog)), sizeof_resource(m, dialog), parsed));
}

// A copy in a block of exactly its size, so that any read past it is caught.
std::unique_ptr<uint8_t[]> exact_copy(const std::vector<uint8_t>& bytes, size_t length)
{
    // For length zero one byte is still allocated, so the reader gets a real pointer together with
    // a length of 0. A null pointer would test a different path.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    // The length must not exceed bytes.size(), as nothing here checks it. Callers pass the full
    // size or a shorter prefix.
    if (length) std::memcpy(copy.get(), bytes.data(), length);
    return copy;
}

TEST(StringBlock, ReadsEachEntryAndRefusesABlockCutShortBeforeIt)
{
    // The ids 32 to 47 share one block, and the place within it is the id modulo 16: 32 goes to 0,
    // 34 to 2 and 47 to 15. Using the last place matters, because the loop over shorter blocks
    // needs an entry that ends where the block ends.
    std::vector<uint8_t> block = compile_one("STRINGTABLE { 32, \"first\" 34, \"x\" 47, \"last of sixteen\" }", RT_STRING);
    // Places 1 and 14 were given no string. Reading them succeeds with empty text, so success
    // alone does not prove that an id was defined.
    const struct {
        unsigned index;
        const char16_t* text;
    } entries[] = {{0, u"first"}, {1, u""}, {2, u"x"}, {14, u""}, {15, u"last of sixteen"}};
    for (const auto& e : entries) {
        SCOPED_TRACE(e.index);
        std::u16string text;
        auto copy = exact_copy(block, block.size());
        EXPECT_TRUE(read_string_block_entry(copy.get(), block.size(), e.index, text));
        EXPECT_EQ(text, e.text);
    }
    std::u16string text;
    // Places run from 0 to 15. Index 16 is refused even though the whole block is present.
    EXPECT_FALSE(read_string_block_entry(block.data(), block.size(), 16, text));
    // Every shorter block fails for the last entry, and gives nothing.
    for (size_t length = 0; length < block.size(); ++length) {
        auto copy = exact_copy(block, length);
        // Filled beforehand to show that a failed read clears the output instead of leaving the
        // old text in it.
        text = u"stale";
        EXPECT_FALSE(read_string_block_entry(copy.get(), length, 15, text)) << length;
        EXPECT_TRUE(text.empty());
    }
    size_t offset = 0, length = 0;
    ASSERT_TRUE(locate_string_block_entry(block.data(), block.size(), 2, offset, length));
    // The length counts UTF-16 units, while the offset counts bytes from the start of the block.
    // "first" takes 12 bytes with its length word, the empty place 1 takes 2, and the length word
    // of place 2 takes 2 more, so the text begins at byte 16.
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(block[offset], 'x');
}

// Shared by three tests. Each control covers a case of its own: a numeric title, an extended style
// with a help id, a default style bit removed with NOT, and a class given by name. If a control is
// added or removed, the item count expected below and the patched count of five in the
// malformed-header test must change with it.
const char* const password_dialog_script = R"(
LANGUAGE 0x0407
DIALOGEX 20001, 1, 2, 230, 136
STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
EXSTYLE WS_EX_TOPMOST
CAPTION "%s - Kennwort für"
FONT 8, "MS Shell Dlg", 700, 1, 0
{
    CONTROL #20002, 1250, STATIC, SS_BITMAP, 7, 7, 133, 37
    CONTROL "", 1228, EDIT, ES_PASSWORD | WS_BORDER | WS_TABSTOP, 58, 82, 165, 14, WS_EX_CLIENTEDGE, 77
    CONTROL "OK", 1, BUTTON, BS_DEFPUSHBUTTON | NOT WS_VISIBLE, 118, 112, 50, 14
    CONTROL "x", 9, "MyClass", 0, 0, 0, 1, 1
}
)";

TEST(DialogTemplate, ACompiledTemplateReadsBackFieldByField)
{
    std::vector<uint8_t> bytes = compile_one(password_dialog_script, RT_DIALOG);
    dialog_template d;
    ASSERT_TRUE(parse_dialog_template(bytes.data(), bytes.size(), d));
    EXPECT_TRUE(d.extended);
    // The four named styles add up to 0x80C80080. DS_SETFONT is not in the script's STYLE line;
    // the FONT statement brings it in, and it tells a reader that font fields follow.
    EXPECT_EQ(d.style, 0x80C80080u | DS_SETFONT);
    EXPECT_EQ(d.ex_style, 0x8u);
    EXPECT_EQ(d.x, 1);
    EXPECT_EQ(d.y, 2);
    EXPECT_EQ(d.cx, 230);
    EXPECT_EQ(d.cy, 136);
    EXPECT_EQ(d.title, u"%s - Kennwort für");
    EXPECT_TRUE(d.has_font);
    EXPECT_EQ(d.point_size, 8);
    EXPECT_EQ(d.weight, 700);
    EXPECT_EQ(d.italic, 1);
    EXPECT_EQ(d.charset, 0);
    EXPECT_EQ(d.typeface, u"MS Shell Dlg");
    // Stops the test here on a wrong count, since the lines below index the items directly.
    ASSERT_EQ(d.items.size(), 4u);

    const dialog_item& logo = d.items[0];
    EXPECT_EQ(logo.id, 1250u);
    EXPECT_TRUE(logo.window_class.is_ordinal);
    EXPECT_EQ(logo.window_class.ordinal, dialog_class_static);
    EXPECT_TRUE(logo.title.is_ordinal);
    EXPECT_EQ(logo.title.ordinal, 20002);
    // The script names only SS_BITMAP, which is 0x0E. The remaining 0x50000000 is WS_CHILD |
    // WS_VISIBLE, which the compiler gives to a control by default.
    EXPECT_EQ(logo.style, 0x5000000Eu);

    const dialog_item& edit = d.items[1];
    EXPECT_EQ(edit.id, 1228u);
    EXPECT_EQ(edit.window_class.ordinal, dialog_class_edit);
    // WS_CHILD | WS_VISIBLE (0x50000000), WS_BORDER (0x00800000), WS_TABSTOP (0x00010000) and
    // ES_PASSWORD (0x20) together give 0x50810020.
    EXPECT_EQ(edit.style, 0x50810020u);
    EXPECT_EQ(edit.ex_style, 0x200u);
    EXPECT_EQ(edit.help_id, 77u);
    EXPECT_FALSE(edit.title.is_ordinal);
    EXPECT_EQ(edit.title.text, u"");
    EXPECT_EQ(edit.x, 58);
    EXPECT_EQ(edit.cy, 14);

    EXPECT_EQ(d.items[2].style, 0x40000001u);  // NOT WS_VISIBLE took the default bit away
    EXPECT_EQ(d.items[2].title.text, u"OK");
    EXPECT_FALSE(d.items[3].window_class.is_ordinal);
    EXPECT_EQ(d.items[3].window_class.text, u"MyClass");
}

// Cuts the template at each possible length, including zero. Even the last byte has to be needed,
// so padding written after the final control could let the longest prefixes parse and fail this
// test.
TEST(DialogTemplate, EveryTemplateCutShortIsRefused)
{
    std::vector<uint8_t> bytes = compile_one(password_dialog_script, RT_DIALOG);
    for (size_t length = 0; length < bytes.size(); ++length) {
        auto copy = exact_copy(bytes, length);
        dialog_template d;
        EXPECT_FALSE(parse_dialog_template(copy.get(), length, d)) << length;
        // A cut in the third control comes after two complete ones. Those must not be left in the
        // result either.
        EXPECT_TRUE(d.items.empty());
    }
}

// Little-endian writer for hand-made templates.
struct le_bytes {
    std::vector<uint8_t> b;
    // Keeps the low 16 bits of the value and drops the rest. Returning the object lets a template
    // be written as one chain in field order.
    le_bytes& u16(uint32_t v)
    {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    // Writes the low word first, so 0x80C00040 becomes the bytes 40 00 C0 80.
    le_bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    // Writes the text unit by unit and closes it with a zero word, so an empty string still takes
    // two bytes.
    le_bytes& text(const std::u16string& s)
    {
        for (char16_t c : s) u16(c);
        return u16(0);
    }
    // Pads relative to the start of the buffer, which must therefore be the start of the template.
    // Nothing is added when the size is already a multiple of four.
    le_bytes& align4()
    {
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
};

TEST(DialogTemplate, ReadsTheClassicFormWithCreationData)
{
    le_bytes t;
    // In the classic form the style comes first and no signature precedes it. After the extended
    // style stand the item count, then x, y, width and height as words.
    t.u32(0x80C00040).u32(0).u16(1).u16(3).u16(4).u16(50).u16(20);  // style with DS_SETFONT, one item
    t.u16(0).u16(0xFFFF).u16(0x7777).text(u"classic");               // no menu, class ordinal, title
    t.u16(9).text(u"Tahoma");                                        // classic font: size and face only
    // Items must start on a multiple of four. The header written so far is 56 bytes long, so no
    // padding is added with these texts, but another title or typeface length can make it
    // necessary.
    t.align4().u32(0x50000000).u32(0).u16(1).u16(2).u16(30).u16(10).u16(1236);
    t.u16(0xFFFF).u16(dialog_class_static).text(u"E:\\").u16(4).u16(0xABCD);  // 4 bytes with the count word
    dialog_template d;
    ASSERT_TRUE(parse_dialog_template(t.b.data(), t.b.size(), d));
    EXPECT_FALSE(d.extended);
    EXPECT_EQ(d.style, 0x80C00040u);
    EXPECT_TRUE(d.window_class.is_ordinal);
    EXPECT_EQ(d.window_class.ordinal, 0x7777);
    EXPECT_EQ(d.title, u"classic");
    EXPECT_EQ(d.point_size, 9);
    EXPECT_EQ(d.typeface, u"Tahoma");
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(d.items[0].id, 1236u);
    EXPECT_EQ(d.items[0].title.text, u"E:\\");
    // The count of 4 includes its own two bytes, which leaves two bytes of data. They come back as
    // stored, low byte of 0xABCD first, and without the count.
    EXPECT_EQ(d.items[0].creation_data, (std::vector<uint8_t>{0xCD, 0xAB}));
}

TEST(DialogTemplate, RefusesMalformedHeadersAndCounts)
{
    std::vector<uint8_t> good = compile_one(password_dialog_script, RT_DIALOG);
    struct patch {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
    };
    // Offset 0 holds the version and signature words. Offset 16 holds the item count, after those
    // 4 bytes and the help id, extended style and style of 4 bytes each. The script has four
    // controls, so 5 is the smallest count that is too large.
    const patch patches[] = {
        {"extended signature of version 2", 0, {0x02, 0x00, 0xFF, 0xFF}},
        {"more items than the bytes hold", 16, {0xFF, 0xFF}},
        {"one item more than there are", 16, {0x05, 0x00}},
    };
    for (const auto& p : patches) {
        SCOPED_TRACE(p.what);
        // Starts from an intact copy each time and overwrites bytes without changing the length,
        // so the patched field is the sole reason for a refusal.
        std::vector<uint8_t> bytes = good;
        std::memcpy(bytes.data() + p.at, p.bytes.data(), p.bytes.size());
        dialog_template d;
        EXPECT_FALSE(parse_dialog_template(bytes.data(), bytes.size(), d));
    }
    dialog_template d;
    // The length is not zero here, so the pointer itself has to be tested before the first read.
    EXPECT_FALSE(parse_dialog_template(nullptr, 100, d));
}

// A string id goes to block id / 16 + 1 at place id % 16: 17 gives block 2 place 1, 31 gives block
// 2 place 15, and 32 gives block 3 place 0. Blocks are kept apart by language, so these four
// strings make three resources.
TEST(ResourceCompiler, StringsGoIntoBlocksOfSixteenPerLanguage)
{
    wqrc::compiled out;
    std::string error;
    ASSERT_TRUE(wqrc::compile_text("LANGUAGE 0x0407 STRINGTABLE { 17, \"a\" 31, \"b\" 32, \"c\" }\n"
                                   "LANGUAGE 0x0409 STRINGTABLE { 18, \"en\" }",
                                   "t.rc", {}, out, error))
        << error;
    ASSERT_EQ(out.resources.size(), 3u);
    const struct {
        WORD language;
        uint32_t block;
        unsigned index;
        const char16_t* text;
    } expected[] = {{0x0407, 2, 1, u"a"}, {0x0407, 2, 15, u"b"}, {0x0407, 3, 0, u"c"}, {0x0409, 2, 2, u"en"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(testing::Message() << e.block << "/" << e.index);
        const wqrc::resource* r = nullptr;
        // Type and block number are not enough to pick the resource, because block 2 exists in
        // both languages.
        for (const auto& c : out.resources)
            if (c.type == RT_STRING && c.language == e.language && c.name == e.block) r = &c;
        ASSERT_NE(r, nullptr);
        std::u16string text;
        ASSERT_TRUE(read_string_block_entry(r->bytes.data(), r->bytes.size(), e.index, text));
        EXPECT_EQ(text, e.text);
    }
}

TEST(ResourceCompiler, TakesFilesFromTheIncludeFolders)
{
    wq::test::sandbox sb;
    wq::test::write_host_file(sb.path("tmp/manifest.xml"), "<assembly/>");
    wqrc::compiled out;
    std::string error;
    // The script's own folder does not hold the file, so it can be found only through the include
    // folder passed in the list.
    ASSERT_TRUE(wqrc::compile_text("LANGUAGE 0x0409\nRESOURCE 24, 2 FILE \"manifest.xml\"", "/nowhere/t.rc",
                                   {sb.path("tmp")}, out, error))
        << error;
    ASSERT_EQ(out.resources.size(), 1u);
    EXPECT_EQ(out.resources[0].type, 24);
    EXPECT_EQ(out.resources[0].name, 2u);
    EXPECT_EQ(std::string(out.resources[0].bytes.begin(), out.resources[0].bytes.end()), "<assembly/>");
    // The script's name comes first, although its text was passed in from memory, followed by the
    // path under which the file was found.
    EXPECT_EQ(out.inputs, (std::vector<std::string>{"/nowhere/t.rc", sb.path("tmp") + "/manifest.xml"}));
}

TEST(ResourceCompiler, ReportsEachErrorWithItsLine)
{
    // For a duplicate the line is that of the second definition, and for an unclosed text it is
    // the line where the text opens. The value 0x100000000 is one more than 32 bits can hold, and
    // the lone byte C3 starts a UTF-8 sequence that the closing quote interrupts.
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"\nFROB 1", "t.rc:2: unknown statement FROB"},
        {"STRINGTABLE { 1, \"a\"\n 1, \"b\" }", "t.rc:2: string 1 is defined twice"},
        {"STRINGTABLE { 1, \"open\n }", "t.rc:1: unterminated text"},
        {"STRINGTABLE { 1x, \"a\" }", "t.rc:1: malformed number"},
        {"STRINGTABLE { 0x100000000, \"a\" }", "t.rc:1: number out of range"},
        {"STRINGTABLE { 1, \"\\q\" }", "t.rc:1: unknown escape"},
        {"STRINGTABLE { 1, \"\xC3\" }", "t.rc:1: malformed UTF-8"},
        {"DIALOGEX 1, 0, 0, 10, 10 STYLE WS_NOPE { }", "t.rc:1: unknown name WS_NOPE"},
        {"DIALOGEX 1, 0, 0, 10, 10 {\n CONTROL \"\", 1, WIDGET, 0, 0, 0, 1, 1 }", "t.rc:2: unknown control class"},
        {"DIALOGEX 1, 0, 0, 40000, 10 { }", "t.rc:1: coordinate out of range"},
        {"BITMAP 1 \"no-such-file.bmp\"", "t.rc:1: cannot find no-such-file.bmp"},
        {"RESOURCE 10, 1 { \"abc\" }", "t.rc:1: odd number of hexadecimal digits"},
        {"RESOURCE 10, 1 { \"01\" }\nRESOURCE 10, 1 { \"02\" }", "t.rc:2: resource 1 of type 10 is defined twice"},
        {"/* never closed", "t.rc:1: unterminated comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        wqrc::compiled out;
        std::string error;
        EXPECT_FALSE(wqrc::compile_text(c.script, "t.rc", {}, out, error));
        // rfind with position 0 matches only at the start, so this is a prefix test: the message
        // may go on after the expected words.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        // In the duplicate resource case the first definition was valid, yet it is not handed out
        // either. A failed compile gives no partial result.
        EXPECT_TRUE(out.resources.empty());
    }
}

}  // namespace
