// Store files come from removable drives: whatever bytes a .wks file holds,
// opening it either refuses it or gives a store whose listing hands out
// records that each carry a concrete key id, and nothing crashes.
//
// Everything the run touches lies in a sandbox of its own: opening a
// certificate store reaches the user's certificate folders below the
// application-data folder, so the sandbox has a profile drive that holds
// it, and the XDG folders (the defaults of the special folders) point inside
// the sandbox too.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "keystore/key_store.h"
#include "tests/fixtures/sandbox.h"

namespace {

constexpr const char16_t* store_path = u"C:\\Stores\\{01234567-89AB-CDEF-0123-456789ABCDEF}.wks";

struct world {
    wq::test::sandbox box;
    std::string store_host_path;

    world()
    {
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const std::string folder = box.path(std::string("xdg/") + variable);
            std::filesystem::create_directories(folder);
            ::setenv(variable, folder.c_str(), 1);
        }
        const std::string drive = box.add_profile_drive('C');
        std::filesystem::create_directories(drive + "/Stores");
        store_host_path = drive + "/Stores/{01234567-89AB-CDEF-0123-456789ABCDEF}.wks";
    }
};

world& the_world()
{
    static world w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    the_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(the_world().store_host_path, std::ios::binary | std::ios::trunc);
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
