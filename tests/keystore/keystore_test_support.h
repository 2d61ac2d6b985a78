// The world a key store lives in, for the key-store tests: a sandbox with a
// profile drive C: and a removable drive E:, the stand-in crypto library
// installed under InstallDir, the driver communication stand-in registered
// with a recovery key, and a running yl-core that hands out random numbers
// and the recovery policies. Also trace listening and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/resources.h"
#include "foundation/trace.h"
#include "keystore/key_store.h"
#include "keystore/password_key_store.h"
#include "platform/drives.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "standins/drivercom/recovery_keys.h"
#include "tests/core/core_test_support.h"
#include "tests/fixtures/sandbox.h"
#include "xml/xml.h"

namespace keystore_test {

namespace fs = std::filesystem;
using wq::platform::registry::root_key;

// The recovery key the policies name.
constexpr const char16_t* recovery_key_text = u"{00112233-4455-6677-8899-AABBCCDDEEFF}";
constexpr GUID recovery_key_guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

// Every trace line while it lives, as UTF-8.
class traces : public core_test::trace_recorder {
 public:
    bool saw(const std::string& fragment) const { return has(fragment); }
};

// The scripted user of the credential prompt: the library module with the
// resource modules beside it (the dialog's template and strings), the
// scripted backend, and its transcript in the sandbox.
class scripted_user {
 public:
    explicit scripted_user(wq::test::sandbox& box, const std::string& c_drive) : transcript_(box.path("transcript.txt"))
    {
        const std::string folder = c_drive + "/Program Files/Wequin";
        fs::create_directories(folder);
        fs::copy_file(std::string(WQ_TEST_UI_MODULES) + "/library.so", folder + "/GvdJpLocalProvider.so");
        for (const char* name : {"GvdResource.so", "GvdResource_0407.so"})
            fs::copy_file(std::string(WQ_STANDIN_RESOURCES) + "/" + name, folder + "/" + name);
        wq::platform::module_handle module = wq::platform::load_library(u"C:\\Program Files\\Wequin\\GvdJpLocalProvider.so");
        EXPECT_NE(module, nullptr);
        set_library_module(module);
        ::setenv("WQ_UI_BACKEND", "scripted", 1);
        wq::platform::set_ui_transcript(transcript_);
    }
    ~scripted_user()
    {
        wq::platform::set_ui_script("");
        wq::platform::set_ui_transcript("");
        set_library_module(nullptr);
        ::unsetenv("WQ_UI_BACKEND");
    }
    scripted_user(const scripted_user&) = delete;
    scripted_user& operator=(const scripted_user&) = delete;

