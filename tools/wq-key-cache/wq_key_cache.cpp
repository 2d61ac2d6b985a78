// wq-key-cache: starts a key cache (its watcher thread takes in the drives
// and listens to the drive-map messages) and prints the keys it makes
// available: once, or with --watch again whenever they change, until stopped.
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "foundation/wq_guid.h"
#include "keycache/key_cache.h"
#include "platform/com.h"
#include "platform/text.h"

namespace {

constexpr const char* usage = "usage: wq-key-cache [--watch]\n";

volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

// One line per key: its GUID and name.
std::string describe(const YL_encryption_keys& keys)
{
    std::string text;
    for (const YL_encryption_key& key : keys) {
        const char16_t* name = nullptr;
        const GUID* guid = key.guid();
        text += "  " + (guid ? std::string(WQ_guid(*guid).get_narrow_text()) : std::string("(no id)"));
        if (key.get_name(&name) && name) text += "  " + wq::platform::to_utf8(name);
        text += "\n";
    }
    return text.empty() ? "  (none)\n" : text;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool watch = argc == 2 && std::string(argv[1]) == "--watch";
    if (argc > 2 || (argc == 2 && !watch)) {
        std::cerr << usage;
        return 2;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    {
        YL_key_cache cache;
        std::string shown;
        do {
            YL_encryption_keys keys;
            cache.get_available_keys(keys);
            const std::string now = describe(keys);
            if (now != shown) {
                std::cout << "available keys:\n" << now << std::flush;
                shown = now;
            }
            // A person's pace: the cache itself is told of changes at once.
            if (watch) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (watch && !stopping);
    }
    if (com) CoUninitialize();
    return 0;
}
