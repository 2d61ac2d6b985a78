// Answers a sound core never gives, from a scripted in-process core: each is
// refused with 0x8007000D (or passed on, where the rules say so), read no
// further than it reaches, and traced.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_client/yl_core_com.h"
#include "core_client/scramble.h"
#include "keystore/key_records.h"
#include "tests/core/core_test_support.h"

namespace {

using core_test::trace_recorder;
namespace registry = core_test::registry;

// Feeds YL_core_com answers from a scripted in-process server and checks how each operation judges
// them. The fixture registers the server for both core classes and writes the next answer into
// registry values under this key: a mode, a result text, a function result and a transport
// HRESULT. An answer stays in force until the next one is written, so it must be set before the
// operation it is meant for and may serve several. The server leaves the request it received under
// the same key.
constexpr const char16_t* script = u"SOFTWARE\\Harlune\\Velloria\\ScriptedCore";

class HostileCore : public ::testing::Test {
 protected:
    // Google Test builds a new fixture for each test, so the new sandbox needs its own
    // registration.
    void SetUp() override { core_test::register_inproc(root, SCRIPTED_CORE_PATH); }

    // The next answer of the core.
    void answer(DWORD mode, const char16_t* result, LONG function_result = 0, HRESULT transport = S_OK)
    {
        // Modes as the tests use them: 0 delivers the text scrambled, 1 delivers it as it stands,
        // 2 delivers as many bytes as ResultBytes says, and 3 throws.
        root.set_dword(registry::root_key::local_machine, script, u"Mode", mode);
        // Stored as a DWORD with its bits unchanged, so a negative result such as 0x80070005
        // survives the trip.
        root.set_dword(registry::root_key::local_machine, script, u"FunctionResult",
                       static_cast<DWORD>(function_result));
        root.set_dword(registry::root_key::local_machine, script, u"Transport", static_cast<DWORD>(transport));
        // A null result removes the value; otherwise the text of an earlier answer would still be
        // found.
        if (result)
            root.set_string(registry::root_key::local_machine, script, u"Result", result);
        else
            registry::delete_value(registry::root_key::local_machine, script, u"Result");
    }
    void answer_bytes(DWORD count)
    {
        // The length goes in a value of its own, so no result text is needed.
        answer(2, nullptr);
        root.set_dword(registry::root_key::local_machine, script, u"ResultBytes", count);
    }

