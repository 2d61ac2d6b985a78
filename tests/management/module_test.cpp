// The module's entry points and the management object's COM identity, as a
// host sees them: DllGetClassObject's class table, the object being its own
// class object, the unload answer, QueryInterface, and the slot of every
// operation of the management interface.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "platform/modules.h"
#include "provider/provider_ids.h"
#include "tests/fixtures/vtable_slot.h"
#include "tests/management/management_fixture.h"

namespace {

using namespace mgmt_test;

using get_class_object_fn = HRESULT (*)(const GUID&, const GUID&, void**);
using can_unload_fn = HRESULT (*)();
using command_fn = int (*)();

constexpr GUID IID_unknown_to_all = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

class ModuleEntry : public management_world {
 protected:
    ModuleEntry()
    {
        // This load is held for the whole test, so the function pointers below stay valid even
        // when COM lets go of the module.
        module = wq::platform::load_library(logical(PROVIDER_MODULE_PATH));
        EXPECT_NE(module, nullptr);
        // A missing export leaves a null pointer here, which is why the tests assert on a pointer
        // before they call through it.
        get_class_object = reinterpret_cast<get_class_object_fn>(wq::platform::get_proc_address(module, "DllGetClassObject"));
        can_unload = reinterpret_cast<can_unload_fn>(wq::platform::get_proc_address(module, "DllCanUnloadNow"));
        command = reinterpret_cast<command_fn>(wq::platform::get_proc_address(module, "CommandInterpreter"));
    }
    // The body runs before the base destructor, so this load is given up first and COM is
    // uninitialised afterwards.
    ~ModuleEntry() override { wq::platform::free_library(module); }

