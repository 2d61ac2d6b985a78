// The management tests' sandbox, registration and BSTR helpers.
#include "tests/management/management_fixture.h"

#include "platform/drives.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/core/core_test_support.h"

namespace mgmt_test {

void register_module(wq::test::sandbox& root, const std::string& module_host_path)
{
    root.set_string(registry::root_key::local_machine,
                    core_test::clsid_key(CLSID_yl_local_provider_com, u"InprocServer32"), u"",
                    core_test::logical(module_host_path));
}

std::vector<std::u16string> drive_list(BSTR list)
{
    // The entries are views into the caller's BSTR, so each is copied into a string of its own;
    // callers free the BSTR as soon as this returns.
    std::vector<std::u16string> out;
    for (const std::u16string_view root : drive_list_entries(list)) out.emplace_back(root);
    return out;
}

// Takes the length from the BSTR and not from the first NUL, so a drive list keeps its embedded
// NULs.
std::u16string text_of(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

management_world::management_world()
{
    c_drive = root.add_profile_drive('C');
    // Tracing is on for every test, so the module's cached switch never
    // differs between them; each sandbox has its own trace file.
    root.set_dword(registry::root_key::users, wq::platform::current_user_sid() + u"\\Software\\Harlune\\Brantal\\Logging",
                   u"EnableUserModeTrace", 1);
    register_module(root, PROVIDER_MODULE_PATH);
    initialised_ = SUCCEEDED(CoInitialize(nullptr));
}

management_world::~management_world()
{
    // Runs after the members of a derived fixture are destroyed, so references they hold are
    // released while COM is still up.
    if (initialised_) CoUninitialize();
}

YL_local_provider_com_i* management_world::create()
{
    YL_local_provider_com_i* object = nullptr;
    // The caller owns the one reference returned, and gets null after a recorded failure if
    // creation fails.
    const HRESULT hr = CoCreateInstance(CLSID_yl_local_provider_com, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_yl_local_provider_com, reinterpret_cast<void**>(&object));
    EXPECT_EQ(hr, S_OK);
    return object;
}

std::string management_world::host(const std::u16string& logical_path) const
{
    std::string out;
    EXPECT_TRUE(wq::platform::logical_to_host(logical_path, out)) << wq::platform::to_utf8(logical_path);
    return out;
}

std::u16string management_world::profile_folder() const
{
    std::u16string app_data;
    EXPECT_TRUE(wq::platform::get_special_folder_path(wq::platform::CSIDL_APPDATA, false, app_data));
    return app_data + u"\\Harlune\\Velloria\\Key Stores";
}

std::string management_world::trace_text() const
{
    std::string bytes;
    try {
        // A read that throws, as for a trace file not yet written, counts as an empty trace, so
        // traced() answers false.
        bytes = wq::test::read_host_file(root.path("tmp/" + std::to_string(wq::platform::current_uid()) + "/TraceFile.wq"));
    } catch (...) {
        return "";
    }
    std::u16string text;
    // Skips the first two bytes and joins each following pair low byte first: 0x41 0x00 gives
    // 0x0041, "A". An odd last byte is dropped. The unsigned casts keep a byte such as 0xE9 from
    // sign-extending into the high half.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    return wq::platform::to_utf8(text);
}

}  // namespace mgmt_test
