// The core stand-in itself: its life as a foreground process and as a daemon,
// the per-user core mutex it holds, its answers to requests that are not
// function documents, documents read again when they change, and the
// in-process variant of the same answers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core_client/scramble.h"
#include "core_client/yl_core_com.h"
#include "keystore/key_records.h"
#include "foundation/wq_sync.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "standins/core/core_answers.h"
#include "tests/core/core_test_support.h"
#include "tests/fixtures/file_gone.h"

namespace {

using core_test::running_core;
using wq::platform::child_process;

std::string user_socket() { return wq::platform::user_runtime_folder() + "/yl-core-user.sock"; }
std::string service_socket() { return wq::platform::machine_runtime_folder() + "/yl-core-service.sock"; }

// Whether this process can take the per-user core mutex named with the elevation.
bool core_mutex_free()
{
    YL_core_com names(YL_core_com::user_mode);
    WQ_string with_elevation;
    EXPECT_TRUE(names.get_mutex_name_strings(&with_elevation, nullptr));
    WQ_mutex mutex(with_elevation.get_text(), false, false);
    bool timed_out = false;
    const bool taken = mutex.lock(0, &timed_out);
    if (taken) mutex.unlock();
    return taken;
}

// execute_function on the user-mode core with a request as it is.
struct raw_call {
    HRESULT hr = E_FAIL;
    LONG function_result = 0;
    std::u16string result;
    bool has_result = false;
};

raw_call call_raw(const std::u16string& request)
{
    YL_core_com com(YL_core_com::user_mode);
    YL_core_disp_i* core = nullptr;
    WQ_mutex* lock = nullptr;
    raw_call out;
    EXPECT_EQ(com.create(&core, nullptr, &lock), S_OK);
    BSTR text = SysAllocStringLen(request.data(), static_cast<UINT>(request.size()));
    BSTR result = nullptr;
    out.hr = core ? core->execute_function(text, &result, &out.function_result) : E_POINTER;
    out.has_result = result != nullptr;
    if (result) out.result.assign(result, SysStringLen(result));
    SysFreeString(result);
    SysFreeString(text);
    if (lock) {
        lock->unlock();
        delete lock;
    }
    if (core) core->Release();
    return out;
}

std::u16string scrambled(const std::u16string& plain)
{
    BSTR out = nullptr;
    EXPECT_EQ(scramble(std::u16string_view(plain), &out), S_OK);
    std::u16string text(out, SysStringLen(out));
    SysFreeString(out);
    return text;
}

class YlCore : public ::testing::Test {
 protected:
    wq::test::sandbox root;
};

TEST_F(YlCore, ServesWhileHoldingTheCoreMutexAndStopsCleanly)
{
    ASSERT_TRUE(core_mutex_free());
    auto core = std::make_unique<running_core>(root);
    EXPECT_TRUE(wq::platform::host_file_exists(user_socket()));
    EXPECT_TRUE(wq::platform::host_file_exists(service_socket()));
    EXPECT_FALSE(core_mutex_free());
    EXPECT_EQ(core->stop(), 0);
    EXPECT_FALSE(wq::platform::host_file_exists(user_socket()));
    EXPECT_FALSE(wq::platform::host_file_exists(service_socket()));
    EXPECT_TRUE(core_mutex_free());
}

TEST_F(YlCore, ASecondCoreOfTheUserStaysOut)
{
    running_core first(root);
    core_test::write_document(first.policies, "<policies><p>first</p></policies>");
    const std::vector<std::string> second_sockets = {"--user-socket", "second-user.sock", "--service-socket",
                                                     "second-service.sock"};
    std::vector<std::string> registering = second_sockets;
    registering.insert(registering.end(), {"--register", "--policies", root.path("second-policies.xml")});
    for (const auto& arguments : {second_sockets, registering}) {
        SCOPED_TRACE(arguments.size());
        auto second = child_process::start(YL_CORE_PATH, arguments);
        ASSERT_NE(second, nullptr);
        std::string line;
        EXPECT_FALSE(second->read_line(line));
        EXPECT_EQ(second->wait(), 3);
        // The first one goes on serving, still registered, with its own documents.
        YL_core_com com(YL_core_com::user_mode);
        EXPECT_EQ(com.reset_access_denied_cache(nullptr), S_OK);
        std::u16string setting;
        ASSERT_EQ(core_test::registry::read_string(core_test::registry::root_key::local_machine,
                                                   yl_core_standin::settings_key, u"PoliciesFile", setting),
                  ERROR_SUCCESS);
        EXPECT_EQ(setting, core_test::logical(first.policies));
    }
}

TEST_F(YlCore, ADaemonReportsReadinessThroughItsExitAndItsPidFile)
{
    const std::string pid_file = root.path("yl-core.pid");
    auto starter = child_process::start(YL_CORE_PATH, {"--register", "--daemon", "--pid-file", pid_file});
    ASSERT_NE(starter, nullptr);
    ASSERT_EQ(starter->wait(), 0);
    DWORD pid = 0;
    ASSERT_TRUE(wq::platform::read_pid_file(pid_file, pid));
    // Whatever fails below, the daemon does not outlive the test.
    struct stopper {
        DWORD pid;
        ~stopper() { wq::platform::terminate_process(pid); }
    } stop_anyway{pid};
    EXPECT_NE(pid, starter->pid());
    EXPECT_TRUE(wq::platform::process_exists(pid));
    {
        YL_core_com com(YL_core_com::service);
        BYTE random[32];
        EXPECT_EQ(com.get_random_number(random), S_OK);
    }
    ASSERT_TRUE(wq::platform::terminate_process(pid));
    // The pid file goes after the sockets.
    ASSERT_TRUE(wq::test::wait_until_file_is_gone(pid_file));
    EXPECT_FALSE(wq::platform::host_file_exists(user_socket()));
    EXPECT_FALSE(wq::platform::host_file_exists(service_socket()));

    // Without a pid file a daemon could not be found again: it does not start.
    auto refused = child_process::start(YL_CORE_PATH, {"--daemon", "--pid-file", root.path("none/yl-core.pid")});
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->wait(), 1);
    EXPECT_FALSE(wq::platform::host_file_exists(user_socket()));
}

