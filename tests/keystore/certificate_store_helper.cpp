// A second process for the certificate key-store tests: opens a store made
// by the test process, unlocks it with the user's certificate and prints
// what it found.
//   certificate_store_helper unlock <logical store path>
// Prints "type <n> keys <n>" and then "<GUID> <hex of the secret>" per key
// when the store unlocks, else "refused".
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/wq_guid.h"
#include "keystore/key_store.h"
#include "platform/text.h"

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "unlock") return 2;
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_key_store> store(opener.open_store(WQ_path(wq::platform::from_utf8(argv[2]))));
    YL_encryption_keys keys;
    if (!store || !store->get_keys(keys)) {
        std::puts("refused");
        return 0;
    }
    std::printf("type %u keys %zu\n", static_cast<unsigned>(store->get_type()), keys.size());
    for (const YL_encryption_key& key : keys) {
        const uint8_t* secret = nullptr;
        DWORD length = 0;
        key.get_secret(&secret, &length);
        std::string hex;
        for (DWORD i = 0; i < length; ++i) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[secret[i] >> 4];
            hex += digits[secret[i] & 0xf];
        }
        const YL_key_id* id = nullptr;
        GUID guid{};
        if (key.get_key_id(&id) && id) id->get_guid(&guid);
        std::printf("%s %s\n", WQ_guid(guid).get_narrow_text(), hex.c_str());
    }
    return 0;
}
