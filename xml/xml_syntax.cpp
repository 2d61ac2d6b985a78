// The text form: skipping of white space and comments, the content parser
// with its attribute reader, entity decoding and encoding, the declaration
// sniffing of the file loader, and the writer. The parser reads texts from
// removable drives, so no read goes past the terminating zero, nesting is
// limited, and no step scans the same text more than a fixed number of times.
#include "xml/xml_syntax.h"

#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wq::xml {
namespace {

constexpr char16_t cr = u'\r';
constexpr char16_t lf = u'\n';

class parser {
 public:
    // The text ends at its first zero code unit, which is always there: every
    // check of a character stops at it before looking further.
    explicit parser(const char16_t* text) : begin_(text) {}

    const char16_t* begin() const { return begin_; }

    // White space and comments; "<!-->" is a whole comment, and one without
    // its "-->" runs to the end.
    const char16_t* skip(const char16_t* p) const
    {
        for (;;) {
            while (is_space(*p)) ++p;
            if (p[0] != u'<' || p[1] != u'!' || p[2] != u'-' || p[3] != u'-') return p;
            const char16_t* q = p + 2;
            for (;;) {
                q = find(q, u'-');
                if (!*q) return q;
                if (q[1] == u'-' && q[2] == u'>') break;
                ++q;
            }
            p = q + 3;
        }
    }

    // The first c at or after p, or the end.
    const char16_t* find(const char16_t* p, char16_t c) const
    {
        while (*p && *p != c) ++p;
        return p;
    }

    // The end of a tag name: the first space, "/" or ">".
    const char16_t* name_end(const char16_t* p) const
    {
        while (*p && *p != u' ' && *p != u'/' && *p != u'>') ++p;
        return p;
    }

    bool content(WQXML_node* parent, const char16_t*& p, int depth);
    bool attributes(WQXML_node* element, const char16_t*& p, bool& self_closing);

 private:
    bool leaf_text(WQXML_node* element, const char16_t* p);
    bool end_tag(const WQXML_node* element, const char16_t*& p);

