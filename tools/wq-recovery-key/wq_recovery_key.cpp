// wq-recovery-key: makes, lists and removes the recovery keys that the
// driver communication object's stand-in encrypts with, and registers the
// stand-in's module in the settings store of the platform root in force.
#include <iostream>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "standins/drivercom/drivercom_setup.h"
#include "standins/drivercom/recovery_keys.h"

namespace {

constexpr const char* usage =
    "usage: wq-recovery-key add {GUID}        make a key for the id (kept when it has one)\n"
    "       wq-recovery-key remove {GUID}\n"
    "       wq-recovery-key list\n"
    "       wq-recovery-key file              the key file in force\n"
    "       wq-recovery-key register [MODULE] register the stand-in module (default yl_drivercom.dll)\n"
    "       wq-recovery-key unregister [MODULE]\n";

int fail(const std::string& what, DWORD error)
{
    std::cerr << "wq-recovery-key: " << what << ": error " << error << "\n";
    return 1;
}

int registration(const std::string& module, const char* entry)
{
    std::u16string name = module.empty() ? std::u16string(yl_drivercom::module_name) : wq::platform::from_utf8(module);
    wq::platform::module_handle handle = wq::platform::load_library(name);
    // The loader's own text carries the reason here, and the 1 is only a filler for the error
    // number.
    if (!handle) return fail("cannot load " + wq::platform::to_utf8(name) + ": " + wq::platform::last_module_error(), 1);
    using entry_fn = HRESULT (*)();
    auto call = reinterpret_cast<entry_fn>(wq::platform::get_proc_address(handle, entry));
    if (!call) return fail(std::string("the module has no ") + entry, ERROR_PROC_NOT_FOUND);
    HRESULT hr = call();
    // The module is released only after the call has returned, since the code being run lives in
    // it; hr already holds the result.
    wq::platform::free_library(handle);
    // FAILED is true only for negative values, so S_FALSE counts as success. The code is printed
    // as an unsigned decimal: 0x80004005 appears as 2147500037.
    if (FAILED(hr)) return fail(entry, static_cast<DWORD>(hr));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << usage;
        return 2;
    }
    // This refers into args, so args must not be changed while command is in use.
    const std::string& command = args[0];
    std::string file = yl_drivercom::recovery_key_file();
    // A known command with the wrong number of arguments matches none of the branches and ends at
    // the usage text with status 2.
    if ((command == "add" || command == "remove") && args.size() == 2) {
        GUID id{};
        // The id is parsed before the key file is touched, so a malformed one changes nothing and
        // counts as wrong usage, not as a failure.
        if (!yl_drivercom::parse_guid(args[1], id)) {
            std::cerr << "wq-recovery-key: not a GUID in braces: " << args[1] << "\n";
            return 2;
        }
        if (command == "add") {
            // created only chooses between "added" and "exists". Both end with status 0, so a
            // script can add the same id again.
            bool created = false;
            DWORD error = yl_drivercom::add_recovery_key(file, id, created);
            if (error != ERROR_SUCCESS) return fail(file, error);
            std::cout << yl_drivercom::format_guid(id) << (created ? " added\n" : " exists\n");
            return 0;
        }
        DWORD error = yl_drivercom::remove_recovery_key(file, id);
        if (error != ERROR_SUCCESS) return fail(file, error);
        return 0;
    }
    if (command == "list" && args.size() == 1) {
        std::vector<GUID> ids;
        DWORD error = yl_drivercom::list_recovery_keys(file, ids);
        if (error != ERROR_SUCCESS) return fail(file, error);
        // Ids are printed one to a line in the form format_guid gives; an empty list prints
        // nothing and still succeeds.
        for (const GUID& id : ids) std::cout << yl_drivercom::format_guid(id) << "\n";
        return 0;
    }
    if (command == "file" && args.size() == 1) {
        std::cout << file << "\n";
        return 0;
    }
    if ((command == "register" || command == "unregister") && args.size() <= 2)
        return registration(args.size() == 2 ? args[1] : std::string(),
                            command == "register" ? "DllRegisterServer" : "DllUnregisterServer");
    std::cerr << usage;
    return 2;
}
