// A second process for the key-store tests: unlocks a password store made
// by the test process and prints what it found.
//   store_helper unlock <logical store path> <password>
//   store_helper prompt <logical store path>   asks the user for the password
//                                               (the library module is
//                                               C:\Program Files\Wequin\GvdJpLocalProvider.so)
// Prints "keys <n> <hex of the first secret>" when the store unlocks, else
// "refused".
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/resources.h"
#include "keystore/key_store.h"
#include "keystore/password_key_store.h"
#include "platform/text.h"

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "unlock" && argc == 4) || (mode == "prompt" && argc == 3))) return 2;
    const std::u16string path = wq::platform::from_utf8(argv[2]);
    const std::u16string password = mode == "unlock" ? wq::platform::from_utf8(argv[3]) : u"";
    if (mode == "prompt") {
        wq::platform::module_handle module =
            wq::platform::load_library(u"C:\\Program Files\\Wequin\\GvdJpLocalProvider.so");
        if (!module) return 4;
        set_library_module(module);
    }
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_password_key_store> store(
        opener.open_password_store(WQ_path(path), mode == "unlock" ? password.c_str() : nullptr));
    YL_encryption_keys keys;
    if (!store || !store->get_keys(keys) || keys.empty()) {
        std::puts("refused");
        std::fflush(stdout);
        return 0;
    }
    const uint8_t* secret = nullptr;
    DWORD length = 0;
    keys[0].get_secret(&secret, &length);
    std::string hex;
    for (DWORD i = 0; i < length; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[secret[i] >> 4];
        hex += digits[secret[i] & 0xf];
    }
    std::printf("keys %zu %s\n", keys.size(), hex.c_str());
    std::fflush(stdout);
    return 0;
}
