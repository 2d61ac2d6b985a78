// Store files come from removable drives: whatever bytes a .wks file holds,
// opening it either refuses it or gives a store whose listing hands out
// records that each carry a concrete key id, and nothing crashes.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "keystore/key_store.h"
#include "platform/sandbox.h"

namespace {

std::string sandbox_folder;
std::string store_host_path;
constexpr const char16_t* store_path = u"C:\\Stores\\{01234567-89AB-CDEF-0123-456789ABCDEF}.wks";

void remove_sandbox()
{
    std::error_code ignored;
    std::filesystem::remove_all(sandbox_folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/wq-keystore-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    sandbox_folder = folder;
    std::atexit(remove_sandbox);
    namespace fs = std::filesystem;
    for (const char* sub : {"registry/users", "dosdevices", "tmp", "run", "objects", "drives/C/Stores"})
        fs::create_directories(sandbox_folder + "/" + sub);
    fs::create_directory_symlink(sandbox_folder + "/drives/C", sandbox_folder + "/dosdevices/c:");
    ::setenv(wq::platform::sandbox_variable, sandbox_folder.c_str(), 1);
    store_host_path = sandbox_folder + "/drives/C/Stores/{01234567-89AB-CDEF-0123-456789ABCDEF}.wks";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(store_host_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_key_store> store(opener.open_store(WQ_path(store_path)));
    if (!store) return 0;
    YL_encryption_keys keys;
    store->get_public_keys(keys);
    for (const YL_encryption_key& key : keys) {
        const YL_key_id* id = nullptr;
        if (!key.get_key_id(&id) || !id->get_guid() || key.get_secret(nullptr)) std::abort();
    }
    return 0;
}