    wq::test::sandbox root;
};

TEST_F(HostileCore, ResultsThatDoNotReadAreRefused)
{
    // The rows follow the stages of reading: no text at all, text that does not decode, text that
    // does not parse, and a document without a usable value.
    const struct {
        const char* what;
        DWORD mode;
        const char16_t* result;
        // Null where the case has no trace line to look for.
        const char* trace;
    } cases[] = {
        {"null result", 0, nullptr, nullptr},
        {"not scrambled", 1, u"<value>1</value>", "Error decoding result string!\n"},
        {"unit below the range", 1, u"\x3fff\x4000", "Error decoding result string!\n"},
        {"does not parse", 0, u"<value>1</valu", nullptr},
        {"no value element", 0, u"<other>1</other>", "Unable to find value node!\n"},
        {"empty value", 0, u"<value></value>", "Value node has no XML value!\n"},
        {"not a Boolean", 0, u"<value>yes</value>", "Return value is not of type BOOL!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.mode, c.result);
        trace_recorder traces;
        YL_core_com com(YL_core_com::user_mode);
        // 5 is neither TRUE nor FALSE, so a refused call that still wrote to the output would
        // show.
        BOOL flag = 5;
        EXPECT_EQ(com.get_policy_value(u"allow_local_keys", &flag), core_result_invalid);
        EXPECT_EQ(flag, 5);
        if (c.trace) {
            EXPECT_TRUE(traces.has(c.trace)) << traces.all();
        }
        // A missing result is not treated as a text that failed to decode, so the decoding line
        // must be absent.
        if (!c.result) {
            EXPECT_FALSE(traces.has("Error decoding")) << traces.all();
        }
    }

    // A plain text with a NUL inside did not come from a serialised document,
    // whatever the part before the NUL says.
    BSTR scrambled = nullptr;
    // The length is passed because the NUL would otherwise end the text: 16 units of markup, the
    // NUL and the x make 18.
    ASSERT_EQ(scramble(std::u16string_view(u"<value>1</value>\0x", 18), &scrambled), S_OK);
    // Mode 1, since the text is scrambled already and must not be scrambled twice.
    answer(1, std::u16string(scrambled, SysStringLen(scrambled)).c_str());
    SysFreeString(scrambled);
    trace_recorder traces;
    YL_core_com com(YL_core_com::user_mode);
    BOOL flag = 5;
    EXPECT_EQ(com.get_policy_value(u"allow_local_keys", &flag), core_result_invalid);
    EXPECT_TRUE(traces.has("Error decoding result string!\n"));
}

TEST_F(HostileCore, ShortRandomNumbersAreRefused)
{
    // The limit is the 32 bytes of the caller's buffer: 31 are refused, 32 are enough, and with 33
    // or 4096 the surplus is ignored.
    const struct { DWORD bytes; HRESULT expected; } cases[] = {
        {0, core_result_invalid}, {1, core_result_invalid}, {31, core_result_invalid},
        {32, S_OK}, {33, S_OK}, {4096, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        answer_bytes(c.bytes);
        YL_core_com com(YL_core_com::service);
        BYTE random[32];
        // The filler shows which bytes were written. After a refusal all 32 must still be 0xee, so
        // even a 31-byte answer is not copied in part.
        std::memset(random, 0xee, sizeof random);
        EXPECT_EQ(com.get_random_number(random), c.expected);
        // The server's bytes count up from 0, so after a success byte i has the value i.
        for (size_t i = 0; i < sizeof random; ++i)
            ASSERT_EQ(random[i], c.expected == S_OK ? static_cast<BYTE>(i) : 0xee);
    }
    // A null result is as short as can be.
    answer(0, nullptr);
    YL_core_com com(YL_core_com::service);
    BYTE random[32];
    EXPECT_EQ(com.get_random_number(random), core_result_invalid);
}

TEST_F(HostileCore, FunctionResultsFollowEachOperationsRule)
{
    // The default local key is read from a single key element, the list of keys from a keys
    // element around such elements.
    const char16_t* key =
        u"<key id=\"{11111111-2222-3333-4444-555555555555}\" algorithm=\"WQ12\" strength=\"256\">"
        u"<name>Mine</name></key>";
    const char16_t* keys =
        u"<keys><key id=\"{11111111-2222-3333-4444-555555555555}\" algorithm=\"WQ12\" strength=\"256\">"
        u"<name>Mine</name></key></keys>";
    YL_core_com com(YL_core_com::user_mode);

    // A negative function result is the answer of every operation.
    answer(0, u"<value>1</value>", static_cast<LONG>(0x80070005));
    BOOL flag = 5;
    EXPECT_EQ(com.get_policy_value(u"p", &flag), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(flag, 5);
    EXPECT_EQ(com.reset_access_denied_cache(u"x"), static_cast<HRESULT>(0x80070005));

    // Accepted results: S_OK for the policy readers, the value itself for
    // the lists, exactly 0 for the default local key.
    answer(0, u"<value>1</value>", 7);
    EXPECT_EQ(com.get_policy_value(u"p", &flag), S_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(com.reset_access_denied_cache(u"x"), 7);

    answer(0, u"<policies><p>1</p></policies>", 3);
    char16_t* policies = nullptr;
    // The 3 comes back unchanged together with the text, which the caller frees with delete[].
    EXPECT_EQ(com.get_policies(&policies), 3);
    EXPECT_NE(policies, nullptr);
    delete[] policies;

    answer(0, keys, 2);
    YL_encryption_keys* list = nullptr;
    EXPECT_EQ(com.get_keys(&list), 2);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 1u);
    delete list;

    YL_key_id* id = nullptr;
    // Success codes other than 0 are returned as they are, but without an id, although the key in
    // the answer is good.
    for (LONG result : {1, 2}) {
        answer(0, key, result);
        EXPECT_EQ(com.get_default_local_key(&id), result);
        EXPECT_EQ(id, nullptr);
    }
    answer(0, key, 0);
    ASSERT_EQ(com.get_default_local_key(&id), S_OK);
    ASSERT_NE(id, nullptr);
    delete id;
}

TEST_F(HostileCore, ResultsWithoutTheirElementAreRefused)
{
    YL_core_com com(YL_core_com::user_mode);
    // The second list has a key whose strength is not a number. One bad key refuses the whole
    // list, and no partial list is handed out.
    const struct { const char16_t* result; const char* trace; } lists[] = {
        {u"<value>1</value>", "Unable to find any keys node!\n"},
        {u"<keys><key id=\"{11111111-2222-3333-4444-555555555555}\" algorithm=\"WQ12\" strength=\"x\">"
         u"<name>n</name></key></keys>",
         "Keys node contained illegal XML!\n"},
    };
    for (const auto& c : lists) {
        trace_recorder traces;
        answer(0, c.result);
        YL_encryption_keys* keys = nullptr;
        EXPECT_EQ(com.get_keys(&keys), core_result_invalid);
        EXPECT_EQ(keys, nullptr);
        EXPECT_TRUE(traces.has(c.trace)) << traces.all();
    }
    // Three stages of reading a key: no key element, a key element without its name, and a
    // complete key whose id is not accepted.
    const struct { const char16_t* result; const char* trace; } ids[] = {
        {u"<keys/>", "Return value does not contain a key id!\n"},
        {u"<key id=\"{11111111-2222-3333-4444-555555555555}\" algorithm=\"WQ12\" strength=\"256\"/>",
         "Return value does not contain a valid key!\n"},
        {u"<key id=\"{9670BF2B-DAB0-4198-0500-000000000000}\" algorithm=\"WQ12\" strength=\"256\">"
         u"<name>n</name></key>",
         "Returned key does not contain a valid key id!\n"},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.trace);
        trace_recorder traces;
        answer(0, c.result);
        YL_key_id* id = nullptr;
        EXPECT_EQ(com.get_default_local_key(&id), core_result_invalid);
        EXPECT_EQ(id, nullptr);
        EXPECT_TRUE(traces.has(c.trace)) << traces.all();
    }
    trace_recorder traces;
    answer(0, u"<value>1</value>");
    char16_t* policies = nullptr;
    EXPECT_EQ(com.get_policies(&policies), core_result_invalid);
    EXPECT_EQ(policies, nullptr);
    EXPECT_TRUE(traces.has("YL_core_com::get_policies: Function did not return viable results!\n"));
}

TEST_F(HostileCore, TransportFailuresAreTracedWithTheirMessage)
{
    // The flavour picks the path: user mode goes through call_core and the service through
    // call_core_srv, and each names itself in its trace line.
    const struct { DWORD flavour; const char* line; } cases[] = {
        {YL_core_com::user_mode,
         "call_core: YL_core_disp_iPtr: Caught _com_error exception, hr=80070005, ErrorMessage='Access is denied.'\n"},
        {YL_core_com::service,
         "call_core_srv: YL_core_service_disp_iPtr: Caught _com_error exception, hr=80070005, "
         "ErrorMessage='Access is denied.'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flavour);
        // Text and function result are both good here, so only the transport HRESULT can make the
        // calls fail.
        answer(0, u"<value>1</value>", 0, static_cast<HRESULT>(0x80070005));
        trace_recorder traces;
        YL_core_com com(c.flavour);
        BOOL flag = 5;
        EXPECT_EQ(com.get_policy_value(u"p", &flag), static_cast<HRESULT>(0x80070005));
        EXPECT_EQ(flag, 5);
        BYTE random[32];
        EXPECT_EQ(com.get_random_number(random), static_cast<HRESULT>(0x80070005));
        EXPECT_TRUE(traces.has(c.line)) << traces.all();
    }
}

TEST_F(HostileCore, ACoreThatThrowsGivesEUnexpected)
{
    const struct { DWORD flavour; const char* line; } cases[] = {
        {YL_core_com::user_mode, "call_core: YL_core_disp_iPtr: Caught unknown exception\n"},
        {YL_core_com::service, "call_core_srv: YL_core_service_disp_iPtr: Caught unknown exception\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flavour);
        // The server runs inside the test process, so its exception reaches the client code
        // directly. The client has to turn it into an HRESULT instead of letting it travel on to
        // the caller.
        answer(3, u"<value>1</value>");
        trace_recorder traces;
        YL_core_com com(c.flavour);
        BOOL flag = 5;
        EXPECT_EQ(com.get_policy_value(u"p", &flag), E_UNEXPECTED);
        EXPECT_EQ(flag, 5);
        EXPECT_TRUE(traces.has(c.line)) << traces.all();
    }
}

TEST_F(HostileCore, CallsOnANullInterfaceFailWithEPointer)
{
    trace_recorder traces;
    YL_core_com com(YL_core_com::user_mode);
    // Any non-null address will do: the check after the call shows that the output is cleared even
    // when nothing was called.
    BSTR result = reinterpret_cast<BSTR>(&com);
    LONG function_result = 0;
    EXPECT_EQ(com.call_core(nullptr, u"x", &result, &function_result), E_POINTER);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(com.call_core_srv(nullptr, u"x", &result, &function_result), E_POINTER);
    // The pattern stops at the opening quote, leaving the wording of the message open.
    EXPECT_TRUE(traces.has("YL_core_disp_iPtr: Caught _com_error exception, hr=80004003, ErrorMessage='"));
    EXPECT_TRUE(traces.has("YL_core_service_disp_iPtr: Caught _com_error exception, hr=80004003"));
}

TEST_F(HostileCore, RequestsAreFunctionDocuments)
{
    answer(0, u"<value>1</value>");
    YL_core_com com(YL_core_com::user_mode);
    BOOL flag = 0;
    ASSERT_EQ(com.get_policy_value(u"a<b&c", &flag), S_OK);
    std::u16string sent;
    // The server records the request in plain text, so it can be searched without unscrambling.
    ASSERT_EQ(registry::read_string(registry::root_key::local_machine, script, u"LastRequest", sent),
              ERROR_SUCCESS);
    // The name travels escaped inside the value form.
    EXPECT_NE(sent.find(u"<function name=\"get_policy\">"), std::u16string::npos);
    EXPECT_NE(sent.find(u"a&lt;b&amp;c"), std::u16string::npos);
}

}  // namespace
