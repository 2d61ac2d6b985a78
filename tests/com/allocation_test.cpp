// Allocation failure on either end of a remote call: the proxy answers a code
// instead of letting std::bad_alloc out of execute_function, and the server
// answers its client instead of losing the connection's thread (and its
// process). The program replaces the global allocator so that the Nth
// allocation of one thread can be made to fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "platform/com_server.h"
#include "platform/core_interfaces.h"
#include "tests/com/com_test_support.h"
#include "tests/fixtures/failing_allocator.h"

using wq::test::fail_nth_allocation;

namespace wq::test {
namespace {

// Echoes requests; for "fail reply" it makes the server's next allocation on
// the serving thread fail, which is the framing of this very reply.
class arming_object final : public YL_core_disp_i {
 public:
    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_yl_core_disp)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<YL_core_disp_i*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const GUID&, char16_t**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, const GUID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result) override
    {
        std::u16string text(request ? request : u"", SysStringLen(request));
        *result = SysAllocString((u"echo:" + text).c_str());
        *function_result = 1;
        if (text == u"fail reply") fail_nth_allocation(1);
        return S_OK;
    }

 private:
    ~arming_object() = default;
    std::atomic<ULONG> refs_{1};
};

class ComAllocation : public ::testing::Test {
 protected:
    void SetUp() override
    {
        register_server(box, CLSID_yl_core, u"LocalServer32", u"core.sock");
        auto* object = new arming_object;
        platform::com_server::options options;
        options.log = [](std::string_view) {};
        server = platform::com_server::start(u"core.sock", CLSID_yl_core, object, options);
        object->Release();
        ASSERT_NE(server, nullptr);
    }

    static HRESULT call(YL_core_disp_i* user, const char16_t* text, std::u16string& answer)
    {
        bstr request(text), result;
        LONG function_result = 0;
        HRESULT hr = E_FAIL;
        EXPECT_NO_THROW(hr = user->execute_function(request.get(), result.out(), &function_result));
        answer = result.text();
        return hr;
    }

    sandbox box;
    com_scope com;
    std::unique_ptr<platform::com_server> server;
};

TEST_F(ComAllocation, ProxyAnswersOutOfMemory)
{
    const struct {
        const char* what;
        long failing;     // which allocation of the call fails
        HRESULT after;    // the next call on the same proxy
    } cases[] = {
        {"request frame: nothing was sent, the connection goes on", 1, S_OK},
        {"reply payload: the reply was half read, the connection is dropped", 2, RPC_E_DISCONNECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        com_ptr<YL_core_disp_i> user;
        ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);
        std::u16string answer;
        fail_nth_allocation(c.failing);
        EXPECT_EQ(call(user.get(), u"x", answer), E_OUTOFMEMORY);
        wq::test::stop_failing_allocations();
        EXPECT_EQ(answer, u"(null)");
        EXPECT_EQ(call(user.get(), u"y", answer), c.after);
    }
}

TEST_F(ComAllocation, ServerAnswersOutOfMemoryAndServesOn)
{
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);
    std::u16string answer;
    EXPECT_EQ(call(user.get(), u"fail reply", answer), E_OUTOFMEMORY);
    EXPECT_EQ(answer, u"(null)");
    EXPECT_EQ(call(user.get(), u"again", answer), S_OK);
    EXPECT_EQ(answer, u"echo:again");
}

}  // namespace
}  // namespace wq::test