    const char16_t* begin_;
    bool leading_seen_ = false;
};

// Decodes [from, to) into out, which has room for all of it, leaving out CR
// and LF; answers how many code units it wrote.
size_t decode_without_line_breaks(const char16_t* from, const char16_t* to, bool has_line_breaks, char16_t* out)
{
    const size_t n = static_cast<size_t>(to - from);
    if (!has_line_breaks) return decode_into(from, n, out);
    // Line breaks go before entity references are looked for.
    size_t kept = 0;
    for (const char16_t* q = from; q != to; ++q)
        if (*q != cr && *q != lf) out[kept++] = *q;
    return decode_into(out, kept, out);
}

bool parser::content(WQXML_node* parent, const char16_t*& p, int depth)
{
    for (;;) {
        p = find(skip(p), u'<');
        if (!*p) return true;
        p = skip(p);
        if (!*p || p[1] == u'/') return true;
        if (*p != u'<') return false;
        if (depth >= max_depth) return false;

        const char16_t* name = skip(p + 1);
        const char16_t* name_stop = name_end(name);
        WQXML_node_ptr element(WQXML_node::create(parent->memory(), {name, static_cast<size_t>(name_stop - name)}));
        p = skip(name_stop);
        bool self_closing = false;
        if (!attributes(element.get(), p, self_closing)) return false;
        if (!self_closing) {
            const char16_t* after_tag = p;
            // The declaration has no text and no end tag: its content is
            // the rest of the text. A leading one is not a level of its own,
            // so that whatever the writer writes reads back.
            const bool declaration = element->is_declaration();
            const bool leading = declaration && depth == 0 && !parent->has_children() && !leading_seen_;
            if (leading) leading_seen_ = true;
            if (!content(element.get(), p, leading ? depth : depth + 1)) return false;
            if (!declaration && !element->has_children() && !leaf_text(element.get(), after_tag)) return false;
            if (!declaration && !end_tag(element.get(), p)) return false;
        }
        parent->append_new_child(element.release());
        if (!*p) return true;
    }
}

bool parser::leaf_text(WQXML_node* element, const char16_t* p)
{
    p = skip(p);
    const char16_t* stop = find(p, u'<');
    if (!*stop) return false;
    // CR and LF are white space, so trimming before leaving them out is
    // the same as after.
    while (stop != p && is_space(stop[-1])) --stop;
    bool line_breaks = false;
    for (const char16_t* q = p; q != stop; ++q)
        if (*q == cr || *q == lf) {
            line_breaks = true;
            break;
        }
    if (stop != p) element->finish_text(decode_without_line_breaks(p, stop, line_breaks, element->text_room(stop - p)));
    return true;
}

bool parser::end_tag(const WQXML_node* element, const char16_t*& p)
{
    p = find(skip(p), u'<');
    if (!*p) return false;
    p = skip(p);
    if (p[0] != u'<' || p[1] != u'/') return false;
    p = skip(p + 2);
    if (!*p) return false;
    const char16_t* name = p;
    const char16_t* name_stop = name_end(p);
    p = skip(name_stop);
    return WQXML_equal_names({name, static_cast<size_t>(name_stop - name)}, element->name());
}

bool parser::attributes(WQXML_node* element, const char16_t*& p, bool& self_closing)
{
    const bool declaration = element->is_declaration();
    for (;;) {
        if (!*p) return false;
        if (*p == u'>') {
            p = skip(p + 1);
            return true;
        }
        if (*p == u'/') {
            if (p[1] != u'>') return false;
            self_closing = true;
            p = skip(p + 2);
            return true;
        }
        const char16_t* name = p;
        while (*p && *p != u'=') {
            if (*p == u'>') return false;
            ++p;
        }
        if (!*p) return false;
        const char16_t* name_stop = p;
        while (name_stop != name && is_space(name_stop[-1])) --name_stop;
        p = skip(p + 1);
        if (*p != u'"' && *p != u'\'') return false;
        const char16_t quote = *p++;
        const char16_t* value = p;
        bool line_breaks = false;
        while (*p && *p != quote) {
            if (*p == u'>') return false;
            if (*p == cr || *p == lf) line_breaks = true;
            ++p;
        }
        if (!*p) return false;
        WQXML_attrib* attribute = nullptr;
        char16_t* room = element->attribute_room({name, static_cast<size_t>(name_stop - name)},
                                                 static_cast<size_t>(p - value), attribute);
        element->finish_value(attribute, decode_without_line_breaks(value, p, line_breaks, room));
        p = skip(p + 1);
        if (p[0] == u'/' && p[1] == u'>') {
            // Self-closing; the ">" ends the tag on the next round.
            self_closing = true;
            ++p;
            continue;
        }
        if (declaration && *p == u'?') ++p;
    }
}

// The code unit of a decimal character reference: a signed number, read
// like the C library reads one (leading white space, a sign, digits up to
// the first non-digit, clamped to 32 bits), cut to its low 16 bits.
char16_t character_reference(std::u16string_view digits)
{
    size_t i = 0;
    while (i < digits.size() && is_space(digits[i])) ++i;
    bool negative = false;
    if (i < digits.size() && (digits[i] == u'+' || digits[i] == u'-')) negative = digits[i++] == u'-';
    int64_t value = 0;
    constexpr int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    for (; i < digits.size() && digits[i] >= u'0' && digits[i] <= u'9'; ++i) {
        value = value * 10 + (digits[i] - u'0');
        if (value > limit) value = limit;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    return static_cast<char16_t>(static_cast<uint32_t>(value) & 0xFFFF);
}

}  // namespace

size_t decode_into(const char16_t* text, size_t n, char16_t* out) noexcept
{
    // Nothing that replaces a reference is longer than it, so out never
    // overtakes text when the two are the same.
    size_t written = 0;
    size_t i = 0;
    while (i < n) {
        size_t amp = i;
        while (amp < n && text[amp] != u'&') ++amp;
        if (amp != i) std::memmove(out + written, text + i, (amp - i) * sizeof(char16_t));
        written += amp - i;
        if (amp == n) return written;
        // Without a ";" after it, the "&" and all that follows stay as they are.
        size_t semicolon = amp + 1;
        while (semicolon < n && text[semicolon] != u';') ++semicolon;
        if (semicolon == n) {
            std::memmove(out + written, text + amp, (n - amp) * sizeof(char16_t));
            return written + (n - amp);
        }
        const std::u16string_view name(text + amp + 1, semicolon - amp - 1);
        i = semicolon + 1;
        char16_t c = 0;
        if (WQXML_equal_names(name, u"amp")) {
            c = u'&';
        } else if (WQXML_equal_names(name, u"quot")) {
            c = u'"';
        } else if (WQXML_equal_names(name, u"apos")) {
            c = u'\'';
        } else if (WQXML_equal_names(name, u"lt")) {
            c = u'<';
        } else if (WQXML_equal_names(name, u"gt")) {
            c = u'>';
        } else if (!name.empty() && name[0] == u'#') {
            // A zero code unit would end the text early, so it is dropped
            // like the reference to 0 itself.
            c = character_reference(name.substr(1));
        }
        // Any other reference is removed.
        if (c) out[written++] = c;
    }
    return written;
}

void decode_entities(std::u16string_view text, WQXML_text& out)
{
    if (text.empty()) return;
    const size_t start = out.size();
    out.append(text);
    out.truncate(start + decode_into(out.data() + start, text.size(), out.data() + start));
}

bool parse_content(WQXML_node* parent, const char16_t* text)
{
    parser reader(text);
    const char16_t* p = reader.begin();
    return reader.content(parent, p, 0);
}

void sniff_encoding(const char16_t* text, WQXML_text& encoding)
{
    encoding.clear();
    parser reader(text);
    const char16_t* p = reader.skip(reader.find(reader.skip(reader.begin()), u'<'));
    if (*p != u'<' || p[1] == u'/') return;
    const char16_t* name = reader.skip(p + 1);
    const char16_t* name_stop = reader.name_end(name);
    if (!WQXML_equal_names({name, static_cast<size_t>(name_stop - name)}, u"?xml")) return;
    p = reader.skip(name_stop);
    WQXML_node_ptr declaration(WQXML_node::create_alone(u"?xml"));
    bool self_closing = false;
    // Whatever the reader got before a failure counts; the parse proper
    // reports the failure.
    reader.attributes(declaration.get(), p, self_closing);
    if (const WQXML_attrib* a = declaration->find_attribute(u"encoding")) encoding.assign(a->value());
}

namespace {

// Which code units the writer replaces: all lie below 64.
constexpr uint64_t escaped_units = (uint64_t(1) << u'&') | (uint64_t(1) << u'"') | (uint64_t(1) << u'\'') |
                                   (uint64_t(1) << u'<') | (uint64_t(1) << u'>');

inline bool is_escaped(char16_t c)
{
    return c < 64 && ((escaped_units >> c) & 1);
}

inline const char16_t* replacement_of(char16_t c, size_t& length)
{
    switch (c) {
    case u'&': length = 5; return u"&amp;";
    case u'"': length = 6; return u"&quot;";
    case u'\'': length = 5; return u"&#39;";
    case u'<': length = 4; return u"&lt;";
    default: length = 4; return u"&gt;";
    }
}

}  // namespace

// Most texts (base64, GUIDs, numbers, names) have nothing to escape, so
// eight code units are looked at a time.
bool needs_escaping(std::u16string_view text) noexcept
{
    const char16_t* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i amp = _mm_set1_epi16(u'&');
    const __m128i quot = _mm_set1_epi16(u'"');
    const __m128i apos = _mm_set1_epi16(u'\'');
    const __m128i lt = _mm_set1_epi16(u'<');
    const __m128i gt = _mm_set1_epi16(u'>');
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, amp), _mm_cmpeq_epi16(v, quot)), _mm_cmpeq_epi16(v, apos)),
            _mm_or_si128(_mm_cmpeq_epi16(v, lt), _mm_cmpeq_epi16(v, gt)));
        if (_mm_movemask_epi8(hit)) return true;
    }