TEST_F(YlCore, ClientsHoldingConnectionsDoNotLockOthersOut)
{
    running_core core(root);
    core_test::write_document(core.policies, "<policies><p>1</p></policies>");
    // 64 clients announce the largest request and send nothing more; that
    // is every connection the core serves at once.
    const uint32_t largest = 40 + 16u * 1024 * 1024;
    std::string header("WCQ1", 4);
    header.append(reinterpret_cast<const char*>(&largest), 4);
    std::vector<int> holders;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, user_socket().c_str(), sizeof to.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(::send(fd, header.data(), header.size(), 0), 8);
        holders.push_back(fd);
    }
    for (int i = 0; i < 10; ++i) {
        YL_core_com com(YL_core_com::user_mode);
        DWORD value = 0;
        EXPECT_EQ(com.get_policy_value(u"p", &value), S_OK) << i;
        EXPECT_EQ(value, 1u);
    }
    for (int fd : holders) ::close(fd);
}

// What core_test_helper ask-as printed: one line per operation.
std::map<std::string, std::string> answers_heard_as(unsigned uid)
{
    auto helper = child_process::start(CORE_TEST_HELPER_PATH, {"ask-as", std::to_string(uid)});
    std::map<std::string, std::string> heard;
    std::string line;
    while (helper && helper->read_line(line)) {
        const size_t space = line.find(' ');
        heard[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    EXPECT_TRUE(helper && helper->wait() == 0);
    return heard;
}

TEST_F(YlCore, TheServiceOfRootServesEveryUserFromThatUsersDocuments)
{
    if (!wq::platform::is_elevated()) GTEST_SKIP() << "needs root to run a client as another user";
    const unsigned other = 65534;
    running_core core(root);
    core_test::write_document(core.policies, "<policies><p>root's</p></policies>");
    core_test::write_document(core.keys,
                              "<keys><key id=\"{11111111-2222-3333-4444-555555555555}\" algorithm=\"WQ12\" "
                              "strength=\"256\"><name>Root key</name><key_context>DLK</key_context></key></keys>");
    const std::string their_policies = root.path("core/other-policies.xml");
    const std::string their_keys = root.path("core/other-keys.xml");
    core_test::write_document(their_policies, "<policies><p>theirs</p></policies>");
    core_test::write_document(their_keys,
                              "<keys><key id=\"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\" algorithm=\"WQ12\" "
                              "strength=\"256\"><name>Their key</name></key></keys>");
    // Only the settings and the service's socket are open to the other user;
    // the documents are read by the service, not by the client.
    namespace fs = std::filesystem;
    for (const std::string& folder : {root.root(), root.path("run"), root.path("registry")})
        fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(root.path("registry/HKEY_LOCAL_MACHINE.reg"), fs::perms::others_read, fs::perm_options::add);

    // Before the administrator names any documents for the user: random
    // numbers, and nothing of root's.
    std::map<std::string, std::string> heard = answers_heard_as(other);
    EXPECT_EQ(heard["random"], "0 ");
    EXPECT_EQ(heard["policy"], "80070490 ");
    EXPECT_EQ(heard["keys"], "0 ");
    EXPECT_EQ(heard["default"], "1 ");
    // The per-user class stays root's own.
    EXPECT_NE(heard["user-mode"].substr(0, 1), "0");
    EXPECT_EQ(heard["user-mode"].find("root"), std::string::npos);

    const std::u16string users_key = std::u16string(yl_core_standin::settings_key) + u"\\Users\\" +
                                     wq::platform::user_sid(other);
    root.set_string(core_test::registry::root_key::local_machine, users_key, u"PoliciesFile",
                    core_test::logical(their_policies));
    root.set_string(core_test::registry::root_key::local_machine, users_key, u"KeysFile",
                    core_test::logical(their_keys));
    fs::permissions(root.path("registry/HKEY_LOCAL_MACHINE.reg"), fs::perms::others_read, fs::perm_options::add);
    {
        // A core started now reads them when the user first calls.
        core.stop();
        running_core again(root);
        heard = answers_heard_as(other);
        EXPECT_EQ(heard["random"], "0 ");
        EXPECT_EQ(heard["policy"], "0 theirs");
        EXPECT_EQ(heard["keys"], "0 Their key");
        EXPECT_EQ(heard["default"], "1 ");

        // Root's own calls are still answered from root's documents.
        YL_core_com service(YL_core_com::service);
        char16_t* policy = nullptr;
        ASSERT_EQ(service.get_policy_value(u"p", &policy), S_OK);
        EXPECT_EQ(std::u16string(policy), u"root's");
        WQ_free_text(policy);
    }
}

TEST_F(YlCore, RequestsThatAreNotFunctionDocumentsGetAnErrorAndServingGoesOn)
{
    running_core core(root);
    core_test::write_document(core.policies, "<policies><p>1</p></policies>");
    const struct { const char* what; std::u16string request; LONG function_result; } cases[] = {
        {"empty", u"", yl_core_standin::request_invalid},
        {"plain text", u"<function name=\"get_policies\"/>", yl_core_standin::request_invalid},
        {"scrambled garbage", scrambled(u"<function name="), yl_core_standin::request_invalid},
        {"no function", scrambled(u"<other name=\"get_policies\"/>"), yl_core_standin::request_invalid},
        {"unknown function", scrambled(u"<function name=\"format_disk\"/>"), E_NOTIMPL},
        {"get_policy without a name", scrambled(u"<function name=\"get_policy\"/>"), E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const raw_call answer = call_raw(c.request);
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(answer.function_result, c.function_result);
        EXPECT_FALSE(answer.has_result);
    }
    // The text form of the name is understood too.
    const raw_call text_form =
        call_raw(scrambled(u"<function name=\"get_policy\"><parameter name=\"name\">p</parameter></function>"));
    EXPECT_EQ(text_form.function_result, S_OK);
    YL_core_com com(YL_core_com::user_mode);
    DWORD value = 0;
    EXPECT_EQ(com.get_policy_value(u"p", &value), S_OK);
    EXPECT_EQ(value, 1u);
}

TEST_F(YlCore, DocumentsAreReadAgainWhenTheyChange)
{
    running_core core(root);
    YL_core_com com(YL_core_com::user_mode);
    DWORD value = 0;
    EXPECT_EQ(com.get_policy_value(u"p", &value), yl_core_standin::policy_not_found);
    const struct { const char* document; HRESULT hr; DWORD value; } steps[] = {
        {"<policies><p>1</p></policies>", S_OK, 1},
        {"<policies><p>22</p></policies>", S_OK, 22},
        // A document that stops parsing leaves the last good one in use.
        {"<policies><p>3</p>", S_OK, 22},
        {"\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policies>\n  <p>4</p>\n</policies>\n", S_OK, 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.document);
        core_test::write_document(core.policies, step.document);
        value = 0;
        EXPECT_EQ(com.get_policy_value(u"p", &value), step.hr);
        EXPECT_EQ(value, step.value);
    }
    // A file that goes away counts as an empty document.
    wq::platform::remove_host_file(core.policies);
    EXPECT_EQ(com.get_policy_value(u"p", &value), yl_core_standin::policy_not_found);
}

TEST_F(YlCore, TheInProcessVariantGivesTheSameAnswersWithoutAProcess)
{
    const std::string policies = root.path("core/policies.xml");
    core_test::write_document(policies, "<policies><allow_local_keys>true</allow_local_keys></policies>");
    root.set_string(core_test::registry::root_key::local_machine, yl_core_standin::settings_key,
                    u"PoliciesFile", core_test::logical(policies));
    core_test::register_inproc(root, YL_CORE_INPROC_PATH);
    YL_core_com user(YL_core_com::user_mode);
    BOOL allowed = 0;
    EXPECT_EQ(user.get_policy_value(u"allow_local_keys", &allowed), S_OK);
    EXPECT_EQ(allowed, 1);
    YL_encryption_keys* keys = nullptr;
    ASSERT_EQ(user.get_keys(&keys), S_OK);
    EXPECT_TRUE(keys->empty());
    delete keys;
    YL_core_com service(YL_core_com::service);
    BYTE random[32];
    EXPECT_EQ(service.get_random_number(random), S_OK);
}

}  // namespace
