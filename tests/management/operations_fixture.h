// The management operations' world: the management world's sandbox and
// module, plus everything a key store needs to be made and opened: the
// stand-in crypto library under InstallDir, the driver communication
// stand-in with the recovery key, and yl-core with the recovery policies.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keystore/key_records.h"
#include "tests/core/core_test_support.h"
#include "tests/management/management_fixture.h"

namespace mgmt_test {

constexpr const char* recovery_key_text = "{00112233-4455-6677-8899-AABBCCDDEEFF}";

class operations_world : public management_world {
 protected:
    operations_world();
    ~operations_world() override;

    // A password store on the drive through the module; the test fails unless it is made.
    void create_store(const char16_t* drive, const char16_t* password);
    // A key added with the password; its GUID (read back from the store).
    GUID add_key(const char16_t* drive, const char16_t* password, const char16_t* name, BOOL personal = 0);
    // The drive's store file (logical), "" without one.
    std::u16string store_path(const char16_t* drive);
    // The keys of a store file without secrets, read by the test's own opener.
    YL_encryption_keys public_keys(const std::u16string& path);
    // The .wks files of a drive's key-store folder (names).
    std::vector<std::string> store_files(const char16_t* drive);
    // The requests yl-core has been sent since the last call.
    std::vector<std::string> new_requests();
    // The bytes of a logical file.
    std::string bytes_of(const std::u16string& path);

    std::string e_drive, f_drive;
    std::unique_ptr<core_test::running_core> core;
    ref<YL_local_provider_com_i> object;

 private:
    size_t requests_seen_ = 0;
};

}  // namespace mgmt_test
