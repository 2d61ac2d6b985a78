// CoCreateInstance through the class registry: in-process modules, a local
// server in a process of its own, and the failures of both.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/child_process.h"
#include "platform/com.h"
#include "platform/core_interfaces.h"
#include "platform/modules.h"
#include "tests/com/com_test_support.h"

namespace wq::test {
namespace {

// Creates objects through CoCreateInstance from classes registered in a sandbox, served either by
// a module loaded into the test process or by a separate com_test_server process behind a socket.
// The fixture registers the in-process echo class before a test runs, and start_server adds the
// local server where one is needed. Tests then change registrations or stop the server and check
// the HRESULT, the out pointer and the echoed text. The last test stands apart and compares class
// and interface ids with fixed texts.
class ComCreate : public ::testing::Test {
 protected:
    void SetUp() override
    {
        // The registration below and the module paths in the tests name files on M:, so the drive
        // has to exist before a class is created.
        box.add_drive('M', 3, WQ_TEST_MODULE_DIR);
        register_server(box, CLSID_test_echo, u"InprocServer32", u"M:\\com_test_module.dll");
    }

    // Starts com_test_server serving the per-user core class on a socket of
    // the runtime folder, registered as its LocalServer32.
    std::unique_ptr<platform::child_process> start_server(const std::string& socket = "yl-core-test.sock")
    {
        register_server(box, CLSID_yl_core, u"LocalServer32", platform::from_utf8(socket));
        auto server = platform::child_process::start(WQ_TEST_SERVER, {"serve", socket, "user"});
        std::string line;
        // The server prints "ready" once it listens, so waiting for the line keeps a test from
        // connecting too early. No process, no line or another first line gives null.
        if (!server || !server->read_line(line) || line != "ready") return nullptr;
        return server;
    }

