// The provider protocol documents.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "platform/com.h"
#include "provider/provider_documents.h"
#include "xml/xml.h"

using namespace YL_provider_documents;

namespace {

struct doc_releaser {
    void operator()(WQ_xml_doc* d) const { d->release(); }
};
using doc_ptr = std::unique_ptr<WQ_xml_doc, doc_releaser>;

// Parses an answer BSTR and frees it.
doc_ptr parse_answer(BSTR text)
{
    EXPECT_NE(text, nullptr);
    EXPECT_EQ(text[0], u'\ufeff');
    doc_ptr doc(create_xml_doc());
    EXPECT_TRUE(doc->load_string(text));
    SysFreeString(text);
    return doc;
}

// The names of an element's children, in document order.
std::vector<std::u16string> child_names(WQ_xml_node* node)
{
    std::vector<std::u16string> names;
    if (!node) return names;
    for (int i = 0; WQ_xml_node* child = node->get_child(i, nullptr); ++i) names.emplace_back(child->get_name());
    return names;
}

using names = std::vector<std::u16string>;

// The trace lines written while it lives, run together.
class traced_text {
 public:
    traced_text() : id_(add_trace_observer([this](std::u16string_view line) { text_ += line; })) {}
    ~traced_text() { remove_trace_observer(id_); }
    bool contains(std::u16string_view part) const { return text_.find(part) != std::u16string::npos; }

 private:
    std::u16string text_;
    trace_observer_id id_;
};

}  // namespace

TEST(ProviderDocuments, SystemContext)
{
    const char16_t* malformed = u"YL_local_provider_implementation::system_context: Malformed XML buffer!\n";
    const char16_t* missing = u"YL_local_provider_implementation::system_context: Context node is missing!\n";
    const struct {
        const char16_t* context;
        bool is_system;
        const char16_t* message;  // null: neither message
    } cases[] = {
        {u"<context><policies/></context>", false, nullptr},
        {u"<CONTEXT><System_Context/></CONTEXT>", true, nullptr},
        {u"<context><policies><system_context/></policies></context>", false, nullptr},
        {u"<other/>", true, missing},
        {u"<context><policies>", true, malformed},
        {u"", true, missing},
        {nullptr, true, missing},
    };
    for (const auto& c : cases) {
        traced_text lines;
        EXPECT_EQ(system_context(c.context), c.is_system);
        EXPECT_TRUE(lines.contains(u"YL_local_provider_implementation::system_context[0]("));
        for (const char16_t* message : {malformed, missing})
            EXPECT_EQ(lines.contains(message), message == c.message);
    }
}

TEST(ProviderDocuments, ConfigurationDocument)
{
    doc_ptr user = parse_answer(get_configuration_document(false));
    WQ_xml_node* root = user->get_root();
    EXPECT_EQ(std::u16string(root->find_path(u"configuration/keys/provider_id")->get_text()), u"WqYlLocalProvider");
    EXPECT_EQ(std::u16string(root->find_path(u"configuration/keys/mask")->get_text()),
              u"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}");
    EXPECT_EQ(std::u16string(root->find_path(u"configuration/keys/value")->get_text()),
              u"{00000000-0000-0000-856C-C3BB7DDDBCD1}");
    ASSERT_NE(root->find_path(u"configuration/description"), nullptr);
    WQ_xml_node* notify = root->find_path(u"configuration/notifications/notify");
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(std::u16string(notify->get_attribute(0, nullptr)->get_name()), u"when");
    EXPECT_EQ(std::u16string(notify->get_attribute(0, nullptr)->get_value()), u"key_enumeration");
    EXPECT_EQ(std::u16string(notify->get_attribute(1, nullptr)->get_value()), u"synchronous");
    EXPECT_EQ(notify->get_attribute(2, nullptr), nullptr);

    // The core reads the elements in this order, each once.
    EXPECT_EQ(child_names(root), names{u"configuration"});
    EXPECT_EQ(child_names(root->find_path(u"configuration")), (names{u"keys", u"description", u"notifications"}));
    EXPECT_EQ(child_names(root->find_path(u"configuration/keys")), (names{u"provider_id", u"mask", u"value"}));
    EXPECT_EQ(child_names(root->find_path(u"configuration/notifications")), names{u"notify"});
    EXPECT_EQ(std::u16string(root->find_path(u"configuration/description")->get_text()), u"");
    EXPECT_FALSE(root->find_path(u"configuration/description")->has_children());

    doc_ptr system = parse_answer(get_configuration_document(true));
    EXPECT_EQ(system->get_root()->find_path(u"configuration/notifications"), nullptr);
    EXPECT_EQ(child_names(system->get_root()->find_path(u"configuration")), (names{u"keys", u"description"}));
    EXPECT_EQ(child_names(system->get_root()->find_path(u"configuration/keys")),
              (names{u"provider_id", u"mask", u"value"}));
}

