// The COM object base: its own class object, aggregation and LockServer, the
// module's object count, the traces of its reference counting, and the
// com_guard / return_bstr helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/trace.h"
#include "platform/core_interfaces.h"
#include "provider/provider_ids.h"
#include "provider/wq_com.h"
#include "tests/fixtures/vtable_slot.h"

namespace {

// {7E57C0DE-0001-4000-8000-000000000001}: an interface only the derived object answers.
constexpr GUID IID_test_extra = {0x7E57C0DE, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// Derives from IUnknown on its own, so an object that also derives from WQ_com holds two IUnknown
// parts, each with its own table.
struct test_extra_i : IUnknown {
    virtual int answer() = 0;
};

// Joins two IUnknown branches in one object. The three overrides serve both branches and forward
// to the single count in WQ_com, so a reference taken through either interface can be dropped
// through the other.
class test_object : public WQ_com, public test_extra_i {
 public:
    // The counter is optional and not owned. When given, it must outlive the object, since the
    // destructor writes to it.
    explicit test_object(int* destroyed = nullptr) : destroyed_(destroyed) {}
    ~test_object() override
    {
        if (destroyed_) ++*destroyed_;
    }
    // Only the extra interface is answered here. Other ids, and a null out pointer, go on to the
    // base, which supplies the E_POINTER or E_NOINTERFACE answer.
    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (out && iid == IID_test_extra) {
            *out = static_cast<test_extra_i*>(this);
            // The caller receives a counted pointer and must release it, whichever branch
            // answered.
            WQ_com::AddRef();
            return S_OK;
        }
        return WQ_com::QueryInterface(iid, out);
    }
    ULONG AddRef() override { return WQ_com::AddRef(); }
    ULONG Release() override { return WQ_com::Release(); }
    int answer() override { return 42; }

 private:
    int* destroyed_;
};

// Collects the trace lines written while it lives.
class trace_lines {
 public:
    // The observer captures this, so the collector must stay at one address while registered. The
    // lock and the list are declared before id_, so they already exist when the first line can
    // arrive.
    trace_lines()
        : id_(add_trace_observer([this](std::u16string_view line) {
              // Lines may come from several threads, and the text is copied so that it outlasts
              // the view passed in.
              std::lock_guard<std::mutex> hold(lock_);
              lines_.emplace_back(line);
          }))
    {
    }
    // Unregistering in the destructor body comes before the members are destroyed, so the
    // callback's target is still whole up to that point.
    ~trace_lines() { remove_trace_observer(id_); }
    bool any_contains(std::u16string_view part)
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& line : lines_)
            if (line.find(part) != std::u16string::npos) return true;
        return false;
    }

 private:
    std::mutex lock_;
    std::vector<std::u16string> lines_;
    trace_observer_id id_;
};

TEST(WQ_com, IsItsOwnClassObject)
{
    // A new object starts with one reference, owned by the test. The final Release is what deletes
    // it.
    auto* object = new test_object;
    IClassFactory* factory = object;
    void* out = nullptr;
    ASSERT_EQ(factory->QueryInterface(IID_IClassFactory, &out), S_OK);
    EXPECT_EQ(out, static_cast<IClassFactory*>(object));
    static_cast<IClassFactory*>(out)->Release();
    ASSERT_EQ(factory->QueryInterface(IID_IUnknown, &out), S_OK);
    // COM identity: asking for IUnknown must give the same pointer each time. Here it is the
    // IClassFactory branch, not the one under test_extra_i.
    EXPECT_EQ(out, static_cast<IClassFactory*>(object));
    static_cast<IUnknown*>(out)->Release();

    // CreateInstance answers through the most derived QueryInterface.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_test_extra, &out), S_OK);
    EXPECT_EQ(static_cast<test_extra_i*>(out)->answer(), 42);
    // CreateInstance hands back the object itself with one more reference instead of building
    // another. Dropping that reference leaves the first one, so the last Release returns 0.
    EXPECT_EQ(static_cast<test_extra_i*>(out), static_cast<test_extra_i*>(object));
    static_cast<test_extra_i*>(out)->Release();
    EXPECT_EQ(factory->Release(), 0u);
}

