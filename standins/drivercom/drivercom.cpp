// The driver communication object's stand-in: an in-process COM module
// serving CLSID_JP_driver_com. Slot 22 encrypts under the recovery keys of
// recovery_keys.h, slot 24 answers from the AllowedDrives setting, slots 31
// and 33 are counted; drivercom_setup.h documents the settings and counters.
// Nothing throws across the interface: every failure answers a code.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "keystore/key_records.h"
#include "platform/class_factory.h"
#include "platform/com.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "standins/drivercom/drivercom_setup.h"
#include "standins/drivercom/recovery_keys.h"
#include "vault/driver_com_interface.h"

namespace {

using namespace yl_drivercom;
namespace registry = wq::platform::registry;

constexpr DWORD drive_count = 26;

std::atomic<long> living_objects{0};

// The counters, mapped once for each folder of named objects the process
// meets (a process that moves to another sandbox counts in that one's
// section); null when the section cannot be had. Earlier mappings stay, as
// counters handed out may still be in use.
drivercom_counters* counters()
{
    static std::mutex lock;
    static std::string mapped_for;            // guarded by lock
    static drivercom_counters* mapped = nullptr;  // guarded by lock
    std::string folder = wq::platform::objects_folder();
    std::lock_guard<std::mutex> hold(lock);
    if (!mapped || folder != mapped_for) {
        mapped = map_counters();
        mapped_for = mapped ? folder : std::string();
    }
    return mapped;
}

void count_in(uint32_t drivercom_counters::*counter)
{
    if (drivercom_counters* c = counters()) count(c->*counter);
}

// What an operation answers when something inside it throws: nothing may
// cross the interface, so std::bad_alloc is E_OUTOFMEMORY and anything else
// E_UNEXPECTED.
template <typename Body>
HRESULT guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Wipes the key copy on every way out.
struct key_copy {
    uint8_t bytes[recovery_key_bytes] = {};
    ~key_copy()
    {
        std::memset(bytes, 0, sizeof bytes);
        __asm__ __volatile__("" : : "r"(bytes) : "memory");
    }
};

class driver_com final : public JP_driver_com_i {
 public:
    driver_com() { ++living_objects; }
    ~driver_com() { --living_objects; }

    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(iid == IID_IUnknown || iid == IID_JP_driver_com)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<JP_driver_com_i*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override
    {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT transform_buffer(BYTE* buffer, DWORD length, YL_key_id* id, DWORD direction) override
    {
        HRESULT hr = guarded([&] { return transform(buffer, length, id, direction); });
        guarded([&] {
            count_in(hr != S_OK                              ? &drivercom_counters::refusals
                     : direction == JP_direction_encrypt ? &drivercom_counters::encryptions
                                                         : &drivercom_counters::decryptions);
            return S_OK;
        });
        return hr;
    }

    HRESULT check_drive(DWORD drive_index) override
    {
        return guarded([&]() -> HRESULT {
            count_in(&drivercom_counters::drive_checks);
            if (drive_index >= drive_count) return HRESULT_FROM_WIN32(ERROR_INVALID_DRIVE);
            DWORD allowed = 0;
            DWORD error = registry::read_dword(registry::root_key::local_machine, settings_key,
                                               allowed_drives_value, allowed);
            if (error == ERROR_FILE_NOT_FOUND) return S_OK;
            if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
            return (allowed >> drive_index) & 1 ? S_OK : S_FALSE;
        });
    }

    HRESULT begin_activity() override
    {
        return guarded([] {
            count_in(&drivercom_counters::begins);
            return S_OK;
        });
    }

    HRESULT end_activity() override
    {
        return guarded([] {
            count_in(&drivercom_counters::ends);
            return S_OK;
        });
    }

 private:
    static HRESULT transform(BYTE* buffer, DWORD length, YL_key_id* id, DWORD direction)
    {
        if (!id || (direction != JP_direction_encrypt && direction != JP_direction_decrypt)) return E_INVALIDARG;
        if (!buffer && length) return E_POINTER;
        if (length > max_buffer_bytes) return E_INVALIDARG;
        GUID guid{};
        if (!id->get_guid(&guid)) return E_INVALIDARG;

        std::string file = recovery_key_file();
        key_copy key;
        DWORD error = find_recovery_key(file, guid, key.bytes);
        if (error == ERROR_NOT_FOUND && direction == JP_direction_encrypt && creates_keys()) {
            bool created = false;
            error = add_recovery_key(file, guid, created);
            if (error == ERROR_SUCCESS) error = find_recovery_key(file, guid, key.bytes);
        }
        if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
        return yl_drivercom::transform(key.bytes, guid, buffer, length, direction == JP_direction_encrypt) ? S_OK
                                                                                                          : E_FAIL;
    }

    static bool creates_keys()
    {
        DWORD value = 0;
        return registry::read_dword(registry::root_key::local_machine, settings_key, create_recovery_keys_value,
                                    value) == ERROR_SUCCESS &&
               value != 0;
    }

    std::atomic<ULONG> references_{1};
};

std::u16string class_key()
{
    return u"Software\\Classes\\CLSID\\" + wq::platform::from_utf8(format_guid(CLSID_JP_driver_com));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid,
                                                                           void** out)
{
    return wq::platform::get_class_object(
        clsid, {CLSID_JP_driver_com}, iid, out, [] { return new (std::nothrow) driver_com; }, &living_objects);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return living_objects.load() == 0 ? S_OK : S_FALSE;
}

// Registers this module, by its own path, as the in-process server of the class.
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer()
{
    try {
        std::u16string path =
            wq::platform::module_file_name(wq::platform::module_of_address(reinterpret_cast<void*>(&DllRegisterServer)));
        if (path.empty()) return E_UNEXPECTED;
        DWORD error = registry::write_string(registry::root_key::local_machine, class_key() + u"\\InprocServer32",
                                             u"", path);
        return HRESULT_FROM_WIN32(error);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer()
{
    try {
        DWORD error = registry::delete_key(registry::root_key::local_machine, class_key());
        return error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(error);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