#endif
    for (; i < n; ++i)
        if (is_escaped(p[i])) return true;
    return false;
}

namespace {

// How much longer escaping makes a text.
size_t escaping_growth(std::u16string_view text)
{
    if (!needs_escaping(text)) return 0;
    size_t growth = 0;
    for (char16_t c : text)
        growth += 4 * (c == u'&') + 5 * (c == u'"') + 4 * (c == u'\'') + 3 * (c == u'<') + 3 * (c == u'>');
    return growth;
}

// The writer runs twice over the tree: once counting, once filling a
// string of exactly that length.
struct counting_sink {
    size_t size = 0;
    void put(char16_t) { ++size; }
    void put(std::u16string_view text) { size += text.size(); }
    template <size_t N>
    void put_mark(const char16_t (&)[N])
    {
        size += N - 1;
    }
    void put_spaces(size_t count) { size += count; }
    void put_encoded(std::u16string_view text, bool plain)
    {
        size += text.size() + (plain ? 0 : escaping_growth(text));
    }
};

struct filling_sink {
    char16_t* out;
    void put(char16_t c) { *out++ = c; }
    void put(std::u16string_view text)
    {
        // Most pieces are short names and marks: copied in place, not by call.
        const size_t n = text.size();
        if (n <= 16) {
            for (size_t i = 0; i < n; ++i) out[i] = text[i];
        } else {
            std::memcpy(out, text.data(), n * sizeof(char16_t));
        }
        out += n;
    }
    template <size_t N>
    void put_mark(const char16_t (&mark)[N])
    {
        for (size_t i = 0; i + 1 < N; ++i) out[i] = mark[i];
        out += N - 1;
    }
    void put_spaces(size_t count)
    {
        for (size_t i = 0; i < count; ++i) out[i] = u' ';
        out += count;
    }
    void put_encoded(std::u16string_view text, bool plain)
    {
        if (plain) {
            put(text);
            return;
        }
        size_t run = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (!is_escaped(text[i])) continue;
            put(text.substr(run, i - run));
            size_t length;
            const char16_t* r = replacement_of(text[i], length);
            put({r, length});
            run = i + 1;
        }
        put(text.substr(run));
    }
};

