// The unit of work bracket and the drive check through the driver
// communication object.
#include "vault/driver_com.h"

#include "platform/com.h"

HRESULT JP_create_driver_com(JP_driver_com_i** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_JP_driver_com, nullptr, CLSCTX_INPROC_SERVER, IID_JP_driver_com,
                                  reinterpret_cast<void**>(out));
    if (FAILED(hr)) *out = nullptr;
    return hr;
}

namespace {

// The operation arrives as a pointer to member of the interface, so the call still dispatches
// virtually to the created object. Its result is dropped, and since each call makes its own
// object, begin and end run on two different ones.
void call_once_on_new_object(HRESULT (JP_driver_com_i::*operation)())
{
    JP_driver_com_i* driver = nullptr;
    if (FAILED(JP_create_driver_com(&driver)) || !driver) return;
    (driver->*operation)();
    driver->Release();
}

}  // namespace

void activity_begin() { call_once_on_new_object(&JP_driver_com_i::begin_activity); }

void activity_end() { call_once_on_new_object(&JP_driver_com_i::end_activity); }

bool JP_drive_may_hold_key_stores(JP_driver_com_i* driver, DWORD drive_index)
{
    // Only an exact 0 passes: S_FALSE, although a success code, excludes the drive as well.
    return driver && driver->check_drive(drive_index) == 0;
}
