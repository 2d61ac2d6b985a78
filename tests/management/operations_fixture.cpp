// The management operations' services and store helpers.
#include "tests/management/operations_fixture.h"

#include <algorithm>

#include "foundation/wq_guid.h"
#include "keystore/key_store.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "standins/drivercom/recovery_keys.h"

namespace mgmt_test {

namespace fs = std::filesystem;

operations_world::operations_world()
{
    e_drive = root.add_drive('E', 2);
    f_drive = root.add_drive('F', 2);
    const std::string install = c_drive + "/Program Files/Harlune/Velloria";
    fs::create_directories(install);
    // Throws if the library is absent or already there, which fails the test during set-up.
    fs::copy_file(std::string(WQ_CRYPTOLIB_DIR) + "/gvdcc64.so", install + "/gvdcc64.so");
    root.set_string(registry::root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"InstallDir",
                    u"C:\\Program Files\\Harlune\\Velloria");
    wq::platform::module_handle drivercom = wq::platform::load_library(u"yl_drivercom.dll");
    EXPECT_NE(drivercom, nullptr);
    auto entry = reinterpret_cast<HRESULT (*)()>(wq::platform::get_proc_address(drivercom, "DllRegisterServer"));
    EXPECT_NE(entry, nullptr);
    // A failed EXPECT does not stop the constructor, so the null entry must not be called.
    if (entry) {
        EXPECT_EQ(entry(), S_OK);
    }
    GUID recovery{};
    const std::u16string text = wq::platform::from_utf8(recovery_key_text);
    // The recovery key file and the policies below are both fed from this one text, so the key the
    // policies name is the key that was added.
    EXPECT_TRUE(WQ_parse_guid(text.c_str(), text.size(), recovery));
    bool created = false;
    EXPECT_EQ(yl_drivercom::add_recovery_key(yl_drivercom::recovery_key_file(), recovery, created), 0u);
    core_test::write_document(root.path("core/policies.xml"),
                              std::string("<policies><local_keys_recovery_key>") + recovery_key_text +
                                  "</local_keys_recovery_key><password_reuse_threshold>3</password_reuse_threshold>"
                                  "</policies>");
    // Started only after the policies are written, and before the object is created, so operations
    // find a running core with these policies.
    core = std::make_unique<core_test::running_core>(root);
    object.reset(create());
}

operations_world::~operations_world() = default;

void operations_world::create_store(const char16_t* drive, const char16_t* password)
{
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_EQ(object->keystore_create(bstr(drive), bstr(password)), S_OK);
}

GUID operations_world::add_key(const char16_t* drive, const char16_t* password, const char16_t* name, BOOL personal)
{
    const std::u16string path = store_path(drive);
    // The new key is found by comparing the store's public keys before and after. With a and b
    // before and a, b and c after, c matches no earlier key and its id is returned. The store must
    // already exist.
    const YL_encryption_keys before = public_keys(path);
    EXPECT_EQ(object->keystore_create_key(bstr(drive), bstr(password), bstr(name), 0xfffffffe, personal), S_OK);
    const YL_encryption_keys after = public_keys(path);
    for (const YL_encryption_key& key : after) {
        bool old = false;
        for (const YL_encryption_key& k : before) old = old || !k.differs(key);
        if (!old && key.guid()) return *key.guid();
    }
    ADD_FAILURE() << "no new key";
    // Reached only with the test already marked as failed; the zero id just lets the caller go on.
    return GUID{};
}

std::u16string operations_world::store_path(const char16_t* drive)
{
    bstr_holder out;
    if (object->keystore_path(bstr(drive), out.receive()) != S_OK) return u"";
    return text_of(out.get());
}

YL_encryption_keys operations_world::public_keys(const std::u16string& path)
{
    YL_encryption_keys keys;
    YL_key_store opener(nullptr);
    // The store is opened without a password, since only public keys are read. A store that cannot
    // be opened gives an empty list.
    std::unique_ptr<YL_key_store> store(opener.open_store(WQ_path(std::u16string_view(path))));
    if (store) store->get_public_keys(keys);
    return keys;
}

std::vector<std::string> operations_world::store_files(const char16_t* drive)
{
    bstr_holder folder;
    std::vector<std::string> names;
    if (object->keystore_folder(bstr(drive), folder.receive()) != S_OK) return names;
    std::string host_folder;
    if (!wq::platform::logical_to_host(text_of(folder.get()), host_folder)) return names;
    std::error_code ignored;
    // With the error code, a folder that cannot be opened yields no entries instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(host_folder, ignored)) {
        const std::string name = entry.path().filename().string();
        // The size test keeps the subtraction from wrapping and leaves out a bare ".wks". The
        // comparison is case-sensitive, so "{2}.WKS" is not listed.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".wks") names.push_back(name);
    }
    // Directory order is unspecified; sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> operations_world::new_requests()
{
    std::vector<std::string> all = core_test::logged_requests(*core);
    std::vector<std::string> fresh;
    // Returns what was logged since the previous call: with 5 seen and 7 logged, entries 5 and 6.
    // Calling it also discards set-up requests.
    for (size_t i = requests_seen_; i < all.size(); ++i) fresh.push_back(all[i]);
    requests_seen_ = all.size();
    return fresh;
}

std::string operations_world::bytes_of(const std::u16string& path)
{
    try {
        // A file that cannot be read gives "(none)", so a test can compare contents before and
        // after without handling exceptions.
        return wq::test::read_host_file(host(path));
    } catch (...) {
        return "(none)";
    }
}

}  // namespace mgmt_test
