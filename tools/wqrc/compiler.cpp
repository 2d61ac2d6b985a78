// The resource compiler's reader of scripts and its writers of the binary
// resource forms (see compiler.h for the script form).
#include "tools/wqrc/compiler.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace wqrc {

namespace {

constexpr uint16_t rt_bitmap = 2;
constexpr uint16_t rt_icon = 3;
constexpr uint16_t rt_dialog = 5;
constexpr uint16_t rt_string = 6;
constexpr uint16_t rt_group_icon = 14;

constexpr uint32_t ws_popup = 0x80000000u;
constexpr uint32_t ws_child = 0x40000000u;
constexpr uint32_t ws_visible = 0x10000000u;
constexpr uint32_t ws_caption = 0x00C00000u;
constexpr uint32_t ws_border = 0x00800000u;
constexpr uint32_t ws_sysmenu = 0x00080000u;
constexpr uint32_t ds_setfont = 0x40u;

// The style names a script may use, with their Windows values.
const std::map<std::string, uint32_t>& style_names()
{
    static const std::map<std::string, uint32_t> names = {
        {"WS_OVERLAPPED", 0x00000000u}, {"WS_POPUP", ws_popup}, {"WS_CHILD", ws_child},
        {"WS_MINIMIZE", 0x20000000u}, {"WS_VISIBLE", ws_visible}, {"WS_DISABLED", 0x08000000u},
        {"WS_CLIPSIBLINGS", 0x04000000u}, {"WS_CLIPCHILDREN", 0x02000000u}, {"WS_MAXIMIZE", 0x01000000u},
        {"WS_CAPTION", ws_caption}, {"WS_BORDER", ws_border}, {"WS_DLGFRAME", 0x00400000u},
        {"WS_VSCROLL", 0x00200000u}, {"WS_HSCROLL", 0x00100000u}, {"WS_SYSMENU", ws_sysmenu},
        {"WS_THICKFRAME", 0x00040000u}, {"WS_GROUP", 0x00020000u}, {"WS_TABSTOP", 0x00010000u},
        {"WS_EX_DLGMODALFRAME", 0x1u}, {"WS_EX_TOPMOST", 0x8u}, {"WS_EX_TRANSPARENT", 0x20u},
        {"WS_EX_TOOLWINDOW", 0x80u}, {"WS_EX_WINDOWEDGE", 0x100u}, {"WS_EX_CLIENTEDGE", 0x200u},
        {"WS_EX_CONTROLPARENT", 0x10000u}, {"WS_EX_STATICEDGE", 0x20000u}, {"WS_EX_APPWINDOW", 0x40000u},
        {"DS_ABSALIGN", 0x1u}, {"DS_SYSMODAL", 0x2u}, {"DS_3DLOOK", 0x4u}, {"DS_FIXEDSYS", 0x8u},
        {"DS_NOFAILCREATE", 0x10u}, {"DS_LOCALEDIT", 0x20u}, {"DS_SETFONT", ds_setfont},
        {"DS_MODALFRAME", 0x80u}, {"DS_NOIDLEMSG", 0x100u}, {"DS_SETFOREGROUND", 0x200u},
        {"DS_CONTROL", 0x400u}, {"DS_CENTER", 0x800u}, {"DS_CENTERMOUSE", 0x1000u},
        {"DS_CONTEXTHELP", 0x2000u}, {"DS_SHELLFONT", 0x48u},
        {"ES_LEFT", 0x0u}, {"ES_CENTER", 0x1u}, {"ES_RIGHT", 0x2u}, {"ES_MULTILINE", 0x4u},
        {"ES_UPPERCASE", 0x8u}, {"ES_LOWERCASE", 0x10u}, {"ES_PASSWORD", 0x20u}, {"ES_AUTOVSCROLL", 0x40u},
        {"ES_AUTOHSCROLL", 0x80u}, {"ES_NOHIDESEL", 0x100u}, {"ES_READONLY", 0x800u},
        {"ES_WANTRETURN", 0x1000u}, {"ES_NUMBER", 0x2000u},
        {"SS_LEFT", 0x0u}, {"SS_CENTER", 0x1u}, {"SS_RIGHT", 0x2u}, {"SS_ICON", 0x3u},
        {"SS_BLACKRECT", 0x4u}, {"SS_GRAYRECT", 0x5u}, {"SS_WHITERECT", 0x6u}, {"SS_SIMPLE", 0xBu},
        {"SS_LEFTNOWORDWRAP", 0xCu}, {"SS_BITMAP", 0xEu}, {"SS_ETCHEDHORZ", 0x10u},
        {"SS_NOPREFIX", 0x80u}, {"SS_NOTIFY", 0x100u}, {"SS_CENTERIMAGE", 0x200u},
        {"SS_RIGHTJUST", 0x400u}, {"SS_REALSIZEIMAGE", 0x800u}, {"SS_SUNKEN", 0x1000u},
        {"SS_ENDELLIPSIS", 0x4000u}, {"SS_PATHELLIPSIS", 0x8000u},
        {"BS_PUSHBUTTON", 0x0u}, {"BS_DEFPUSHBUTTON", 0x1u}, {"BS_CHECKBOX", 0x2u},
        {"BS_AUTOCHECKBOX", 0x3u}, {"BS_RADIOBUTTON", 0x4u}, {"BS_GROUPBOX", 0x7u},
        {"BS_AUTORADIOBUTTON", 0x9u}, {"BS_FLAT", 0x8000u},
    };
    return names;
}

const std::map<std::string, uint16_t>& class_names()
{
    static const std::map<std::string, uint16_t> names = {
        {"BUTTON", 0x0080}, {"EDIT", 0x0081}, {"STATIC", 0x0082},
        {"LISTBOX", 0x0083}, {"SCROLLBAR", 0x0084}, {"COMBOBOX", 0x0085},
    };
    return names;
}

struct compile_error {
    std::string message;
};

enum class token_kind { end, number, name, text, punct };

struct token {
    token_kind kind = token_kind::end;
    std::string spelling;  // names and punctuation
    uint64_t number = 0;
    std::u16string text;
    int line = 0;
};

// UTF-8 to UTF-16; malformed input is a compile error, not a replacement.
std::u16string utf16_of(const std::string& s, int line, const std::string& file)
{
    std::u16string out;
    size_t i = 0;
    auto fail = [&] { throw compile_error{file + ":" + std::to_string(line) + ": malformed UTF-8 in a text"}; };
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0;
        size_t extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            fail();
        }
        if (extra && i + extra >= s.size()) fail();
        for (size_t k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) fail();
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

class lexer {
 public:
    lexer(const std::string& text, const std::string& file) : s_(text), file_(file) {}

