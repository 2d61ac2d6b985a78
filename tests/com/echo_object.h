// The object the COM tests serve, in process (com_test_module) and from a
// server process (com_test_server): it answers both core dispatch interfaces
// and echoes requests, so a test sees exactly what crossed the call.
//
// execute_function answers, for a request R:
//   "fail"      E_FAIL, a result text (which must not reach the caller), function result -5
//   "null"      S_OK with a null result
//   "odd bytes" S_OK with the 3 bytes "abc" as the result (an odd byte length)
//   "throw"     throws (a server must not let it escape)
//   "hold"      waits until hold_gate::open(), then answers as below
//   otherwise   S_OK, "user:" + R or "service:" + R by interface, function result = length of R
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/core_interfaces.h"

namespace wq::test {

// Where "hold" requests wait: a test learns that a call is running and lets it go on.
class hold_gate {
 public:
    static hold_gate& instance()
    {
        static hold_gate gate;
        return gate;
    }
    void pass()
    {
        std::unique_lock<std::mutex> hold(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(hold, [this] { return open_; });
        --waiting_;
    }
    void wait_for_callers(int count)
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return waiting_ >= count; });
    }
    void open()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = false;
    }

 private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Each interface gets its own execute_function, so the object can tell them apart.
struct user_side : YL_core_disp_i {
    HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result) final
    {
        return execute_user(request, result, function_result);
    }
    virtual HRESULT execute_user(BSTR request, BSTR* result, LONG* function_result) = 0;
};

struct service_side : YL_core_service_disp_i {
    HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result) final
    {
        return execute_service(request, result, function_result);
    }
    virtual HRESULT execute_service(BSTR request, BSTR* result, LONG* function_result) = 0;
};

class echo_object final : public user_side, public service_side {
 public:
    static std::atomic<int>& living()
    {
        static std::atomic<int> count{0};
        return count;
    }

    echo_object() { ++living(); }

    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_yl_core_disp)
            *out = static_cast<YL_core_disp_i*>(this);
        else if (iid == IID_yl_core_service_disp)
            *out = static_cast<YL_core_service_disp_i*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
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

    HRESULT execute_user(BSTR request, BSTR* result, LONG* function_result) override
    {
        return answer(u"user:", request, result, function_result);
    }
    HRESULT execute_service(BSTR request, BSTR* result, LONG* function_result) override
    {
        return answer(u"service:", request, result, function_result);
    }

 private:
    ~echo_object() { --living(); }

    static HRESULT answer(const std::u16string& prefix, BSTR request, BSTR* result, LONG* function_result)
    {
        std::u16string text(request ? request : u"", SysStringLen(request));
        *result = nullptr;
        *function_result = 0;
        if (text == u"fail") {
            *result = SysAllocString(u"must not travel");
            *function_result = -5;
            return E_FAIL;
        }
        if (text == u"null") return S_OK;
        if (text == u"odd bytes") {
            *result = SysAllocStringByteLen("abc", 3);
            return S_OK;
        }
        if (text == u"throw") throw std::runtime_error("served object failed");
        if (text == u"hold") hold_gate::instance().pass();
        std::u16string reply = prefix + text;
        *result = SysAllocStringLen(reply.data(), static_cast<UINT>(reply.size()));
        *function_result = static_cast<LONG>(text.size());
        return *result ? S_OK : E_OUTOFMEMORY;
    }

    std::atomic<ULONG> refs_{1};
};

}  // namespace wq::test