    // What the user does next, one action a line (platform/ui.h).
    void script(const std::string& text) { wq::platform::set_ui_script(text); }
    // The transcript's lines so far.
    std::vector<std::string> transcript() const
    {
        std::vector<std::string> lines;
        std::ifstream in(transcript_);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    // How many windows ended (one "end" line each).
    int windows_ended() const
    {
        int n = 0;
        for (const std::string& line : transcript())
            if (line.rfind("end ", 0) == 0) ++n;
        return n;
    }

 private:
    std::string transcript_;
};

// Whether any line holds every one of the parts.
inline bool has_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts)
{
    for (const std::string& line : lines) {
        bool all = true;
        for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

inline std::string utf8(const char16_t* text) { return text ? wq::platform::to_utf8(text) : std::string(); }

// Loads a store file, lets change edit it and saves it again.
inline void edit_store_file(const WQ_path& path, const std::function<void(WQ_xml_node* root)>& change)
{
    WQ_xml_doc* doc = create_xml_doc();
    ASSERT_TRUE(doc->load_file(path.get_text()));
    change(doc->get_root());
    ASSERT_TRUE(doc->save_file(path.get_text()));
    doc->release();
}

// The sandbox and its services, for one test: drives, the crypto library,
// the driver communication object with the recovery key, yl-core, and the
// scripted user.
class store_world {
 public:
    explicit store_world(const std::string& policies = default_policies())
    {
        c_drive = box.add_profile_drive('C');
        e_drive = box.add_drive('E', 2);
        const std::string install = c_drive + "/Program Files/Harlune/Velloria";
        fs::create_directories(install);
        fs::copy_file(std::string(WQ_CRYPTOLIB_DIR) + "/gvdcc64.so", install + "/gvdcc64.so");
        box.set_string(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"InstallDir",
                       u"C:\\Program Files\\Harlune\\Velloria");
        register_drivercom();
        bool created = false;
        EXPECT_EQ(yl_drivercom::add_recovery_key(yl_drivercom::recovery_key_file(), recovery_key_guid, created), 0u);
        fs::create_directories(c_drive + "/Stores");
        fs::create_directories(e_drive + "/Stores");
        set_policies(policies);
        core = std::make_unique<core_test::running_core>(box);
        // No test may wait for a person: dialogs and message boxes go to
        // the scripted user, whatever terminal or display the test has.
        user = std::make_unique<scripted_user>(box, c_drive);
    }

    static std::string default_policies()
    {
        return "<policies><local_keys_recovery_key>{00112233-4455-6677-8899-AABBCCDDEEFF}"
               "</local_keys_recovery_key><local_keys_provider_id>{99999999-0000-0000-0000-000000000001}"
               "</local_keys_provider_id></policies>";
    }
    void set_policies(const std::string& text) { wq::test::write_host_file(box.path("core/policies.xml"), text); }

    static void register_drivercom()
    {
        wq::platform::module_handle module = wq::platform::load_library(u"yl_drivercom.dll");
        ASSERT_NE(module, nullptr);
        auto entry = reinterpret_cast<HRESULT (*)()>(wq::platform::get_proc_address(module, "DllRegisterServer"));
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry(), S_OK);
    }

    // The host path of a logical path on C: or E: ("C:\Stores\x" gives
    // <drive>/Stores/x).
    std::string host(const std::u16string& logical) const
    {
        std::string text = wq::platform::to_utf8(logical);
        std::string drive = (text[0] == 'E' || text[0] == 'e') ? e_drive : c_drive;
        std::string rest = text.substr(2);
        for (char& c : rest)
            if (c == '\\') c = '/';
        return drive + rest;
    }

    // The names in a host folder.
    static std::vector<std::string> names_in(const std::string& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    wq::test::sandbox box;
    std::string c_drive, e_drive;
    std::unique_ptr<core_test::running_core> core;
    std::unique_ptr<scripted_user> user;
};

// A complete record with a 32-byte secret of bytes from seed.
inline YL_encryption_key make_key(const GUID& guid, const char16_t* name, uint8_t seed)
{
    YL_encryption_key key;
    key.set_algorithm(u"WQ12", 256);
    key.set_name(name);
    YL_key_id id;
    id.set_guid(guid);
    id.set_provider_id(YL_local_provider_id);
    key.set_key_id(id);
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(seed + i);
    key.set_secret(secret, 32);
    return key;
}

inline GUID guid_n(uint32_t n) { return GUID{n, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}}; }

inline std::vector<uint8_t> secret_of(const YL_encryption_key& key)
{
    const uint8_t* bytes = nullptr;
    DWORD length = 0;
    if (!key.get_secret(&bytes, &length)) return {};
    return std::vector<uint8_t>(bytes, bytes + length);
}

inline std::string hex_of(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 0xf];
    }
    return hex;
}

// Loads a store file, sets the text of the element at path (or removes
// the element for a null text) and saves it again.
inline void set_element(const WQ_path& file, const char16_t* path, const char16_t* text)
{
    WQ_xml_doc* doc = create_xml_doc();
    ASSERT_TRUE(doc->load_file(file.get_text()));
    WQ_xml_node* node = doc->get_root()->find_path(path);
    ASSERT_NE(node, nullptr);
    if (text)
        node->set_text(text);
    else
        node->destroy();
    ASSERT_TRUE(doc->save_file(file.get_text()));
    doc->release();
}

// A parsed document of a host file, released when it goes.
class parsed {
 public:
    explicit parsed(const std::u16string& logical) : doc_(create_xml_doc()) { ok_ = doc_->load_file(logical.c_str()); }
    ~parsed() { doc_->release(); }
    parsed(const parsed&) = delete;
    parsed& operator=(const parsed&) = delete;
    bool ok() const { return ok_; }
    WQ_xml_node* find(const char16_t* path) const { return doc_->get_root() ? doc_->get_root()->find_path(path) : nullptr; }
    std::string text(const char16_t* path) const
    {
        WQ_xml_node* node = find(path);
        return node ? utf8(node->get_text()) : std::string("(missing)");
    }
    // The names of an element's children, joined by ",".
    std::string children(const char16_t* path) const
    {
        WQ_xml_node* node = find(path);
        if (!node) return "(missing)";
        std::string names;
        for (int i = 0; WQ_xml_node* child = node->get_child(i, nullptr); ++i)
            names += (i ? "," : "") + utf8(child->get_name());
        return names;
    }

 private:
    WQ_xml_doc* doc_;
    bool ok_ = false;
};

}  // namespace keystore_test