template <class Sink>
void write_end_tag(const WQXML_node* n, Sink& out)
{
    if (n->is_declaration()) return;
    out.put_mark(u"</");
    out.put(n->name());
    out.put_mark(u">\r\n");
}

template <class Sink>
void write_tree(const WQXML_node* root, Sink& out)
{
    const WQXML_node* n = root;
    size_t depth = 0;
    for (;;) {
        out.put_spaces(2 * depth);
        out.put(u'<');
        out.put(n->name());
        for (const WQXML_attrib* a = n->first_attribute(); a; a = a->next()) {
            out.put(u' ');
            out.put(a->name());
            out.put_mark(u"=\"");
            out.put_encoded(a->value(), a->plain_value());
            out.put(u'"');
        }
        // "?>" closes a declaration only after an attribute: the parser
        // reads "<?xml?>" as a broken tag, so one without attributes (as
        // loaded from "<?xml>") is written without the "?".
        const bool declaration = n->is_declaration() && n->first_attribute();
        if (!n->text().empty()) {
            // Text wins: the children of an element with text are not written.
            out.put(u'>');
            out.put_encoded(n->text(), n->plain_text());
            write_end_tag(n, out);
        } else if (n->first_child()) {
            if (declaration) out.put(u'?');
            out.put_mark(u">\r\n");
            n = n->first_child();
            ++depth;
            continue;
        } else {
            if (declaration) out.put(u'?');
            out.put(u'>');
            if (!n->first_attribute()) {
                out.put_mark(u"\r\n");
                out.put_spaces(2 * depth);
            }
            write_end_tag(n, out);
        }
        // n is written whole: on to its next sibling, closing the elements
        // that end here.
        for (;;) {
            if (n == root) return;
            if (n->next_sibling()) {
                n = n->next_sibling();
                break;
            }
            n = n->parent();
            --depth;
            out.put_spaces(2 * depth);
            write_end_tag(n, out);
        }
    }
}

}  // namespace

void encode_entities(std::u16string_view text, WQXML_text& out)
{
    out.reserve(out.size() + text.size() + escaping_growth(text));
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_escaped(text[i])) continue;
        out.append(text.substr(run, i - run));
        size_t length;
        const char16_t* r = replacement_of(text[i], length);
        out.append(r, length);
        run = i + 1;
    }
    out.append(text.substr(run));
}

char16_t* write_document(const WQXML_node* root)
{
    counting_sink count;
    count.put(char16_t(0xFEFF));
    if (root) write_tree(root, count);
    char16_t* text = WQXML_allocate_string(count.size);
    filling_sink fill{text};
    fill.put(char16_t(0xFEFF));
    if (root) write_tree(root, fill);
    return text;
}

}  // namespace wq::xml
