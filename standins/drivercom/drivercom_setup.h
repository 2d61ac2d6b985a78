// The driver communication object's stand-in as its users set it up: the
// settings it reads, the counters it keeps, and where its recovery keys live.
// Shared by the module, wq-recovery-key and the tests.
//
// Settings, all under HKEY_LOCAL_MACHINE\SOFTWARE\Harlune\Velloria\Standins\DriverCom:
//   AllowedDrives       REG_DWORD  bit i allows drive 'A' + i for the drive check
//                                  (slot 24); without the value every drive passes
//   RecoveryKeyFile     REG_SZ     host path of the recovery key file (absolute);
//                                  without it: <root>/drivercom/recovery-keys in a
//                                  sandbox, else $XDG_DATA_HOME/wq/drivercom/recovery-keys
//   CreateRecoveryKeys  REG_DWORD  non-zero: encrypting under an id without a key
//                                  makes one first (decrypting never does)
//
// Registration: the module's DllRegisterServer writes its own path as the
// InprocServer32 of CLSID_JP_driver_com; "wq-recovery-key register" calls it.
//
// Counters: the section "Local\yl-drivercom-counters" (per user, so per
// sandbox) holds drivercom_counters; every call of slots 22, 24, 31 and 33
// counts there, across processes.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync.h"

namespace yl_drivercom {

inline constexpr const char16_t* settings_key = u"SOFTWARE\\Harlune\\Velloria\\Standins\\DriverCom";
inline constexpr const char16_t* allowed_drives_value = u"AllowedDrives";
inline constexpr const char16_t* recovery_key_file_value = u"RecoveryKeyFile";
inline constexpr const char16_t* create_recovery_keys_value = u"CreateRecoveryKeys";

// The module as it is registered when no other path is given.
inline constexpr const char16_t* module_name = u"yl_drivercom.dll";

inline constexpr const char16_t* counters_section = u"Local\\yl-drivercom-counters";

struct drivercom_counters {
    uint32_t begins;          // slot 31
    uint32_t ends;            // slot 33
    uint32_t drive_checks;    // slot 24
    uint32_t encryptions;     // slot 22, direction 1, succeeded
    uint32_t decryptions;     // slot 22, direction 0, succeeded
    uint32_t refusals;        // slot 22 failed
};

// Maps the counters section (created zeroed when missing); null on failure.
// The section lives only while some process holds a handle to it, so the
// handle and the view are kept for the life of the process.
inline drivercom_counters* map_counters()
{
    HANDLE section = wq::platform::create_file_mapping(counters_section, sizeof(drivercom_counters));
    if (!section) return nullptr;
    DWORD size = 0;
    void* view = wq::platform::map_view_of_file(section, &size);
    if (!view || size < sizeof(drivercom_counters)) {
        if (view) wq::platform::unmap_view_of_file(view);
        wq::platform::close_handle(section);
        return nullptr;
    }
    return static_cast<drivercom_counters*>(view);
}

inline uint32_t read_counter(uint32_t& counter) { return std::atomic_ref<uint32_t>(counter).load(); }
inline void count(uint32_t& counter) { std::atomic_ref<uint32_t>(counter).fetch_add(1); }

}  // namespace yl_drivercom
