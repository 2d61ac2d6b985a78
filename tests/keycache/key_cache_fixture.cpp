// The key cache tests' sandbox, stores, messages and core.
#include "tests/keycache/key_cache_fixture.h"

#include <cstdio>
#include <filesystem>

#include "platform/child_process.h"
#include "platform/com.h"
#include "platform/modules.h"
#include "platform/sandbox.h"
#include "standins/drivercom/drivercom_setup.h"

namespace keycache_test {

namespace fs = std::filesystem;
namespace registry = wq::platform::registry;

GUID key_guid(char drive, int number)
{
    GUID g{0x4BC00000u, 0x0000, 0x4000, {0x80, 0x00, 0, 0, 0, 0, 0, 0}};
    g.Data4[6] = static_cast<uint8_t>(drive);
    g.Data4[7] = static_cast<uint8_t>(number);
    return g;
}

std::string guid_text(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string store_document(const std::vector<GUID>& keys)
{
    // Protection values are well-formed but never used: only public key
    // records are read from a store here.
    const std::string bytes32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyStore><Protection><KeySalt>" + bytes32 +
                       "</KeySalt><Password><Verification>" + bytes32 + "</Verification><SessionKey>" + bytes32 +
                       "</SessionKey><LastChanged>2026-01-01 00:00:00</LastChanged></Password></Protection><Keys>";
    int n = 0;
    for (const GUID& key : keys) {
        const std::string id = guid_text(key);
        text += "<Key><KeyInfo keyid=\"" + id + "\" algorithm=\"WQ12\" strength=\"256\"><Name>key " +
                std::to_string(++n) + "</Name></KeyInfo><KeyData keyid=\"" + id +
                "\" public=\"false\" dataformat=\"base64\"><Secret>" + bytes32 + "</Secret></KeyData></Key>";
    }
    return text + "</Keys></KeyStore>\n";
}

std::vector<std::string> guids_of(const YL_encryption_keys& keys)
{
    std::vector<std::string> out;
    for (const YL_encryption_key& key : keys) out.push_back(key.guid() ? guid_text(*key.guid()) : "(none)");
    return out;
}

std::vector<std::string> guid_texts(const std::vector<GUID>& keys)
{
    std::vector<std::string> out;
    for (const GUID& key : keys) out.push_back(guid_text(key));
    return out;
}

key_cache_world::key_cache_world()
{
    c_drive = box.add_profile_drive('C');
    com_ = SUCCEEDED(CoInitialize(nullptr));
    wq::platform::module_handle module = wq::platform::load_library(yl_drivercom::module_name);
    EXPECT_NE(module, nullptr) << wq::platform::last_module_error();
    if (module) {
        auto entry = reinterpret_cast<HRESULT (*)()>(wq::platform::get_proc_address(module, "DllRegisterServer"));
        EXPECT_TRUE(entry && entry() == S_OK);
    }
    core = std::make_unique<core_test::running_core>(box);
}

key_cache_world::~key_cache_world()
{
    core.reset();
    if (com_) CoUninitialize();
}

std::string key_cache_world::store_folder(const std::string& drive_host)
{
    return drive_host + "/Harlune/Velloria/Key Stores";
}

std::string key_cache_world::profile_store_folder() const
{
    return store_folder(c_drive + "/Users/user/AppData/Roaming");
}

std::string key_cache_world::put_store(const std::string& folder, const std::vector<GUID>& keys,
                                       const std::string& name)
{
    const std::string path = folder + "/" + name;
    wq::test::write_host_file(path, store_document(keys));
    return path;
}

int key_cache_world::post(const std::vector<std::string>& arguments, std::string* output)
{
    auto tool = wq::platform::child_process::start(WQ_VOLUME_EVENT_PROGRAM, arguments);
    if (!tool) return -1;
    std::string all, line;
    while (tool->read_line(line)) all += line + "\n";
    if (output) *output = all;
    return tool->wait();
}

size_t key_cache_world::count_requests(const std::string& function) const
{
    size_t n = 0;
    for (const std::string& line : requests())
        if (line.find("\"" + function + "\"") != std::string::npos) ++n;
    return n;
}

void key_cache_world::allow_drives(DWORD mask)
{
    box.set_dword(registry::root_key::local_machine, yl_drivercom::settings_key, yl_drivercom::allowed_drives_value,
                  mask);
}

bool key_cache_world::named_objects_remain() const
{
    for (const auto& file : fs::directory_iterator(wq::platform::objects_folder())) {
        const std::string name = file.path().filename().string();
        for (const char* id : {"36a6df66", "9a4293a9", "15c6f714"})
            if (name.find(id) != std::string::npos) return true;
    }
    return false;
}

}  // namespace keycache_test