    token next()
    {
        skip_space();
        token t;
        t.line = line_;
        if (pos_ >= s_.size()) return t;
        char c = s_[pos_];
        if (is_digit(c)) {
            t.kind = token_kind::number;
            t.number = read_number();
        } else if (is_name_start(c)) {
            t.kind = token_kind::name;
            while (pos_ < s_.size() && is_name_part(s_[pos_])) t.spelling.push_back(s_[pos_++]);
        } else if (c == '"') {
            t.kind = token_kind::text;
            t.text = read_text();
        } else if (c == '{' || c == '}' || c == ',' || c == '|' || c == '#') {
            t.kind = token_kind::punct;
            t.spelling.assign(1, c);
            ++pos_;
        } else {
            fail(std::string("unexpected character '") + c + "'");
        }
        return t;
    }

    [[noreturn]] void fail(const std::string& message) const
    {
        throw compile_error{file_ + ":" + std::to_string(line_) + ": " + message};
    }

 private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    static bool is_name_part(char c) { return is_name_start(c) || is_digit(c); }

    void skip_space()
    {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                size_t end = s_.find("*/", pos_ + 2);
                if (end == std::string::npos) fail("unterminated comment");
                for (size_t i = pos_; i < end; ++i)
                    if (s_[i] == '\n') ++line_;
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    uint64_t read_number()
    {
        uint64_t value = 0;
        int base = 10;
        if (s_[pos_] == '0' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
            base = 16;
            pos_ += 2;
        }
        size_t digits = 0;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else if (is_name_part(c)) fail("malformed number");
            if (d < 0) break;
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            if (value > 0xFFFFFFFFu) fail("number out of range");
            ++digits;
            ++pos_;
        }
        if (digits == 0) fail("malformed number");
        return value;
    }

