// The provider protocol documents.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace

TEST(ProviderDocuments, SystemContext)
{
    const struct {
        const char16_t* context;
        bool is_system;
    } cases[] = {
        {u"<context><policies/></context>", false},
        {u"<CONTEXT><System_Context/></CONTEXT>", true},
        {u"<other/>", true},
        {u"<context><policies>", true},  // malformed
        {u"", true},
        {nullptr, true},
    };
    for (const auto& c : cases) EXPECT_EQ(system_context(c.context), c.is_system);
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

    doc_ptr system = parse_answer(get_configuration_document(true));
    EXPECT_EQ(system->get_root()->find_path(u"configuration/notifications"), nullptr);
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

    std::unique_ptr<WQ_xml_doc, doc_releaser> keep(make_keep_document());
    ASSERT_NE(keep, nullptr);
    doc_ptr kept = parse_answer(get_information_document(keep->get_root()));
    WQ_xml_node* keys = kept->get_root()->find_path(u"information/keys");
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(std::u16string(keys->get_attribute_value(u"previous")), u"keep");
    EXPECT_FALSE(keys->has_children());
}

TEST(ProviderDocuments, FunctionDocument)
{
    EXPECT_TRUE(is_function_document(u"<FUNCTION name='GET_DC_RESPONSE'/>", u"get_dc_response"));
    EXPECT_FALSE(is_function_document(u"<function name='get_keys'/>", u"get_dc_response"));
    EXPECT_FALSE(is_function_document(u"<constraints><keys/></constraints>", u"get_keys"));
    EXPECT_FALSE(is_function_document(u"<function name='x'", u"x"));
    EXPECT_FALSE(is_function_document(nullptr, u"x"));
}
