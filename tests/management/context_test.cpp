// The management object's context document, built from the core service's
// policies on first use and kept, and the provider-manager update that the
// core sees as two calls.
#include <gtest/gtest.h>

#include <string>

#include "management/yl_local_provider_com.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tests/core/core_test_support.h"
#include "xml/xml.h"

namespace {

using core_test::running_core;

class ContextDocument : public ::testing::Test {
 protected:
    ContextDocument() { initialised = SUCCEEDED(CoInitialize(nullptr)); }
    ~ContextDocument() override
    {
        object->Release();
        if (initialised) CoUninitialize();
    }
    void write_policies(const std::string& text) { core_test::write_document(root.path("core/policies.xml"), text); }

    // The text of a path in a document text, or "(none)".
    static std::string text_at(const char16_t* document, const char16_t* path)
    {
        if (!document) return "(no document)";
        WQ_xml_doc* doc = create_xml_doc();
        std::string out = "(none)";
        if (doc->load_string(document)) {
            WQ_xml_node* node = doc->get_root()->find_path(path);
            if (node) out = wq::platform::to_utf8(node->get_text() ? node->get_text() : u"");
        }
        doc->release();
        return out;
    }

    wq::test::sandbox root;
    bool initialised = false;
    YL_local_provider_com* object = new YL_local_provider_com;
};

TEST_F(ContextDocument, IsBuiltFromTheCorePoliciesOnceAndKept)
{
    write_policies("<policies><allow_local_keys>true</allow_local_keys>"
                   "<password_minimum_length>9</password_minimum_length></policies>");
    running_core core(root);
    const char16_t* first = object->get_context_xml();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(text_at(first, u"context/policies/password_minimum_length"), "9");
    EXPECT_EQ(text_at(first, u"context/policies/allow_local_keys"), "true");
    // Changed policies do not reach an object that has its document.
    write_policies("<policies><password_minimum_length>3</password_minimum_length></policies>");
    EXPECT_EQ(text_at(object->get_context_xml(), u"context/policies/password_minimum_length"), "9");
    // A fresh object sees the new policies.
    YL_local_provider_com* other = new YL_local_provider_com;
    EXPECT_EQ(text_at(other->get_context_xml(), u"context/policies/password_minimum_length"), "3");
    other->Release();
}

TEST_F(ContextDocument, WithoutTheCoreThereIsNoneAndTheNextCallTriesAgain)
{
    EXPECT_EQ(object->get_context_xml(), nullptr);
    write_policies("<policies><password_minimum_length>5</password_minimum_length></policies>");
    running_core core(root);
    EXPECT_EQ(text_at(object->get_context_xml(), u"context/policies/password_minimum_length"), "5");
}

TEST_F(ContextDocument, ASetContextReplacesItWithoutLookingAtIt)
{
    BSTR text = SysAllocString(u"not even XML");
    EXPECT_EQ(object->set_context(text), S_OK);
    SysFreeString(text);
    EXPECT_EQ(std::u16string(object->get_context_xml()), u"not even XML");
    // A null or empty context means none: the core is asked (and is not there).
    EXPECT_EQ(object->set_context(nullptr), S_OK);
    EXPECT_EQ(object->get_context_xml(), nullptr);

    YL_local_provider_com* given = new YL_local_provider_com(u"<context/>");
    EXPECT_EQ(std::u16string(given->get_context_xml()), u"<context/>");
    given->Release();
}

TEST_F(ContextDocument, TheUpdateResetsTheAccessDeniedCacheThenAsksForTheKeys)
{
    running_core core(root);
    object->update_provider_manager();
    const auto requests = core_test::logged_requests(core);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("reset_access_denied_cache"), std::string::npos);
    EXPECT_NE(requests[0].find("WqYlLocalProvider"), std::string::npos);
    EXPECT_NE(requests[1].find("get_keys"), std::string::npos);
}

}  // namespace