    // Destroyed in reverse order, so COM is uninitialised while the sandbox is still there.
    sandbox box;
    com_scope com;
};

TEST_F(ComCreate, NeedsComOnTheThread)
{
    CoUninitialize();
    // A non-null start value shows that the failing call clears the pointer itself.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_test_echo, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_NOTINITIALIZED);
    EXPECT_EQ(out, nullptr);
    // Gives back the initialisation that the fixture's com_scope will undo. S_OK, where a thread
    // still in COM would get S_FALSE, shows that it had really left.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
}

TEST_F(ComCreate, InProcessClassThroughTheRegistry)
{
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(CoCreateInstance(CLSID_test_echo, nullptr, CLSCTX_INPROC_SERVER, IID_yl_core_disp, user.out()), S_OK);
    bstr request(u"hello"), result;
    LONG function_result = 0;
    EXPECT_EQ(user->execute_function(request.get(), result.out(), &function_result), S_OK);
    EXPECT_EQ(result.text(), u"user:hello");
    // Counts the request, not the reply: "hello" has 5 characters, "user:hello" has 10.
    EXPECT_EQ(function_result, 5);

    com_ptr<YL_core_service_disp_i> service;
    ASSERT_EQ(user->QueryInterface(IID_yl_core_service_disp, service.out()), S_OK);
    EXPECT_EQ(service->execute_function(request.get(), result.out(), &function_result), S_OK);
    EXPECT_EQ(result.text(), u"service:hello");

    auto living = reinterpret_cast<int (*)()>(platform::get_proc_address(
        platform::load_library(u"M:\\com_test_module.dll"), "test_module_living_objects"));
    ASSERT_NE(living, nullptr);
    // Two interface references are held, but they belong to one object.
    EXPECT_EQ(living(), 1);
    service.reset();
    user.reset();
    // The echo object deletes itself on its last Release, so zero shows that neither creation nor
    // QueryInterface left a reference behind.
    EXPECT_EQ(living(), 0);
}

TEST_F(ComCreate, RegistrationFailures)
{
    // A number where the module path belongs. The key exists, so the expected answer is an invalid
    // value, not an unregistered class.
    box.set_dword(platform::registry::root_key::local_machine,
                  u"Software\\Classes\\CLSID\\" + guid_text(CLSID_test_other) + u"\\InprocServer32", u"", 1);
    const struct {
        const char* what;
        const GUID& clsid;
        const char16_t* kind;  // null: leave the registration as the fixture made it
        const char16_t* value;
        DWORD context;
        HRESULT expected;
    } cases[] = {
        {"class not registered", CLSID_yl_core_service, nullptr, nullptr, CLSCTX_ALL, REGDB_E_CLASSNOTREG},
        {"no server for the context", CLSID_test_echo, nullptr, nullptr, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
        {"value of another type", CLSID_test_other, nullptr, nullptr, CLSCTX_INPROC_SERVER, REGDB_E_INVALIDVALUE},
        {"empty module path", CLSID_yl_core, u"InprocServer32", u"", CLSCTX_ALL, REGDB_E_INVALIDVALUE},
        {"module missing", CLSID_yl_core, u"InprocServer32", u"M:\\no_such_module.dll", CLSCTX_ALL,
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"module without DllGetClassObject", CLSID_yl_core, u"InprocServer32", u"M:\\libwqplatform.so",
         CLSCTX_ALL, CO_E_ERRORINDLL},
        {"module that does not serve the class", CLSID_yl_core, u"InprocServer32", u"M:\\com_test_module.dll",
         CLSCTX_ALL, CLASS_E_CLASSNOTAVAILABLE},
        {"socket name with a folder", CLSID_yl_core_service, u"LocalServer32", u"run/core.sock", CLSCTX_ALL,
         REGDB_E_INVALIDVALUE},
        {"socket name ..", CLSID_yl_core_service, u"LocalServer32", u"..", CLSCTX_ALL, REGDB_E_INVALIDVALUE},
    };
    // The cases share one registry, and what one registers stays for the next. The first case
    // needs CLSID_yl_core_service unregistered, so it has to run before the socket name cases,
    // which register it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind) register_server(box, c.clsid, c.kind, c.value);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, IID_IUnknown, &out), c.expected);
        EXPECT_EQ(out, nullptr);
    }
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_test_echo, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
    // The fixture's registration works here, so the interface is what fails: the echo object
    // answers IUnknown, IDispatch and the two core interfaces, but not IClassFactory.
    EXPECT_EQ(CoCreateInstance(CLSID_test_echo, nullptr, CLSCTX_ALL, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ComCreate, LocalServerCarriesExecuteFunction)
{
    auto server = start_server();
    ASSERT_NE(server, nullptr);

    com_ptr<IUnknown> unknown;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.out()), S_OK);
    EXPECT_EQ(OleRun(unknown.get()), S_OK);
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(unknown->QueryInterface(IID_yl_core_disp, user.out()), S_OK);

    // 300000 characters make 600000 bytes of text each way, still below the 16 MiB limit on a
    // request.
    const std::u16string large(300000, u'\x4abc');
    const struct {
        const char* what;
        const char16_t* request;  // null: a null BSTR
        HRESULT hr;
        // "(null)" is what bstr::text() gives for a null BSTR, which keeps a null result apart
        // from an empty one.
        std::u16string result;
        // A failure still carries its function result: "fail" gives -5 although its text is held
        // back. After a throw there is no answer to carry, so 0 is expected.
        LONG function_result;
    } cases[] = {
        {"echo", u"<function name=\"get_policy\"/>", S_OK, u"user:<function name=\"get_policy\"/>", 29},
        {"empty request", u"", S_OK, u"user:", 0},
        {"null request", nullptr, S_OK, u"user:", 0},
        {"failure keeps the result back", u"fail", E_FAIL, u"(null)", -5},
        {"null result", u"null", S_OK, u"(null)", 0},
        {"the served object throws", u"throw", RPC_E_SERVERFAULT, u"(null)", 0},
        {"large request", large.c_str(), S_OK, u"user:" + large, 300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bstr request(c.request), result;
        // No case expects this value, so a call that leaves the function result untouched is
        // noticed, even where 0 is expected.
        LONG function_result = 12345;
        EXPECT_EQ(user->execute_function(request.get(), result.out(), &function_result), c.hr);
        EXPECT_EQ(result.text(), c.result);
        EXPECT_EQ(function_result, c.function_result);
    }

    // An odd byte length survives the trip.
    bstr odd_request(u"odd bytes"), odd;
    LONG function_result = 0;
    ASSERT_EQ(user->execute_function(odd_request.get(), odd.out(), &function_result), S_OK);
    // Three bytes are one and a half char16_t units. A length carried in whole characters would
    // come back as 2 or 4.
    ASSERT_EQ(SysStringByteLen(odd.get()), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(odd.get()), 3), "abc");

    // The call knows the interface it was made on.
    com_ptr<YL_core_service_disp_i> service;
    ASSERT_EQ(user->QueryInterface(IID_yl_core_service_disp, service.out()), S_OK);
    bstr request(u"x"), result;
    EXPECT_EQ(service->execute_function(request.get(), result.out(), &function_result), S_OK);
    EXPECT_EQ(result.text(), u"service:x");
    EXPECT_EQ(service->execute_function(request.get(), nullptr, &function_result), E_POINTER);

    com_ptr<IUnknown> other;
    EXPECT_EQ(user->QueryInterface(IID_IClassFactory, other.out()), E_NOINTERFACE);
    EXPECT_EQ(other.get(), nullptr);
    com_ptr<IUnknown> identity;
    ASSERT_EQ(service->QueryInterface(IID_IUnknown, identity.out()), S_OK);
    // COM identity: asking for IUnknown through any interface of one object must give the same
    // pointer, and this must hold for a proxy too.
    EXPECT_EQ(identity.get(), unknown.get());

    EXPECT_TRUE(server->terminate());
    EXPECT_EQ(server->wait(), 0);
}

TEST_F(ComCreate, LocalServerThatIsNotThere)
{
    register_server(box, CLSID_yl_core, u"LocalServer32", u"nobody-listens.sock");
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(out, nullptr);

    // A server that died and left its socket file behind.
    auto server = start_server();
    ASSERT_NE(server, nullptr);
    // A killed server does not run its stop path, so its socket file stays. Waiting makes sure the
    // process is gone before the client tries to connect.
    server->kill();
    server->wait();
    // Without the leftover file the next check would only repeat the case above.
    ASSERT_TRUE(platform::host_file_exists(box.path("run/yl-core-test.sock")));
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_SERVER_EXEC_FAILURE);

