// A second process for the core channel tests. It prints one line when it
// holds what it was asked to hold, then waits for a line (or the end) on its
// standard input and lets go:
//   core_test_helper hold-core-mutex with|without   the per-user core mutex
//   core_test_helper hold-creation-lock             the creation lock, taken
//                                                   by a user-mode create
#include <iostream>
#include <string>

#include "core_client/yl_core_com.h"
#include "foundation/wq_sync.h"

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

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "hold-core-mutex" && argc == 3) return hold_core_mutex(argv[2]);
    if (command == "hold-creation-lock" && argc == 2) return hold_creation_lock();
    std::cerr << "usage: core_test_helper hold-core-mutex with|without | hold-creation-lock\n";
    return 2;
}