TEST(ProviderDocuments, InformationDocument)
{
    doc_ptr bare = parse_answer(get_information_document(nullptr));
    WQ_xml_node* information = bare->get_root()->get_child(0, u"information");
    ASSERT_NE(information, nullptr);
    EXPECT_EQ(information->get_child(1, nullptr), nullptr);  // description only
    EXPECT_EQ(std::u16string(information->find_path(u"description/provider_name")->get_text()),
              u"Harlune Local Provider");
    EXPECT_EQ(std::u16string(information->find_path(u"description/version")->get_text()), u"5,2,0,151");

    traced_text lines;
    std::unique_ptr<WQ_xml_doc, doc_releaser> keep(make_keep_document());
    ASSERT_NE(keep, nullptr);
    EXPECT_TRUE(lines.contains(u"YL_local_provider_implementation::make_keep_document: "
                               u"Providing an empty keys node with previous=keep attribute.\n"));
    doc_ptr kept = parse_answer(get_information_document(keep->get_root()));
    WQ_xml_node* keys = kept->get_root()->find_path(u"information/keys");
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(std::u16string(keys->get_attribute_value(u"previous")), u"keep");
    EXPECT_FALSE(keys->has_children());
    EXPECT_EQ(child_names(kept->get_root()->find_path(u"information")), (names{u"description", u"keys"}));
    EXPECT_EQ(child_names(kept->get_root()->find_path(u"information/description")),
              (names{u"provider_name", u"version"}));
}

TEST(ProviderDocuments, InformationDocumentTakesOnlyTheKeysOfItsSourceWhole)
{
    doc_ptr source(create_xml_doc());
    ASSERT_TRUE(source->load_string(u"<keys n='1'><key id='{00000000-0000-0000-0000-000000000001}'>"
                                    u"<name>First</name><secret>c2VjcmV0</secret></key></keys>"
                                    u"<other><keys n='inner'/></other><KEYS n='2'/>"));
    doc_ptr answer = parse_answer(get_information_document(source->get_root()));
    WQ_xml_node* information = answer->get_root()->get_child(0, u"information");
    ASSERT_NE(information, nullptr);
    // Every "keys" child of the source in its order, whatever its case; nothing else.
    EXPECT_EQ(child_names(information), (names{u"description", u"keys", u"KEYS"}));
    EXPECT_EQ(std::u16string(information->get_child(0, u"keys")->get_attribute_value(u"n")), u"1");
    EXPECT_EQ(std::u16string(information->get_child(1, u"keys")->get_attribute_value(u"n")), u"2");
    WQ_xml_node* key = information->find_path(u"keys/key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::u16string(key->get_attribute_value(u"id")), u"{00000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(child_names(key), (names{u"name", u"secret"}));
    EXPECT_EQ(std::u16string(key->get_child(0, u"secret")->get_text()), u"c2VjcmV0");
    // The source is left as it was.
    EXPECT_EQ(child_names(source->get_root()), (names{u"keys", u"other", u"KEYS"}));
}

TEST(ProviderDocuments, FunctionDocument)
{
    EXPECT_TRUE(is_function_document(u"<FUNCTION name='GET_DC_RESPONSE'/>", u"get_dc_response"));
    EXPECT_FALSE(is_function_document(u"<function name='get_keys'/>", u"get_dc_response"));
    EXPECT_FALSE(is_function_document(u"<constraints><keys/></constraints>", u"get_keys"));
    EXPECT_FALSE(is_function_document(u"<function name='x'", u"x"));
    EXPECT_FALSE(is_function_document(nullptr, u"x"));
}