TEST(WQ_com, RefusesWhatItDoesNotOffer)
{
    auto* object = new test_object;
    IClassFactory* factory = object;
    // A non-null start value shows that a refusal clears the out pointer and does not merely leave
    // it alone.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    out = reinterpret_cast<void*>(1);
    // 0x80040110 is CLASS_E_NOAGGREGATION. IID_IUnknown is otherwise supported, so the non-null
    // outer object alone causes the refusal.
    EXPECT_EQ(factory->CreateInstance(factory, IID_IUnknown, &out), static_cast<HRESULT>(0x80040110));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // 0x80004001 is E_NOTIMPL, given for locking and unlocking alike.
    EXPECT_EQ(factory->LockServer(1), static_cast<HRESULT>(0x80004001));
    EXPECT_EQ(factory->LockServer(0), static_cast<HRESULT>(0x80004001));
    EXPECT_EQ(factory->AddRef(), 2u);  // none of the refusals took a reference
    factory->Release();
    EXPECT_EQ(factory->Release(), 0u);
}

TEST(WQ_com, ObjectCountReturnsToZero)
{
    // The count is shared by the whole process, so an object leaked by an earlier test in the same
    // run would stop this one here.
    ASSERT_EQ(WQ_com::object_count(), 0);
    int destroyed = 0;
    auto* first = new test_object(&destroyed);
    auto* second = new test_object(&destroyed);
    EXPECT_EQ(WQ_com::object_count(), 2);

    // References taken and dropped on many threads at once.
    std::vector<std::thread> threads;
    // 8 threads make 1000 balanced take-and-drop pairs each. The test's own reference keeps the
    // count at 1 or more, so a destruction or a final count other than 0 would mean an update was
    // lost.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([first] {
            for (int i = 0; i < 1000; ++i) {
                void* out = nullptr;
                if (first->CreateInstance(nullptr, IID_IUnknown, &out) == S_OK) static_cast<IUnknown*>(out)->Release();
            }
        });
    // All threads must be joined before destroyed is read, as it is a plain int.
    for (auto& t : threads) t.join();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(static_cast<IClassFactory*>(first)->Release(), 0u);
    EXPECT_EQ(WQ_com::object_count(), 1);
    EXPECT_EQ(static_cast<IClassFactory*>(second)->Release(), 0u);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(WQ_com::object_count(), 0);
}

TEST(WQ_com, TracesItsLifeAndQueries)
{
    register_interface_name(IID_test_extra, u"IID_test_extra");
    // The collector must exist before the object, or the constructor's line would be missed.
    trace_lines lines;
    auto* object = new test_object;
    void* out = nullptr;
    // The qualified call skips the override, so the base sees an id it does not answer. It traces
    // the query and takes no reference, so nothing is released for it.
    object->WQ_com::QueryInterface(IID_test_extra, &out);
    ASSERT_EQ(object->CreateInstance(nullptr, IID_IUnknown, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    static_cast<IClassFactory*>(object)->Release();

    EXPECT_TRUE(lines.any_contains(u"WQ_com::WQ_com[0]\n"));
    EXPECT_TRUE(lines.any_contains(u"WQ_com::QueryInterface[0](IID_test_extra)\r\n"));
    EXPECT_TRUE(lines.any_contains(u"WQ_com::CreateInstance[0]("));
    // CreateInstance raises the count from 1 to 2, and the last Release brings it to 0 and adds
    // the "Dead!" mark. Line endings are part of the match: "\n" for constructor and destructor,
    // "\r\n" for these.
    EXPECT_TRUE(lines.any_contains(u"(2)  \r\n"));
    EXPECT_TRUE(lines.any_contains(u"(0) Dead! \r\n"));
    EXPECT_TRUE(lines.any_contains(u"WQ_com::~WQ_com[0]\n"));
}

TEST(WQ_com, NothingEscapesWhenATraceLineCannotBeWritten)
{
    int destroyed = 0;
    // Created before the failing observer is added, so its constructor line is written normally.
    auto* object = new test_object(&destroyed);
    IClassFactory* factory = object;
    // Stands for the allocation failure of a trace line: the trace layer lets
    // only that escape, and a COM caller must never see it.
    trace_observer_id failing = add_trace_observer([](std::u16string_view line) {
        if (line.find(u"WQ_com::") != std::u16string_view::npos) throw std::bad_alloc();
    });
    void* out = nullptr;
    // The count goes 1 to 2 here and to 3 with AddRef. The two refusals leave it alone, and three
    // releases take it through 2 and 1 to 0, so a failed trace must not disturb the counting.
    EXPECT_NO_THROW(EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &out), S_OK));
    EXPECT_NO_THROW(EXPECT_EQ(factory->AddRef(), 3u));
    EXPECT_NO_THROW(EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &out), E_NOINTERFACE));
    EXPECT_NO_THROW(EXPECT_EQ(factory->LockServer(1), E_NOTIMPL));
    EXPECT_NO_THROW(EXPECT_EQ(factory->Release(), 2u));
    EXPECT_NO_THROW(factory->Release());
    EXPECT_NO_THROW(factory->Release());  // the destructor's trace fails too
    remove_trace_observer(failing);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(WQ_com::object_count(), 0);
}