    std::u16string read_text()
    {
        std::string raw;
        int start_line = line_;
        ++pos_;
        for (;;) {
            if (pos_ >= s_.size() || s_[pos_] == '\n') fail("unterminated text");
            char c = s_[pos_++];
            if (c == '"') {
                if (pos_ < s_.size() && s_[pos_] == '"') {  // "" stands for one quote
                    raw.push_back('"');
                    ++pos_;
                    continue;
                }
                break;
            }
            if (c == '\\') {
                if (pos_ >= s_.size()) fail("unterminated text");
                char e = s_[pos_++];
                switch (e) {
                    case 'n': raw.push_back('\n'); break;
                    case 't': raw.push_back('\t'); break;
                    case 'r': raw.push_back('\r'); break;
                    case '0': raw.push_back('\0'); break;
                    case '\\': raw.push_back('\\'); break;
                    case '"': raw.push_back('"'); break;
                    default: fail(std::string("unknown escape \\") + e);
                }
                continue;
            }
            raw.push_back(c);
        }
        return utf16_of(raw, start_line, file_);
    }

    const std::string& s_;
    std::string file_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Little-endian byte writer for the binary forms.
class bytes_out {
 public:
    void u8(uint32_t v) { b_.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v)
    {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    void u32(uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void text(const std::u16string& s)
    {
        for (char16_t c : s) u16(c);
        u16(0);
    }
    void align4()
    {
        while (b_.size() % 4) b_.push_back(0);
    }
    std::vector<uint8_t>& bytes() { return b_; }

 private:
    std::vector<uint8_t> b_;
};

struct name_or_ordinal {
    bool is_ordinal = false;
    uint16_t ordinal = 0;
    std::u16string text;
};

void write_name(bytes_out& out, const name_or_ordinal& n)
{
    if (n.is_ordinal) {
        out.u16(0xFFFF);
        out.u16(n.ordinal);
    } else {
        out.text(n.text);
    }
}

struct string_block {
    size_t resource_index = 0;
    std::u16string strings[16];
};

uint32_t read_le(const std::vector<uint8_t>& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}

class parser {
 public:
    parser(const std::string& text, const std::string& file, const std::vector<std::string>& include_dirs,
           compiled& out)
        : lex_(text, file), file_(file), include_dirs_(include_dirs), out_(out)
    {
        advance();
    }

    void run()
    {
        while (tok_.kind != token_kind::end) {
            std::string word = expect_name();
            if (word == "LANGUAGE") {
                language_ = to_u16(expression(0), "language");
            } else if (word == "STRINGTABLE") {
                string_table();
            } else if (word == "DIALOGEX") {
                dialog();
            } else if (word == "BITMAP") {
                bitmap();
            } else if (word == "ICON") {
                icon();
            } else if (word == "RESOURCE") {
                raw();
            } else {
                lex_.fail("unknown statement " + word);
            }
        }
        for (auto& [key, block] : blocks_) {
            bytes_out b;
            for (const auto& s : block.strings) {
                b.u16(static_cast<uint32_t>(s.size()));
                for (char16_t c : s) b.u16(c);
            }
            out_.resources[block.resource_index].bytes = std::move(b.bytes());
        }
    }

 private:
    void advance() { tok_ = lex_.next(); }

    bool at_punct(char c) const { return tok_.kind == token_kind::punct && tok_.spelling[0] == c; }
    bool at_name(const char* word) const { return tok_.kind == token_kind::name && tok_.spelling == word; }

    void expect_punct(char c)
    {
        if (!at_punct(c)) lex_.fail(std::string("expected '") + c + "'");
        advance();
    }
    void skip_comma()
    {
        if (at_punct(',')) advance();
    }
    std::string expect_name()
    {
        if (tok_.kind != token_kind::name) lex_.fail("expected a statement");
        std::string w = tok_.spelling;
        advance();
        return w;
    }
    std::u16string expect_text()
    {
        if (tok_.kind != token_kind::text) lex_.fail("expected a text in quotes");
        std::u16string t;
        while (tok_.kind == token_kind::text) {
            t += tok_.text;
            advance();
        }
        return t;
    }
    std::string expect_file_name()
    {
        std::u16string t = expect_text();
        std::string name;
        for (char16_t c : t) {
            if (c > 0x7F) lex_.fail("file names must be ASCII");
            name.push_back(static_cast<char>(c));
        }
        return name;
    }

    uint32_t term()
    {
        if (tok_.kind == token_kind::number) {
            auto v = static_cast<uint32_t>(tok_.number);
            advance();
            return v;
        }
        if (tok_.kind == token_kind::name) {
            auto it = style_names().find(tok_.spelling);
            if (it == style_names().end()) lex_.fail("unknown name " + tok_.spelling);
            advance();
            return it->second;
        }
        lex_.fail("expected a number or a style name");
    }

    // Terms joined by "|"; "NOT term" clears its bits from what is there so far.
    uint32_t expression(uint32_t start)
    {
        uint32_t value = start;
        for (;;) {
            if (at_name("NOT")) {
                advance();
                value &= ~term();
            } else {
                value |= term();
            }
            if (!at_punct('|')) return value;
            advance();
        }
    }

    uint16_t to_u16(uint32_t v, const char* what)
    {
        if (v > 0xFFFF) lex_.fail(std::string(what) + " out of range");
        return static_cast<uint16_t>(v);
    }
    int16_t coordinate()
    {
        uint32_t v = expression(0);
        if (v > 0x7FFF) lex_.fail("coordinate out of range");
        return static_cast<int16_t>(v);
    }

    size_t add(uint16_t type, uint32_t name, std::vector<uint8_t> bytes)
    {
        auto key = std::make_tuple(type, name, language_);
        if (!seen_.insert(key).second)
            lex_.fail("resource " + std::to_string(name) + " of type " + std::to_string(type) +
                      " is defined twice for one language");
        resource r;
        r.type = type;
        r.language = language_;
        r.name = name;
        r.bytes = std::move(bytes);
        out_.resources.push_back(std::move(r));
        return out_.resources.size() - 1;
    }

    void string_table()
    {
        expect_punct('{');
        while (!at_punct('}')) {
            if (tok_.kind == token_kind::end) lex_.fail("unterminated STRINGTABLE");
            uint32_t id = expression(0);
            skip_comma();
            std::u16string text = expect_text();
            if (text.size() > 0xFFFF) lex_.fail("string too long");
            uint32_t block_name = (id >> 4) + 1;
            auto key = std::make_pair(language_, block_name);
            auto it = blocks_.find(key);
            if (it == blocks_.end()) {
                string_block block;
                block.resource_index = add(rt_string, block_name, {});
                it = blocks_.emplace(key, std::move(block)).first;
            }
            if (!string_ids_.insert({language_, id}).second)
                lex_.fail("string " + std::to_string(id) + " is defined twice for one language");
            it->second.strings[id & 15] = std::move(text);
        }
        advance();
    }

    name_or_ordinal control_title()
    {
        name_or_ordinal n;
        if (at_punct('#')) {
            advance();
            n.is_ordinal = true;
            n.ordinal = to_u16(expression(0), "ordinal");
        } else {
            n.text = expect_text();
        }
        return n;
    }

    name_or_ordinal control_class()
    {
        name_or_ordinal n;
        if (tok_.kind == token_kind::name) {
            auto it = class_names().find(tok_.spelling);
            if (it == class_names().end()) lex_.fail("unknown control class " + tok_.spelling);
            n.is_ordinal = true;
            n.ordinal = it->second;
            advance();
        } else {
            n.text = expect_text();
            if (n.text.empty()) lex_.fail("empty control class");
        }
        return n;
    }

    void dialog()
    {
        uint32_t id = expression(0);
        skip_comma();
        int16_t x = coordinate();
        skip_comma();
        int16_t y = coordinate();
        skip_comma();
        int16_t cx = coordinate();
        skip_comma();
        int16_t cy = coordinate();
        bool have_style = false, have_caption = false, have_font = false;
        uint32_t style = ws_popup | ws_border | ws_sysmenu, ex_style = 0, help_id = 0;
        std::u16string caption, face;
        uint32_t point_size = 0, weight = 0, italic = 0, charset = 1;
        while (!at_punct('{')) {
            std::string word = expect_name();
            if (word == "STYLE") {
                style = expression(0);
                have_style = true;
            } else if (word == "EXSTYLE") {
                ex_style = expression(0);
            } else if (word == "CAPTION") {
                caption = expect_text();
                have_caption = true;
            } else if (word == "HELPID") {
                help_id = expression(0);
            } else if (word == "FONT") {
                have_font = true;
                point_size = to_u16(expression(0), "font size");
                skip_comma();
                face = expect_text();
                if (at_punct(',')) {
                    advance();
                    weight = to_u16(expression(0), "font weight");
                    skip_comma();
                    italic = expression(0) ? 1 : 0;
                    skip_comma();
                    charset = expression(0) & 0xFF;
                }
            } else {
                lex_.fail("unknown dialog statement " + word);
            }
        }
        if (have_caption && !have_style) style |= ws_caption;
        if (have_font) style |= ds_setfont;
        advance();

        bytes_out items;
        uint32_t count = 0;
        while (!at_punct('}')) {
            if (tok_.kind == token_kind::end) lex_.fail("unterminated DIALOGEX");
            std::string word = expect_name();
            if (word != "CONTROL") lex_.fail("expected CONTROL, not " + word);
            name_or_ordinal title = control_title();
            skip_comma();
            uint32_t control_id = expression(0);
            skip_comma();
            name_or_ordinal window_class = control_class();
            skip_comma();
            uint32_t control_style = expression(ws_child | ws_visible);
            skip_comma();
            int16_t ix = coordinate();
            skip_comma();
            int16_t iy = coordinate();
            skip_comma();
            int16_t icx = coordinate();
            skip_comma();
            int16_t icy = coordinate();
            uint32_t control_ex = 0, control_help = 0;
            if (at_punct(',')) {
                advance();
                control_ex = expression(0);
                if (at_punct(',')) {
                    advance();
                    control_help = expression(0);
                }
            }
            items.align4();
            items.u32(control_help);
            items.u32(control_ex);
            items.u32(control_style);
            items.u16(static_cast<uint16_t>(ix));
            items.u16(static_cast<uint16_t>(iy));
            items.u16(static_cast<uint16_t>(icx));
            items.u16(static_cast<uint16_t>(icy));
            items.u32(control_id);
            write_name(items, window_class);
            write_name(items, title);
            items.u16(0);  // no creation data
            if (++count > 0xFFFF) lex_.fail("too many controls");
        }
        advance();

        bytes_out b;
        b.u16(1);
        b.u16(0xFFFF);
        b.u32(help_id);
        b.u32(ex_style);
        b.u32(style);
        b.u16(count);
        b.u16(static_cast<uint16_t>(x));
        b.u16(static_cast<uint16_t>(y));
        b.u16(static_cast<uint16_t>(cx));
        b.u16(static_cast<uint16_t>(cy));
        b.u16(0);  // no menu
        b.u16(0);  // the system's dialog class
        b.text(caption);
        if (style & ds_setfont) {
            b.u16(point_size);
            b.u16(weight);
            b.u8(italic);
            b.u8(charset);
            b.text(face);
        }
        // Items sit on 4-byte boundaries counted from the template's start.
        if (count) {
            b.align4();
            std::vector<uint8_t>& item_bytes = items.bytes();
            b.bytes().insert(b.bytes().end(), item_bytes.begin(), item_bytes.end());
        }
        add(rt_dialog, id, std::move(b.bytes()));
    }

    std::vector<uint8_t> read_input(const std::string& name)
    {
        std::vector<std::string> candidates;
        if (!name.empty() && name[0] == '/') {
            candidates.push_back(name);
        } else {
            std::string::size_type slash = file_.find_last_of('/');
            candidates.push_back((slash == std::string::npos ? std::string() : file_.substr(0, slash + 1)) + name);
            for (const auto& dir : include_dirs_) candidates.push_back(dir + "/" + name);
        }
        for (const auto& path : candidates) {
            std::ifstream in(path, std::ios::binary);
            if (!in) continue;
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad()) lex_.fail("cannot read " + path);
            out_.inputs.push_back(path);
            return bytes;
        }
        lex_.fail("cannot find " + name);
    }

    void bitmap()
    {
        uint32_t id = expression(0);
        skip_comma();
        std::string name = expect_file_name();
        std::vector<uint8_t> file = read_input(name);
        // A bitmap file is a 14-byte file header and then the DIB that the
        // resource keeps; the pixels must follow the colour table directly.
        if (file.size() < 14 + 40 || file[0] != 'B' || file[1] != 'M') lex_.fail(name + " is not a bitmap file");
        uint32_t pixel_offset = read_le(file, 10, 4);
        uint32_t header_size = read_le(file, 14, 4);
        auto width = static_cast<int32_t>(read_le(file, 18, 4));
        auto height = static_cast<int32_t>(read_le(file, 22, 4));
        uint32_t bits = read_le(file, 28, 2);
        uint32_t compression = read_le(file, 30, 4);
        uint32_t colours_used = read_le(file, 46, 4);
        if (header_size < 40 || header_size > file.size() - 14) lex_.fail(name + ": unknown bitmap header");
        if (width <= 0 || height == 0 || height == INT32_MIN) lex_.fail(name + ": bad bitmap size");
        if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            lex_.fail(name + ": unsupported bits per pixel");
        if (compression != 0) lex_.fail(name + ": compressed bitmaps are not supported");
        uint64_t colours = colours_used ? colours_used : (bits <= 8 ? (1u << bits) : 0);
        if (bits <= 8 && colours > (1u << bits)) lex_.fail(name + ": colour table too long");
        uint64_t table_end = 14ull + header_size + colours * 4;
        if (pixel_offset != table_end) lex_.fail(name + ": the pixels do not follow the colour table");
        uint64_t stride = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
        uint64_t rows = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
        if (table_end + stride * rows > file.size()) lex_.fail(name + ": the pixels are cut short");
        std::vector<uint8_t> dib(file.begin() + 14, file.begin() + static_cast<std::ptrdiff_t>(table_end + stride * rows));
        add(rt_bitmap, id, std::move(dib));
    }

    void icon()
    {
        uint32_t id = expression(0);
        skip_comma();
        std::string name = expect_file_name();
        std::vector<uint8_t> file = read_input(name);
        if (file.size() < 6 || read_le(file, 0, 2) != 0 || read_le(file, 2, 2) != 1)
            lex_.fail(name + " is not an icon file");
        uint32_t count = read_le(file, 4, 2);
        if (count == 0 || file.size() < 6 + 16ull * count) lex_.fail(name + ": icon directory cut short");
        bytes_out group;
        group.u16(0);
        group.u16(1);
        group.u16(count);
        for (uint32_t i = 0; i < count; ++i) {
            size_t e = 6 + 16 * static_cast<size_t>(i);
            uint32_t size = read_le(file, e + 8, 4);
            uint32_t offset = read_le(file, e + 12, 4);
            if (size == 0 || offset > file.size() || size > file.size() - offset)
                lex_.fail(name + ": icon image " + std::to_string(i) + " lies outside the file");
            if (next_icon_id_ == 0xFFFF) lex_.fail("too many icon images");
            uint16_t image_id = next_icon_id_++;
            std::vector<uint8_t> image(file.begin() + offset, file.begin() + offset + size);
            add(rt_icon, image_id, std::move(image));
            for (size_t k = 0; k < 8; ++k) group.u8(file[e + k]);  // sizes, colours, planes, bits
            group.u32(size);
            group.u16(image_id);
        }
        add(rt_group_icon, id, std::move(group.bytes()));
    }

    void raw()
    {
        uint16_t type = to_u16(expression(0), "resource type");
        skip_comma();
        uint32_t id = expression(0);
        if (type == 0) lex_.fail("resource type 0 is reserved");
        if (at_name("FILE")) {
            advance();
            add(type, id, read_input(expect_file_name()));
            return;
        }
        expect_punct('{');
        std::vector<uint8_t> bytes;
        int pending = -1;
        while (!at_punct('}')) {
            if (tok_.kind != token_kind::text) lex_.fail("expected hexadecimal bytes in quotes");
            for (char16_t c : tok_.text) {
                int d = -1;
                if (c >= u'0' && c <= u'9') d = c - u'0';
                else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
                else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
                else if (c == u' ' || c == u'\t') continue;
                else lex_.fail("expected hexadecimal bytes");
                if (pending < 0) {
                    pending = d;
                } else {
                    bytes.push_back(static_cast<uint8_t>(pending * 16 + d));
                    pending = -1;
                }
            }
            advance();
        }
        if (pending >= 0) lex_.fail("odd number of hexadecimal digits");
        advance();
        add(type, id, std::move(bytes));
    }

    lexer lex_;
    std::string file_;
    const std::vector<std::string>& include_dirs_;
    compiled& out_;
    token tok_;
    uint16_t language_ = 0;
    uint16_t next_icon_id_ = 1;
    std::map<std::pair<uint16_t, uint32_t>, string_block> blocks_;
    std::set<std::pair<uint16_t, uint32_t>> string_ids_;
    std::set<std::tuple<uint16_t, uint32_t, uint16_t>> seen_;
};

}  // namespace

bool compile_text(const std::string& text, const std::string& file_name, const std::vector<std::string>& include_dirs,
                  compiled& out, std::string& error)
{
    out = compiled{};
    out.inputs.push_back(file_name);
    try {
        parser p(text, file_name, include_dirs, out);
        p.run();
    } catch (const compile_error& e) {
        error = e.message;
        out = compiled{};
        return false;
    }
    return true;
}

bool compile_file(const std::string& path, const std::vector<std::string>& include_dirs, compiled& out,
                  std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open the script";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return compile_text(text.str(), path, include_dirs, out, error);
}

std::string table_source(const compiled& resources, const std::string& script_name)
{
    std::ostringstream s;
    s << "// Generated by wqrc from " << script_name << "; edit the script, not this file.\n";
    s << "#include \"platform/resources.h\"\n\nnamespace {\n\n";
    for (size_t i = 0; i < resources.resources.size(); ++i) {
        const auto& bytes = resources.resources[i].bytes;
        if (bytes.empty()) continue;
        s << "alignas(4) const uint8_t resource_" << i << "[] = {";
        for (size_t k = 0; k < bytes.size(); ++k) {
            if (k % 16 == 0) s << "\n   ";
            char hex[8];
            std::snprintf(hex, sizeof hex, " 0x%02x,", bytes[k]);
            s << hex;
        }
        s << "\n};\n\n";
    }
    s << "}  // namespace\n\n";
    s << "extern \"C\" {\n";
    s << "__attribute__((visibility(\"default\"))) extern const WQ_resource_entry WQ_resource_table[];\n";
    s << "const WQ_resource_entry WQ_resource_table[] = {\n";
    for (size_t i = 0; i < resources.resources.size(); ++i) {
        const auto& r = resources.resources[i];
        char head[96];
        std::snprintf(head, sizeof head, "    {%u, 0x%04x, %uu, %zuu, ", static_cast<unsigned>(r.type),
                      static_cast<unsigned>(r.language), static_cast<unsigned>(r.name), r.bytes.size());
        s << head << (r.bytes.empty() ? std::string("nullptr") : "resource_" + std::to_string(i)) << "},\n";
    }
    s << "    {0, 0, 0u, 0u, nullptr},\n};\n}\n";
    return s.str();
}

}  // namespace wqrc