    wq::platform::module_handle module = nullptr;
    get_class_object_fn get_class_object = nullptr;
    can_unload_fn can_unload = nullptr;
    command_fn command = nullptr;
};

TEST_F(ModuleEntry, ExportsTheEntryPointsByTheirPlainNames)
{
    ASSERT_NE(get_class_object, nullptr);
    ASSERT_NE(can_unload, nullptr);
    ASSERT_NE(command, nullptr);
    EXPECT_NE(wq::platform::get_proc_address(module, "DllMain"), nullptr);
    EXPECT_EQ(command(), 0);
    // Nothing of the system's own code is visible from outside.
    EXPECT_EQ(wq::platform::get_proc_address(module, "_ZN21YL_local_provider_com11set_contextEPDs"), nullptr);
}

TEST_F(ModuleEntry, ClassesNotServedAnswerClassNotAvailableWithANullOut)
{
    ASSERT_NE(get_class_object, nullptr);
    // The provider's two classes are served (tests/provider); interface ids are no classes.
    for (const GUID* clsid : {&IID_unknown_to_all, &IID_yl_provider, &IID_yl_policy_enforcer,
                              &IID_yl_local_provider_com}) {
        // Starts as a non-null marker that is never dereferenced, so the null check below proves
        // that the failing call itself cleared it.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(get_class_object(*clsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(out, nullptr);
    }
    // Uses a class that is served, so the answer can only come from the null out pointer and not
    // from the class lookup.
    EXPECT_EQ(get_class_object(CLSID_yl_local_provider_com, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ModuleEntry, TheClassObjectIsTheObjectAndTheModuleMayUnloadOnceItIsReleased)
{
    ASSERT_NE(get_class_object, nullptr);
    // The baseline: the fixture's own load of the module does not count as use, only live objects
    // do.
    EXPECT_EQ(can_unload(), S_OK);
    IClassFactory* factory = nullptr;
    // This creates the object, and factory holds its first reference, so the module now refuses to
    // unload.
    ASSERT_EQ(get_class_object(CLSID_yl_local_provider_com, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(can_unload(), S_FALSE);
    YL_local_provider_com_i* object = nullptr;
    // No second object is made. The class object hands out another reference to itself, through
    // its management interface, which brings the count to two.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_yl_local_provider_com, reinterpret_cast<void**>(&object)), S_OK);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
    // COM identity is compared through IUnknown, since pointers to different interfaces of one
    // object may differ. Equal pointers here prove that factory and object are the same object.
    EXPECT_EQ(a, b);
    a->Release();
    b->Release();
    // Aggregation is refused and LockServer is not offered.
    void* out = nullptr;
    IUnknown* outer = reinterpret_cast<IUnknown*>(factory);
    // Any non-null outer is enough to be refused. The refused call takes no reference, as the
    // counts returned below show.
    EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->LockServer(1), E_NOTIMPL);
    // One reference is left, the one from CreateInstance, so the module still has to stay. The
    // release through object then brings the count to zero, deletes the object and frees the
    // module to unload.
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(can_unload(), S_FALSE);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(ModuleEntry, AFailedInterfaceRequestDeletesTheNewObject)
{
    ASSERT_NE(get_class_object, nullptr);
    void* out = reinterpret_cast<void*>(0x1);
    // The class is served, so an object is created before its QueryInterface refuses the id.
    // Nobody receives a pointer to release, so the call has to dispose of the object itself; the
    // unload answer below would stay S_FALSE if it leaked.
    EXPECT_EQ(get_class_object(CLSID_yl_local_provider_com, IID_unknown_to_all, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(can_unload(), S_OK);
}

using ManagementIdentity = management_world;

TEST_F(ManagementIdentity, QueryInterfaceGrantsTheManagementInterfaceAndRaisesTheCount)
{
    // The holder keeps one reference to the end of the test, so the explicit releases below must
    // never take the count under one.
    ref<YL_local_provider_com_i> object(create());
    ASSERT_NE(object.get(), nullptr);
    YL_local_provider_com_i* again = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_yl_local_provider_com, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, object.get());
    // Three is the holder's reference, the one from QueryInterface and this one. The two releases
    // that follow undo the last two and leave the holder's. The exact numbers also show that
    // CoCreateInstance kept no reference of its own.
    EXPECT_EQ(again->AddRef(), 3u);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(again->Release(), 1u);

    IClassFactory* factory = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ASSERT_NE(factory, nullptr);
    // Gives back the reference the query added, so the holder's release is again the last one.
    factory->Release();

    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(object->QueryInterface(IID_unknown_to_all, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(object->QueryInterface(IID_yl_local_provider_com, nullptr), E_POINTER);

    // Queries are traced by the interface's display name once the module
    // has registered it.
    EXPECT_TRUE(traced("YL_local_provider_com::QueryInterface[0](IID_yl_local_provider_com)"));
    // Creation in this test went through CoCreateInstance, so this line shows that COM reached the
    // module by its exported entry point.
    EXPECT_TRUE(traced("DllGetClassObject[0](CLSID_yl_local_provider_com)"));
    EXPECT_TRUE(traced("YL_local_provider_com::YL_local_provider_com"));
}

}  // namespace

namespace {

using mgmt_test::management_world;

using ModuleLoad = management_world;

TEST_F(ModuleLoad, AttachAndDetachAreTracedUnderDllMain)
{
    const std::u16string path = mgmt_test::logical(PROVIDER_MODULE_PATH);
    // The test uses the plain fixture and not ModuleEntry, whose own load would keep the module in
    // the process and hold back the detach.
    wq::platform::module_handle module = wq::platform::load_library(path);
    ASSERT_NE(module, nullptr);
    // Only this test's own load holds the module, so freeing it unloads it.
    ASSERT_TRUE(wq::platform::free_library(module));
    // Checked before the trace is read: without a real unload there would be no detach line to
    // find.
    ASSERT_EQ(wq::platform::get_module_handle(path.c_str()), nullptr);
    EXPECT_TRUE(traced("GvdJpLocalProvider!DllMain[0](DLL_PROCESS_ATTACH)"));
    EXPECT_TRUE(traced("GvdJpLocalProvider!DllMain[0](DLL_PROCESS_DETACH)"));
}

}  // namespace

namespace {

// Tools call the management object through its table, so every operation,
// overloads included, must sit in its slot: the interface's order 1 to 24.
TEST(ManagementInterface, OperationsSitInTheirSlots)
{
    // Counted from 1, as the interface lists its operations.
    auto slot_of = [](auto member) { return wq::test::vtable_slot(member) + 1; };
    using I = YL_local_provider_com_i;
    using by_certificate = HRESULT (I::*)(BSTR, const VARIANT&);
    using by_password = HRESULT (I::*)(BSTR, BSTR);
    using import_by_certificate = HRESULT (I::*)(BSTR, BSTR, const VARIANT&);
    using import_by_password = HRESULT (I::*)(BSTR, BSTR, BSTR);
    using key_by_certificate = HRESULT (I::*)(BSTR, BSTR, DWORD, BOOL);
    using key_by_password = HRESULT (I::*)(BSTR, BSTR, BSTR, DWORD, BOOL);
    // Overloaded operations need a cast to a member pointer type, since the name alone does not
    // say which one is meant. The casts tell neighbours apart: keystore_create with a certificate
    // is 10, with a password 11.
    const size_t slots[] = {
        slot_of(&I::QueryInterface),
        slot_of(&I::AddRef),
        slot_of(&I::Release),
        slot_of(&I::set_context),
        slot_of(&I::keystore_drives),
        slot_of(&I::keystore_folder),
        slot_of(&I::keystore_path),
        slot_of(&I::keystore_type),
        slot_of(&I::keystore_find_key),
        slot_of(static_cast<by_certificate>(&I::keystore_create)),
        slot_of(static_cast<by_password>(&I::keystore_create)),
        slot_of(static_cast<key_by_certificate>(&I::keystore_create_key)),
        slot_of(static_cast<key_by_password>(&I::keystore_create_key)),
        slot_of(&I::keystore_delete_key),
        slot_of(&I::keystore_rename_key),
        slot_of(&I::keystore_export_key),
        slot_of(static_cast<import_by_certificate>(&I::keystore_import)),
        slot_of(static_cast<import_by_password>(&I::keystore_import)),
        slot_of(static_cast<by_certificate>(&I::keystore_recover)),
        slot_of(static_cast<by_password>(&I::keystore_recover)),
        slot_of(static_cast<by_certificate>(&I::keystore_change_token)),
        slot_of(static_cast<by_password>(&I::keystore_change_token)),
        slot_of(&I::keystore_verify_password_history),
        slot_of(&I::keystore_verify_last_password),
    };
    // Compares each position with the slot found. If the two keystore_create overloads changed
    // places, order 10 would find 11 and order 11 would find 10, and both mismatches would be
    // reported.
    for (size_t order = 1; order <= std::size(slots); ++order) EXPECT_EQ(slots[order - 1], order);
}

}  // namespace
