// The calls of the system into the driver communication object: the unit
// of work bracket (activity_begin / activity_end), the object's creation and
// its drive check. Buffer encryption goes through YL_encryption_impl
// (vault/encryption_impl.h). The caller's thread has initialised COM.
#pragma once

#include "platform/types.h"
#include "vault/driver_com_interface.h"

// Create an object, call its begin_activity (slot 31) or end_activity
// (slot 33) and release it; an object that cannot be created is ignored.
// Callers bracket a unit of work with them, begin first and end last, on
// the same thread.
void activity_begin();
void activity_end();

// CoCreateInstance of the driver communication object as an in-process
// server: S_OK with *out set, or the creation's failure with *out null.
HRESULT JP_create_driver_com(JP_driver_com_i** out);

// The drive check (slot 24) with the zero-based index of a drive letter
// (upper-cased letter minus 'A'): true only when the object answers 0.
// Without an object no drive passes.
bool JP_drive_may_hold_key_stores(JP_driver_com_i* driver, DWORD drive_index);
