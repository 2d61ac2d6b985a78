// An in-process server for the COM tests: a module exporting DllGetClassObject
// for one class, whose objects are the echo object (echo_object.h) and are
// their own class factory's products.
#include "platform/class_factory.h"
#include "tests/com/echo_object.h"

namespace {

// {6B1E0F4A-3C2D-4E5F-8A9B-0C1D2E3F4A5B}, the class the tests register.
constexpr GUID CLSID_test_echo = {0x6B1E0F4A, 0x3C2D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid,
                                                                           void** out)
{
    return wq::platform::get_class_object(clsid, {CLSID_test_echo}, iid, out, [] {
        return static_cast<wq::test::user_side*>(new wq::test::echo_object);
    });
}

// Echo objects of this module still alive, for the tests to see releases.
extern "C" __attribute__((visibility("default"))) int test_module_living_objects()
{
    return wq::test::echo_object::living().load();
}
