// Provider protocol documents.
#include "provider/provider_documents.h"

#include <memory>

#include "foundation/scan.h"
#include "foundation/trace.h"
#include "foundation/wq_string.h"
#include "platform/com.h"
#include "provider/version.h"
#include "xml/xml.h"

namespace YL_provider_documents {

namespace {

// Hands the document back through its own release() instead of delete, so early returns and
// exceptions in the functions below give it up as well.
struct doc_releaser {
    void operator()(WQ_xml_doc* doc) const
    {
        if (doc) doc->release();
    }
};
using doc_ptr = std::unique_ptr<WQ_xml_doc, doc_releaser>;

// A new document with its declaration root, or null (traced) when it cannot be made.
doc_ptr new_document(const char16_t* function, const char16_t* failure_message)
{
    doc_ptr doc(create_xml_doc());
    if (!doc || !doc->create_new()) {
        trace(function, failure_message);
        return nullptr;
    }
    return doc;
}

void add_text_child(WQ_xml_node* parent, const char16_t* name, const char16_t* text)
{
    parent->add_child(name)->set_text(text);
}

// Serialises into a BSTR; the serialised text is freed (and wiped) at once.
BSTR to_bstr(WQ_xml_doc* doc)
{
    // The text is a separate buffer that only the document can free, and SysAllocString copies it.
    // It is freed before the null check so that the throw cannot leak it. Callers thus see a
    // failed string allocation as std::bad_alloc, while a null result means the document could not
    // be created.
    char16_t* text = doc->to_string();
    BSTR result = SysAllocString(text);
    doc->free_string(text);
    if (!result) throw std::bad_alloc();
    return result;
}

}  // namespace

// Only the presence of system_context directly under context counts; its content is not read. A
// context element without children gives false, while a document whose only element has another
// name gives true, as malformed text does. Passed on as is_system, true leaves the notifications
// out of the configuration.
bool system_context(const char16_t* context)
{
    const char16_t* fn = u"YL_local_provider_implementation::system_context";
    trace_function(fn, 0, u"%s", context ? context : u"");
    doc_ptr doc(create_xml_doc());
    if (!doc->load_string(context)) {
        trace(fn, u"Malformed XML buffer!\n");
        return true;
    }
    WQ_xml_node* node = doc->get_root()->get_child(0, u"context");
    if (!node) {
        trace(fn, u"Context node is missing!\n");
        return true;
    }
    return node->get_child(0, u"system_context") != nullptr;
}

BSTR get_configuration_document(bool is_system)
{
    const char16_t* fn = u"YL_local_provider_implementation::get_configuration_document";
    trace_function(fn, 0);
    doc_ptr doc = new_document(fn, u"Failed to create XML document\n");
    if (!doc) return nullptr;
    WQ_xml_node* configuration = doc->get_root()->add_child(u"configuration");
    WQ_xml_node* keys = configuration->add_child(u"keys");
    add_text_child(keys, u"provider_id", u"WqYlLocalProvider");
    add_text_child(keys, u"mask", u"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}");
    add_text_child(keys, u"value", u"{00000000-0000-0000-856C-C3BB7DDDBCD1}");
    // Stays empty here; the provider name and version go into the information document's
    // description.
    configuration->add_child(u"description");
    // A system context gets no notifications element at all, not an empty one.
    if (!is_system) {
        WQ_xml_node* notify = configuration->add_child(u"notifications")->add_child(u"notify");
        notify->set_attribute(u"when", u"key_enumeration");
        notify->set_attribute(u"type", u"synchronous");
    }
    return to_bstr(doc.get());
}

BSTR get_information_document(WQ_xml_node* keys_source)
{
    const char16_t* fn = u"YL_local_provider_implementation::get_information_document";
    trace_function(fn, 0);
    doc_ptr doc = new_document(fn, u"Failed to create XML document\n");
    if (!doc) return nullptr;
    WQ_xml_node* information = doc->get_root()->add_child(u"information");
    WQ_xml_node* description = information->add_child(u"description");
    add_text_child(description, u"provider_name", u"Harlune Local Provider");
    // With the constants of version.h this gives "5,2,0,151".
    WQ_stringf version(u"%d,%d,%d,%d", YL_module_version_major, YL_module_version_minor, YL_module_version_build,
                       YL_module_version_revision);
    add_text_child(description, u"version", version.get_text());
    // Only children named keys are taken; others under keys_source are left out. With a null
    // source the information element holds just its description.
    if (keys_source) information->copy_children(keys_source, information, u"keys");
    return to_bstr(doc.get());
}

WQ_xml_doc* make_keep_document()
{
    const char16_t* fn = u"YL_local_provider_implementation::make_keep_document";
    doc_ptr doc = new_document(fn, u"Unable to create keep keys document!\n");
    if (!doc) return nullptr;
    trace(fn, u"Providing an empty keys node with previous=keep attribute.\n");
    doc->get_root()->add_child(u"keys")->set_attribute(u"previous", u"keep");
    // This is the unique_ptr's release(): it gives up ownership without calling the document's own
    // release(), so the caller receives a live document.
    return doc.release();
}

// Null or unparsable text is a plain no here, whereas system_context answers true for text it
// cannot parse.
bool is_function_document(const char16_t* text, const char16_t* function_name)
{
    if (!text) return false;
    doc_ptr doc(create_xml_doc());
    if (!doc->load_string(text)) return false;
    // The null name takes the first child whatever it is called; its name is checked next, after
    // the test for a root without children.
    WQ_xml_node* element = doc->get_root()->get_child(0, nullptr);
    return element && WQ_equals_ascii_nocase(element->get_name(), u"function") &&
           WQ_equals_ascii_nocase(element->get_attribute_value(u"name"), function_name);
}

}  // namespace YL_provider_documents
