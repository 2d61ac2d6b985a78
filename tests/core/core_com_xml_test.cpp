// Function documents as they are built, and the reading of result texts.
#include <gtest/gtest.h>

#include <string>

#include "core_client/scramble.h"
#include "core_client/yl_core_com.h"
#include "tests/core/core_test_support.h"
#include "xml/xml.h"

namespace {

using core_test::trace_recorder;

// Checks the document YL_core_com_xml builds for a function call, and the readers that take typed
// values back out of a result. The first test goes outwards: it parses the plain request text to
// look at its elements, then unscrambles the scrambled form and expects the same text. The second
// goes inwards: it scrambles result texts, hands them to read_result and asks for a Boolean, a
// string or a number. The get_result calls work on what the last successful read_result left in
// the object, so that call has to come first.
std::u16string unscrambled(const char16_t* text)
{
    BSTR plain = nullptr;
    EXPECT_EQ(unscramble(text, &plain), S_OK);
    std::u16string out(plain, SysStringLen(plain));
    SysFreeString(plain);
    return out;
}

// The caller owns the returned BSTR and frees it with SysFreeString.
BSTR scrambled_bstr(std::u16string_view plain)
{
    BSTR out = nullptr;
    EXPECT_EQ(scramble(plain, &out), S_OK);
    return out;
}

TEST(YL_core_com_xml, BuildsFunctionDocumentsInBothParameterForms)
{
    YL_core_com_xml request;
    // Parameters need a function to hang from.
    request.add_parameter(u"early", u"x");
    request.set_function(u"get_policy");
    request.add_parameter_value(u"name", u"allow_local_keys");
    request.add_parameter(u"provider_id", u"");
    const std::u16string text = request.document_text();

    WQ_xml_doc* parsed = create_xml_doc();
    ASSERT_TRUE(parsed->load_string(text.c_str()));
    WQ_xml_node* root = parsed->get_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->get_child(1, nullptr), nullptr);  // one document element
    WQ_xml_node* function = root->get_child(0, u"function");
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(std::u16string(function->get_attribute_value(u"name")), u"get_policy");
    WQ_xml_node* value_form = function->get_child(0, u"parameter");
    WQ_xml_node* text_form = function->get_child(1, u"parameter");
    ASSERT_NE(value_form, nullptr);
    ASSERT_NE(text_form, nullptr);
    // Two parameters only: the one added before set_function left no element behind.
    EXPECT_EQ(function->get_child(2, nullptr), nullptr);
    EXPECT_EQ(std::u16string(value_form->get_attribute_value(u"name")), u"name");
    ASSERT_NE(value_form->get_child(0, u"name"), nullptr);
    EXPECT_EQ(std::u16string(value_form->get_child(0, u"name")->get_attribute_value(u"value")),
              u"allow_local_keys");
    EXPECT_EQ(std::u16string(text_form->get_attribute_value(u"name")), u"provider_id");
    EXPECT_EQ(std::u16string(text_form->get_text()), u"");
    parsed->release();

    // The scrambled text is the same document, and each call starts afresh.
    EXPECT_EQ(unscrambled(request.scrambled_text()), text);
    request.set_function(u"get_keys");
    const std::u16string second = request.document_text();
    EXPECT_NE(second.find(u"get_keys"), std::u16string::npos);
    EXPECT_EQ(second.find(u"parameter"), std::u16string::npos);
}

TEST(YL_core_com_xml, ReadsScrambledResults)
{
    YL_core_com_xml result;
    trace_recorder traces;
    EXPECT_FALSE(result.read_result(nullptr));
    // A null result is refused quietly, without a trace line.
    EXPECT_EQ(traces.all(), "");

    BSTR text = scrambled_bstr(u"<value>TRUE</value>");
    ASSERT_TRUE(result.read_result(text));
    SysFreeString(text);
    BOOL flag = 0;
    ASSERT_TRUE(result.get_result_bool(&flag));
    EXPECT_EQ(flag, 1);
    char16_t* copy = nullptr;
    ASSERT_TRUE(result.get_result_string(&copy));
    EXPECT_EQ(std::u16string(copy), u"TRUE");
    delete[] copy;

    // A result with a declaration and a mark, as the serialiser writes them.
    YL_core_com_xml answer;
    // The document is built by hand here, so the text passes through the real serialiser before it
    // is scrambled.
    answer.document()->create_new();
    answer.document()->get_root()->add_child(u"value")->set_text(u"12abc");
    text = scrambled_bstr(answer.document_text());
    // The same object reads a second result, which replaces the TRUE of the first.
    ASSERT_TRUE(result.read_result(text));
    SysFreeString(text);
    DWORD number = 0;
    ASSERT_TRUE(result.get_result_dword(&number));
    // The number ends at the first character that is no digit, so 12abc gives 12; the same text is
    // refused as a Boolean below.
    EXPECT_EQ(number, 12u);
    EXPECT_FALSE(result.get_result_bool(&flag));
    EXPECT_TRUE(traces.has("YL_core_com_xml::get_result_bool: Return value is not of type BOOL!\n"));
}

}  // namespace
