// A second process for the core channel tests. It prints one line when it
// holds what it was asked to hold, then waits for a line (or the end) on its
// standard input and lets go:
//   core_test_helper hold-core-mutex with|without   the per-user core mutex
//   core_test_helper hold-creation-lock             the creation lock, taken
//                                                   by a user-mode create
// or, as another user, asks the core and prints what it heard:
//   core_test_helper ask-as UID    becomes user UID, then prints one line per
//                                  operation: NAME HRESULT-IN-HEX OUTPUT
#include <unistd.h>

#include <iostream>
#include <string>

#include "core_client/yl_core_com.h"
#include "foundation/wq_string.h"
#include "foundation/wq_sync.h"
#include "keystore/key_records.h"
#include "platform/text.h"

namespace {

void wait_for_release()
{
    std::string line;
    std::getline(std::cin, line);
}

int hold_core_mutex(const std::string& which)
{
    YL_core_com names(YL_core_com::user_mode);
    WQ_string with_elevation, without_elevation;
    if (!names.get_mutex_name_strings(&with_elevation, &without_elevation)) return 1;
    const WQ_string& name = which == "with" ? with_elevation : without_elevation;
    WQ_mutex mutex(name.get_text(), false, true);
    std::cout << "held" << std::endl;
    wait_for_release();
    mutex.unlock();
    return 0;
}

int hold_creation_lock()
{
    YL_core_com core(YL_core_com::user_mode);
    YL_core_disp_i* user = nullptr;
    WQ_mutex* lock = nullptr;
    const HRESULT hr = core.create(&user, nullptr, &lock);
    if (hr != S_OK || !lock) {
        std::cout << "create failed " << std::hex << static_cast<uint32_t>(hr) << std::endl;
        return 1;
    }
    std::cout << "locked" << std::endl;
    wait_for_release();
    lock->unlock();
    delete lock;
    if (user) user->Release();
    return 0;
}

void print(const char* name, HRESULT hr, const std::string& output = "")
{
    std::cout << name << ' ' << std::hex << static_cast<uint32_t>(hr) << std::dec << ' ' << output << std::endl;
}

std::string text_of(char16_t* text)
{
    std::string out = text ? wq::platform::to_utf8(text) : "";
    WQ_free_text(text);
    return out;
}

int ask_as(unsigned uid)
{
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    YL_core_com service(YL_core_com::service);
    BYTE random[32] = {};
    print("random", service.get_random_number(random));
    char16_t* policy = nullptr;
    HRESULT hr = service.get_policy_value(u"p", &policy);
    print("policy", hr, text_of(policy));
    YL_encryption_keys* keys = nullptr;
    hr = service.get_keys(&keys);
    std::string names;
    for (size_t i = 0; keys && i < keys->size(); ++i) {
        const char16_t* name = nullptr;
        (*keys)[i].get_name(&name);
        names += (i ? "," : "") + (name ? wq::platform::to_utf8(name) : std::string("?"));
    }
    delete keys;
    print("keys", hr, names);
    YL_key_id* id = nullptr;
    hr = service.get_default_local_key(&id);
    delete id;
    print("default", hr);
    YL_core_com user(YL_core_com::user_mode);
    policy = nullptr;
    hr = user.get_policy_value(u"p", &policy);
    print("user-mode", hr, text_of(policy));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "hold-core-mutex" && argc == 3) return hold_core_mutex(argv[2]);
    if (command == "hold-creation-lock" && argc == 2) return hold_creation_lock();
    if (command == "ask-as" && argc == 3) return ask_as(static_cast<unsigned>(std::stoul(argv[2])));
    std::cerr << "usage: core_test_helper hold-core-mutex with|without | hold-creation-lock\n";
    return 2;
}
