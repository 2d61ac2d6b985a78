// UTF-16 text (the input's bytes taken in pairs, little-endian) through
// load_string, then every walk over the tree it built: writing, the
// all-text, path queries, a document copy that must equal the original
// element for element, and reading the written text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xml/xml_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string text;
    text.reserve(size / 2);
    for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

    WQXML_doc doc;
    if (!doc.load_string(text.c_str())) return 0;
    WQ_xml_node* root = doc.get_root();

    char16_t* written = doc.to_string();
    char16_t* all = root->get_all_text();
    doc.free_string(all);
    root->find_path(u"KeyStore/Keys/Key");
    root->find_descendant(u"Key");

    WQXML_doc copy;
    copy.copy(&doc, &copy);
    WQ_xml_node* a = root->get_child(0, nullptr);
    WQ_xml_node* b = copy.get_root()->get_child(0, nullptr);
    for (int i = 1; a || b; ++i) {
        if (!a || !b || !a->equals_deep(b)) std::abort();
        a = root->get_child(i, nullptr);
        b = copy.get_root()->get_child(i, nullptr);
    }

    WQXML_doc back;
    back.load_string(written);
    doc.free_string(written);
    return 0;
}
