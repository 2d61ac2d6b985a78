// The text form of the XML documents, private to xml/: white space, entity
// decoding and encoding, the parser and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xml/xml_model.h"

namespace wq::xml {

// Elements nest at most this deep in a parsed text, not counting a leading
// declaration (whose content is the rest of the text); any later
// declaration counts as a level. Far above what the system writes; deeper
// texts are refused rather than exhausting the stack.
constexpr int max_depth = 256;

// The largest file the loader reads: far above any store or document the
// system writes (a store of 10,000 keys is about 12 MB). Files come from
// drives anyone can hand a user, so a larger one is a failed load, like an
// unreadable one, rather than a tree of many times its size.
constexpr uint64_t max_file_bytes = uint64_t(64) << 20;

// What the parser and the trimming of text pass over: the ASCII controls
// tab to carriage return, space, and the Unicode space characters.
inline bool is_space(char16_t c) noexcept
{
    if (c == u' ' || (c >= 0x09 && c <= 0x0D)) return true;
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Appends text to out with its entity references decoded.
void decode_entities(std::u16string_view text, WQXML_text& out);
// Decodes the n code units at text into out, which has room for n and may
// be text itself; answers how many code units it wrote.
size_t decode_into(const char16_t* text, size_t n, char16_t* out) noexcept;
// Whether any code unit of the text is one the writer escapes.
bool needs_escaping(std::u16string_view text) noexcept;
// Appends text to out with &, ", ', < and > escaped.
void encode_entities(std::u16string_view text, WQXML_text& out);

// Runs the content parser over text, which ends at its first zero code
// unit, with parent as the parent element. False for a malformed text;
// elements appended before the failure stay.
bool parse_content(WQXML_node* parent, const char16_t* text);

// The value of the encoding attribute of a leading declaration ("" when
// there is none), looked for the way the file loader does.
void sniff_encoding(const char16_t* text, WQXML_text& encoding);

// U+FEFF and root (null for none) written at depth 0, as a new string
// that WQXML_free_string releases.
char16_t* write_document(const WQXML_node* root);

}  // namespace wq::xml
