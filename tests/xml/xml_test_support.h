// Helpers of the XML tests: an owning document handle, the serialised text
// as a std::u16string, and a compact dump of a tree that states every name,
// attribute, text and child, so that one expected string pins a whole tree.
#pragma once

#include <memory>
#include <string>

#include "platform/text.h"
#include "xml/xml.h"

namespace wq::test {

struct doc_release {
    void operator()(WQ_xml_doc* doc) const { doc->release(); }
};
using doc_ptr = std::unique_ptr<WQ_xml_doc, doc_release>;

inline doc_ptr new_doc()
{
    return doc_ptr(create_xml_doc());
}

// A document loaded from text; the load's result goes to *loaded.
inline doc_ptr parsed(const char16_t* text, bool* loaded = nullptr)
{
    doc_ptr doc = new_doc();
    const bool ok = doc->load_string(text) != 0;
    if (loaded) *loaded = ok;
    return doc;
}

inline std::u16string serialised(WQ_xml_doc& doc)
{
    char16_t* text = doc.to_string();
    std::u16string copy(text);
    doc.free_string(text);
    return copy;
}

inline std::u16string all_text(WQ_xml_doc& doc, WQ_xml_node* node)
{
    char16_t* text = node->get_all_text();
    std::u16string copy(text);
    doc.free_string(text);
    return copy;
}

// name(a=1,b=2)"text"[child,child]; attributes, text and children only when
// present.
inline std::u16string dump(WQ_xml_node* node)
{
    std::u16string out = node->get_name();
    if (node->get_attribute(0, nullptr)) {
        out += u'(';
        for (int i = 0; WQ_xml_attrib* a = node->get_attribute(i, nullptr); ++i) {
            if (i) out += u',';
            out += a->get_name();
            out += u'=';
            out += a->get_value();
        }
        out += u')';
    }
    if (*node->get_text()) {
        out += u'"';
        out += node->get_text();
        out += u'"';
    }
    if (node->has_children()) {
        out += u'[';
        for (int i = 0; WQ_xml_node* c = node->get_child(i, nullptr); ++i) {
            if (i) out += u',';
            out += dump(c);
        }
        out += u']';
    }
    return out;
}

inline std::string u8(const std::u16string& text)
{
    return platform::to_utf8(text);
}

}  // namespace wq::test
