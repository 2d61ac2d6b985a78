// The document layer of the provider protocol: the configuration document
// that start answers, the information document every operation answers, the
// keep form, and the reading of context and function documents. It builds
// and reads documents only; which keys go into an answer is the provider
// object's business.
#pragma once

#include "platform/types.h"

class WQ_xml_doc;
class WQ_xml_node;

namespace YL_provider_documents {

// True when the call must be treated as coming from a system context: the
// context has a "system_context" element, or cannot be read at all.
bool system_context(const char16_t* context);

// The configuration document; its "notifications" element only for a user
// context. A new BSTR the caller frees, or null when it cannot be built.
BSTR get_configuration_document(bool is_system);

// The information document with deep copies of the "keys" children of
// keys_source (none when it is null). A new BSTR, or null.
BSTR get_information_document(WQ_xml_node* keys_source);

// A new document whose root holds keys previous="keep" (the caller releases
// it), or null when it cannot be created.
WQ_xml_doc* make_keep_document();

// True when the text parses, its document element is "function" and that
// element's "name" equals function_name, ASCII case ignored.
bool is_function_document(const char16_t* text, const char16_t* function_name);

}  // namespace YL_provider_documents
