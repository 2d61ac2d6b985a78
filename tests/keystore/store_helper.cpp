// A second process for the key-store tests: unlocks a password store made
// by the test process and prints what it found.
//   store_helper unlock <logical store path> <password>
// Prints "keys <n> <hex of the first secret>" when the store unlocks, else
// "refused".
#include <cstdio>
#include <memory>
#include <string>

#include "keystore/key_store.h"
#include "keystore/password_key_store.h"
#include "platform/text.h"

int main(int argc, char** argv)
{
    if (argc != 4 || std::string(argv[1]) != "unlock") return 2;
    const std::u16string path = wq::platform::from_utf8(argv[2]);
    const std::u16string password = wq::platform::from_utf8(argv[3]);
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(WQ_path(path), password.c_str()));
    YL_encryption_keys keys;
    if (!store || !store->get_keys(keys) || keys.empty()) {
        std::puts("refused");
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
    return 0;
}