    // The next server takes the name over.
    server = start_server();
    ASSERT_NE(server, nullptr);
    com_ptr<IUnknown> unknown;
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.out()), S_OK);
}

TEST_F(ComCreate, ServerThatGoesAwayBetweenCalls)
{
    auto server = start_server();
    ASSERT_NE(server, nullptr);
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);
    server->terminate();
    EXPECT_EQ(server->wait(), 0);
    // An orderly stop removes the socket file, unlike the kill in the test before.
    EXPECT_FALSE(platform::host_file_exists(box.path("run/yl-core-test.sock")));
    bstr request(u"hello"), result;
    // An old value that the failed call has to replace with 0.
    LONG function_result = 7;
    EXPECT_EQ(user->execute_function(request.get(), result.out(), &function_result), RPC_E_DISCONNECTED);
    EXPECT_EQ(result.get(), nullptr);
    EXPECT_EQ(function_result, 0);
    EXPECT_EQ(user->execute_function(request.get(), result.out(), &function_result), RPC_E_DISCONNECTED);
}

TEST_F(ComCreate, LocalServerOfAnotherClass)
{
    auto server = start_server();
    ASSERT_NE(server, nullptr);
    // Points the service class at the socket of the per-user server. The connection succeeds, so
    // the mismatch has to be found by asking the server for the class, and already at creation.
    register_server(box, CLSID_yl_core_service, u"LocalServer32", u"yl-core-test.sock");
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core_service, nullptr, CLSCTX_ALL, IID_IUnknown, &out),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    com_ptr<IUnknown> outer;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, outer.out()), S_OK);
    // A non-null outer object asks for aggregation, which is refused even though the server is
    // running and serves this class.
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core, outer.get(), CLSCTX_LOCAL_SERVER, IID_IUnknown, &out),
              CLASS_E_NOAGGREGATION);
}

}  // namespace
}  // namespace wq::test

namespace wq::test {
namespace {

TEST(CoreInterfaces, IdsAsTheCoreKnowsThem)
{
    const struct {
        const GUID& id;
        const char16_t* text;
    } cases[] = {
        {CLSID_yl_core, u"{C66CD07A-28F4-4E86-BBBF-A84DEEE4BD3D}"},
        {IID_yl_core_disp, u"{899675C6-DCF2-46BC-933B-D00FAFE091EF}"},
        {CLSID_yl_core_service, u"{3106EB92-9B4B-4D1C-8731-F46403BCAABF}"},
        {IID_yl_core_service_disp, u"{34BC928E-3497-4439-AE5A-16690114EE51}"},
        {IID_IUnknown, u"{00000000-0000-0000-C000-000000000046}"},
        {IID_IClassFactory, u"{00000001-0000-0000-C000-000000000046}"},
        {IID_IDispatch, u"{00020400-0000-0000-C000-000000000046}"},
    };
    // The texts are written out apart from the constants, so a slip in either shows. guid_text
    // prints the first three fields as numbers and the last eight bytes one by one.
    for (const auto& c : cases) EXPECT_EQ(guid_text(c.id), c.text);
}

}  // namespace
}  // namespace wq::test
