// Every core operation against a real yl-core process in a sandbox: what is
// sent, what comes back, the result rules and the trace lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_client/yl_core_com.h"
#include "keystore/key_records.h"
#include "standins/core/core_answers.h"
#include "tests/core/core_test_support.h"
#include "xml/xml.h"

namespace {

using core_test::running_core;
using core_test::trace_recorder;
using core_test::write_document;

// The order and the differences matter: the first key alone has the DLK context, and the second,
// at index 1, is named Shared and has a provider id instead.
constexpr const char* two_keys =
    "<keys>"
    "<key id=\"{11111111-2222-3333-4444-555555555555}\" algorithm=\"WQ12\" strength=\"256\">"
    "<name>Personal</name><key_context>DLK</key_context></key>"
    "<key id=\"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\" algorithm=\"WQ12\" strength=\"256\">"
    "<name>Shared</name><provider_id>{0F0F0F0F-0000-0000-0000-000000000001}</provider_id></key>"
    "</keys>";

// Frees text handed out by the channel, which is allocated with new[]. Use a fresh one for each
// call, because another result written to value would lose the earlier pointer.
struct owned_text {
    char16_t* value = nullptr;
    ~owned_text() { delete[] value; }
};

// Null becomes "(null)", so a case with no text can still be named in a failure message.
std::string narrow(const char16_t* text)
{
    return text ? wq::platform::to_utf8(text) : "(null)";
}

// The document element of the last logged request, parsed.
struct logged_request {
    // The document owns the nodes, so function is valid only until the destructor releases it. It
    // stays null when nothing was logged, the text does not parse or it has no function element.
    WQ_xml_doc* document = create_xml_doc();
    WQ_xml_node* function = nullptr;
    explicit logged_request(const running_core& core)
    {
        // The log is read once, at construction, and only its last line is used. Build this right
        // after the call to be checked, before another request is sent.
        const auto lines = core_test::logged_requests(core);
        if (lines.empty()) return;
        const std::u16string text = wq::platform::from_utf8(lines.back());
        if (document->load_string(text.c_str())) function = document->get_root()->get_child(0, u"function");
    }
    ~logged_request() { document->release(); }
    std::u16string name() const { return function ? function->get_attribute_value(u"name") : u""; }
};

class CoreChannel : public ::testing::Test {
 protected:
    // Googletest makes a new fixture for each test, so each gets its own sandbox. A running_core
    // local to the test body is gone before the sandbox is destroyed.
    wq::test::sandbox root;
};

TEST_F(CoreChannel, APolicyReadsAsBooleanNumberAndString)
{
    running_core core(root);
    write_document(core.policies,
                   "<policies><allow_local_keys>1</allow_local_keys><flag>TRUE</flag>"
                   "<count>12abc</count><word>yes</word><zero>0</zero></policies>");
    // Each policy is read in all three forms. "TRUE" is a BOOL but no number, while "12abc" gives
    // the number 12 from its leading digits but is no BOOL. The upper-case name finds the
    // lower-case element, so names match without regard to case.
    const struct {
        const char16_t* policy;
        HRESULT bool_hr; BOOL flag;
        HRESULT number_hr; DWORD number;
        const char* refusal;
    } cases[] = {
        {u"allow_local_keys", S_OK, 1, S_OK, 1, nullptr},
        {u"ALLOW_LOCAL_KEYS", S_OK, 1, S_OK, 1, nullptr},
        {u"zero", S_OK, 0, S_OK, 0, nullptr},
        {u"flag", S_OK, 1, core_result_invalid, 0, "Return value is not of type DWORD!\n"},
        {u"count", core_result_invalid, 0, S_OK, 12, "Return value is not of type BOOL!\n"},
        {u"word", core_result_invalid, 0, core_result_invalid, 0, "is not of type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.policy));
        // A new recorder for each case keeps a refusal traced by an earlier policy from satisfying
        // this one.
        trace_recorder traces;
        YL_core_com com(YL_core_com::user_mode);
        // 77 is not an expected value in any case, so finding it afterwards proves that a refused
        // read left the output untouched.
        BOOL flag = 77;
        EXPECT_EQ(com.get_policy_value(c.policy, &flag), c.bool_hr);
        EXPECT_EQ(flag, c.bool_hr == S_OK ? c.flag : 77);
        DWORD number = 77;
        EXPECT_EQ(com.get_policy_value(c.policy, &number), c.number_hr);
        EXPECT_EQ(number, c.number_hr == S_OK ? c.number : 77u);
        owned_text text;
        // The string form has no type to fail on, so it succeeds even for "yes", which both other
        // forms refuse.
        EXPECT_EQ(com.get_policy_value(c.policy, &text.value), S_OK);
        // The trace shows the name as the caller spelled it, upper case included.
        EXPECT_TRUE(traces.has("YL_core_com::get_policy_value[0](" + narrow(c.policy) + ")\n"));
        if (c.refusal) {
            EXPECT_TRUE(traces.has(c.refusal));
        }
    }

    trace_recorder traces;
    YL_core_com com(YL_core_com::user_mode);
    BOOL flag = 0;
    DWORD number = 0;
    owned_text text;
    // The same policy is read in three forms because each has its own trace format: 1 appears as
    // TRUE, as 0x00000001 and as the plain text 1.
    ASSERT_EQ(com.get_policy_value(u"allow_local_keys", &flag), S_OK);
    ASSERT_EQ(com.get_policy_value(u"allow_local_keys", &number), S_OK);
    ASSERT_EQ(com.get_policy_value(u"allow_local_keys", &text.value), S_OK);
    EXPECT_EQ(std::u16string(text.value), u"1");
    EXPECT_TRUE(traces.has("YL_core_com::get_policy_value: returned value: (BOOL)'TRUE'\n"));
    EXPECT_TRUE(traces.has("YL_core_com::get_policy_value: returned value: (DWORD)'0x00000001'\n"));
    EXPECT_TRUE(traces.has("YL_core_com::get_policy_value: returned value: (LPWSTR)'1'\n"));

    // The request carries the policy name in the value form.
    logged_request sent(core);
    ASSERT_NE(sent.function, nullptr);
    EXPECT_EQ(sent.name(), u"get_policy");
    WQ_xml_node* parameter = sent.function->get_child(0, u"parameter");
    ASSERT_NE(parameter, nullptr);
    EXPECT_EQ(std::u16string(parameter->get_attribute_value(u"name")), u"name");
    ASSERT_NE(parameter->get_child(0, u"name"), nullptr);
    EXPECT_EQ(std::u16string(parameter->get_child(0, u"name")->get_attribute_value(u"value")),
              u"allow_local_keys");
}

TEST_F(CoreChannel, ARefusedPolicyPassesTheFunctionResultBackAndWritesNothing)
{
    running_core core(root);
    // The document is valid and holds another policy, so the refusal is about the missing name and
    // not about an unreadable file.
    write_document(core.policies, "<policies><other>1</other></policies>");
    YL_core_com com(YL_core_com::user_mode);
    BOOL flag = 77;
    DWORD number = 77;
    owned_text text;
    // The core's own result must reach the caller as it is, not turned into core_result_invalid,
    // so that a policy that is not set can be told from a bad answer.
    EXPECT_EQ(com.get_policy_value(u"local_keys_recovery_key", &flag), yl_core_standin::policy_not_found);
    EXPECT_EQ(com.get_policy_value(u"local_keys_recovery_key", &number), yl_core_standin::policy_not_found);
    EXPECT_EQ(com.get_policy_value(u"local_keys_recovery_key", &text.value), yl_core_standin::policy_not_found);
    EXPECT_EQ(flag, 77);
    EXPECT_EQ(number, 77u);
    EXPECT_EQ(text.value, nullptr);
}

TEST_F(CoreChannel, PoliciesComeBackAsOneDocument)
{
    running_core core(root);
    write_document(core.policies,
                   "<policies><allow_local_keys>true</allow_local_keys>"
                   "<local_keys_provider_id>{0F0F0F0F-0000-0000-0000-000000000001}</local_keys_provider_id>"
                   "</policies>");
    trace_recorder traces;
    YL_core_com com(YL_core_com::user_mode);
    owned_text text;
    ASSERT_EQ(com.get_policies(&text.value), S_OK);
    WQ_xml_doc* document = create_xml_doc();
    ASSERT_TRUE(document->load_string(text.value));
    // The path starts with policies because get_root stands above the document element.
    WQ_xml_node* allow = document->get_root()->find_path(u"policies/allow_local_keys");
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(std::u16string(allow->get_text()), u"true");
    EXPECT_NE(document->get_root()->find_path(u"policies/local_keys_provider_id"), nullptr);
    document->release();
    EXPECT_TRUE(traces.has("YL_core_com::get_policies[0]\n"));
    EXPECT_TRUE(traces.has("YL_core_com::get_policies: Returned policies:\n"));
    logged_request sent(core);
    EXPECT_EQ(sent.name(), u"get_policies");
    // This operation takes no arguments, so the function element must carry no parameter at all.
    EXPECT_EQ(sent.function->get_child(0, u"parameter"), nullptr);
}

TEST_F(CoreChannel, KeysComeBackAsAList)
{
    running_core core(root);
    write_document(core.keys, two_keys);
    trace_recorder traces;
    YL_core_com com(YL_core_com::user_mode);
    // On success the caller owns the list and deletes it. The name fetched below is not freed
    // separately and is read before the list goes.
    YL_encryption_keys* keys = nullptr;
    ASSERT_EQ(com.get_keys(&keys), S_OK);
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(keys->size(), 2u);
    const char16_t* name = nullptr;
    ASSERT_TRUE((*keys)[1].get_name(&name));
    EXPECT_EQ(std::u16string(name), u"Shared");
    delete keys;
    EXPECT_TRUE(traces.has("YL_core_com::get_keys[0]\n"));
    EXPECT_TRUE(traces.has("YL_core_com::get_keys: Returned no of keys: 2\n"));

    // A malformed record spoils the whole list.
    write_document(core.keys,
                   "<keys><key id=\"{11111111-2222-3333-4444-555555555555}\" algorithm=\"WQ12\" "
                   "strength=\"256\"></key></keys>");
    // Reset because the pointer still holds the deleted list, which would make the null check
    // below meaningless.
    keys = nullptr;
    EXPECT_EQ(com.get_keys(&keys), core_result_invalid);
    EXPECT_EQ(keys, nullptr);
    EXPECT_TRUE(traces.has("Keys node contained illegal XML!\n"));

    // An empty key list is a list too.
    wq::test::write_host_file(core.keys, "<keys/>");
    // No keys gives S_OK with a list of size 0, not a null pointer, and that list must be deleted
    // too.
    ASSERT_EQ(com.get_keys(&keys), S_OK);
    ASSERT_NE(keys, nullptr);
    EXPECT_TRUE(keys->empty());
    delete keys;
}

TEST_F(CoreChannel, TheDefaultLocalKeyIsTheOnlyKeyWithItsContext)
{
    running_core core(root);
    write_document(core.keys, two_keys);
    YL_core_com com(YL_core_com::user_mode);
    YL_key_id* id = nullptr;
    // The returned id is the caller's to delete. It carries both the GUID and the key context, and
    // the context is read before the delete.
    ASSERT_EQ(com.get_default_local_key(&id), S_OK);
    ASSERT_NE(id, nullptr);
    GUID guid{};
    ASSERT_TRUE(id->get_guid(&guid));
    // Data1 is the first group of the GUID, enough to tell the first record from the one starting
    // with AAAAAAAA.
    EXPECT_EQ(guid.Data1, 0x11111111u);
    const char16_t* context = nullptr;
    ASSERT_TRUE(id->get_key_context(&context));
    EXPECT_EQ(std::u16string(context), u"DLK");
    delete id;

    // Without one the core answers S_FALSE, which comes back as it is.
    write_document(core.keys,
                   "<keys><key id=\"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\" algorithm=\"WQ12\" "
                   "strength=\"256\"><name>Shared</name></key></keys>");
    id = nullptr;
    // S_FALSE passes the SUCCEEDED test although no id is handed out, so callers must compare with
    // S_OK or check the pointer.
    EXPECT_EQ(com.get_default_local_key(&id), S_FALSE);
    EXPECT_EQ(id, nullptr);

    // A key whose id is the reserved default identity has no usable id.
    trace_recorder traces;
    // The record has a name and the DLK context, so the core can return it as the default key.
    // Only its id makes the channel refuse it.
    write_document(core.keys,
                   "<keys><key id=\"{9670BF2B-DAB0-4198-0000-000000000000}\" algorithm=\"WQ12\" "
                   "strength=\"256\"><name>Mine</name><key_context>DLK</key_context></key></keys>");
    EXPECT_EQ(com.get_default_local_key(&id), core_result_invalid);
    EXPECT_EQ(id, nullptr);
    EXPECT_TRUE(traces.has("Returned key does not contain a valid key id!\n"));
}

TEST_F(CoreChannel, RandomNumbersComeFromTheServiceRaw)
{
    running_core core(root);
    trace_recorder traces;
    YL_core_com com(YL_core_com::service);
    // One byte more than the 32 that are written. The last byte keeps its 0xee fill unless the
    // call runs past the end.
    BYTE first[33], second[33];
    std::memset(first, 0xee, sizeof first);
    std::memset(second, 0xee, sizeof second);
    ASSERT_EQ(com.get_random_number(first), S_OK);
    ASSERT_EQ(com.get_random_number(second), S_OK);
    // Two independent 32-byte values would match by chance about once in 2^256, so equal buffers
    // mean a repeated or unwritten result.
    EXPECT_NE(std::memcmp(first, second, 32), 0);
    EXPECT_EQ(first[32], 0xee);  // exactly 32 bytes are written
    // Unlike the other operations, this one leaves no line of its own. The constructor line found
    // next shows that the recorder was working, so the absence means something.
    EXPECT_FALSE(traces.has("get_random_number["));
    EXPECT_TRUE(traces.has("YL_core_com::YL_core_com[0](service)\n"));
    logged_request sent(core);
    EXPECT_EQ(sent.name(), u"get_random_number");
}

TEST_F(CoreChannel, ResetAccessDeniedCacheSendsTheProviderIdAsText)
{
    running_core core(root);
    YL_core_com com(YL_core_com::user_mode);
    // A null provider id is still sent, as a parameter with empty text. It is neither left out nor
    // refused.
    const struct { const char16_t* provider; const char16_t* sent; } cases[] = {
        {nullptr, u""},
        {u"{0F0F0F0F-0000-0000-0000-000000000001}", u"{0F0F0F0F-0000-0000-0000-000000000001}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.provider));
        trace_recorder traces;
        EXPECT_EQ(com.reset_access_denied_cache(c.provider), S_OK);
        EXPECT_TRUE(traces.has("YL_core_com::reset_access_denied_cache[0]\n"));
        logged_request sent(core);
        ASSERT_NE(sent.function, nullptr);
        EXPECT_EQ(sent.name(), u"reset_access_denied_cache");
        WQ_xml_node* parameter = sent.function->get_child(0, u"parameter");
        ASSERT_NE(parameter, nullptr);
        EXPECT_EQ(std::u16string(parameter->get_attribute_value(u"name")), u"provider_id");
        // Here the value is the parameter's own text with no child element, unlike the policy name
        // in get_policy, which sits in a child's value attribute.
        EXPECT_EQ(parameter->get_child(0, nullptr), nullptr);
        EXPECT_EQ(std::u16string(parameter->get_text()), c.sent);
    }
}

TEST_F(CoreChannel, TheChannelTracesItsLife)
{
    running_core core(root);
    trace_recorder traces;
    {
        // The inner scope destroys the channel while the recorder still lives, so the destructor's
        // line is there to be checked.
        YL_core_com com(YL_core_com::user_mode);
        EXPECT_EQ(com.mode(), YL_core_com::user_mode);
    }
    EXPECT_TRUE(traces.has("YL_core_com::YL_core_com[0](user-mode)\n"));
    EXPECT_TRUE(traces.has("YL_core_com::~YL_core_com[0]\n"));
}

}  // namespace