// Hosts and the core call these through their tables, so every operation
// must sit in its slot.
TEST(ComInterfaces, OperationsSitInTheirSlots)
{
    using wq::test::vtable_slot;
    // IUnknown fills slots 0 to 2, so the first method of an interface derived directly from it
    // sits in slot 3. Adding, removing or reordering virtual methods shifts these numbers and
    // breaks callers built against the table.
    EXPECT_EQ(vtable_slot(&IUnknown::QueryInterface), 0u);
    EXPECT_EQ(vtable_slot(&IUnknown::AddRef), 1u);
    EXPECT_EQ(vtable_slot(&IUnknown::Release), 2u);
    EXPECT_EQ(vtable_slot(&IClassFactory::CreateInstance), 3u);
    EXPECT_EQ(vtable_slot(&IClassFactory::LockServer), 4u);
    EXPECT_EQ(vtable_slot(&WQ_com::CreateInstance), 3u);
    EXPECT_EQ(vtable_slot(&WQ_com::LockServer), 4u);
    EXPECT_EQ(vtable_slot(&IDispatch::GetTypeInfoCount), 3u);
    EXPECT_EQ(vtable_slot(&IDispatch::Invoke), 6u);
    // Both dispatch interfaces must keep execute_function at the one slot held in the shared
    // constant.
    EXPECT_EQ(vtable_slot(&YL_core_disp_i::execute_function), static_cast<size_t>(execute_function_slot));
    EXPECT_EQ(vtable_slot(&YL_core_service_disp_i::execute_function), static_cast<size_t>(execute_function_slot));
    // The core calls the provider through these two.
    EXPECT_EQ(vtable_slot(&YL_provider_i::start), 3u);
    EXPECT_EQ(vtable_slot(&YL_provider_i::get_information), 4u);
    EXPECT_EQ(vtable_slot(&YL_provider_i::notify), 5u);
    EXPECT_EQ(vtable_slot(&YL_provider_i::reserved), 6u);
    EXPECT_EQ(vtable_slot(&YL_policy_enforcer_i::add_reference_to), 3u);
    EXPECT_EQ(vtable_slot(&YL_policy_enforcer_i::policy_arrived), 4u);
    EXPECT_EQ(vtable_slot(&YL_policy_enforcer_i::reserved), 5u);
}

TEST(ComGuard, NothingEscapes)
{
    // A success code other than S_OK must pass through unchanged.
    EXPECT_EQ(com_guard([] { return S_FALSE; }), S_FALSE);
    EXPECT_EQ(com_guard([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(com_guard([]() -> HRESULT { throw std::runtime_error("x"); }), E_UNEXPECTED);
    // An int is not a std::exception, so this needs a catch-all handler. Only bad_alloc has a
    // result of its own.
    EXPECT_EQ(com_guard([]() -> HRESULT { throw 7; }), E_UNEXPECTED);
}

TEST(ReturnBstr, HandsOutCopies)
{
    BSTR out = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(return_bstr(u"C:\\Keys", &out), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::u16string(out, SysStringLen(out)), u"C:\\Keys");
    SysFreeString(out);

    // Nine characters with zeros inside and at the end. Copying up to the first zero would keep
    // only 3, so the length must come from the view.
    const char16_t with_zeros[] = {u'C', u':', u'\\', 0, u'E', u':', u'\\', 0, 0};
    EXPECT_EQ(return_bstr(std::u16string_view(with_zeros, 9), &out), S_OK);
    EXPECT_EQ(SysStringLen(out), 9u);
    EXPECT_EQ(std::u16string_view(out, 9), std::u16string_view(with_zeros, 9));
    SysFreeString(out);

    out = reinterpret_cast<BSTR>(1);
    // Null text is a success with a null result, while a null out pointer is an error.
    EXPECT_EQ(return_bstr(static_cast<const char16_t*>(nullptr), &out), S_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(return_bstr(u"x", nullptr), E_POINTER);
}

}  // namespace
