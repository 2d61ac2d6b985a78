// Key lists from the core service or a removable drive: any text that parses
// must give either no list or a list whose records write back and read
// again to the same identities.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "keystore/key_records.h"
#include "xml/xml.h"

namespace {
struct doc_releaser {
    void operator()(WQ_xml_doc* d) const { d->release(); }
};
using doc_ptr = std::unique_ptr<WQ_xml_doc, doc_releaser>;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char16_t> text(size / 2 + 1, 0);
    std::memcpy(text.data(), data, size / 2 * 2);
    text.back() = 0;

    doc_ptr doc(create_xml_doc());
    if (!doc->load_string(text.data())) return 0;
    WQ_xml_node* keys = doc->get_root()->find_descendant(u"keys");
    std::unique_ptr<YL_encryption_keys> list(YL_encryption_keys::from_xml(keys));
    if (!list) return 0;

    doc_ptr out(create_xml_doc());
    out->create_new();
    if (list->to_xml(out->get_root(), true) != 0) return 0;  // e.g. a record of the default identity
    std::unique_ptr<YL_encryption_keys> again(YL_encryption_keys::from_xml(out->get_root()->get_child(0, u"keys")));
    if (!again || again->size() != list->size()) std::abort();
    for (size_t i = 0; i < list->size(); ++i)
        if ((*again)[i].differs((*list)[i])) std::abort();
    return 0;
}
