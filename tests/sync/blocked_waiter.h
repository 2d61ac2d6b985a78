// Telling when a thread is asleep in a wait, so that tests can signal an
// object only once its waiters really wait: the thread's current system call
// (/proc/<pid>/task/<tid>/syscall) is the one every wait sleeps in.
#pragma once

#include <sys/syscall.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/types.h"

namespace wq::test {

// Returns once the thread is blocked in a wait (true), or when it has ended
// (false). The wait becomes a waiter of its objects before it sleeps.
inline bool wait_until_blocked(DWORD pid, DWORD tid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
    for (;;) {
        std::ifstream file(path);
        if (!file) return false;
        long number = -1;
        if (file >> number && number == SYS_futex_waitv) return true;
        std::this_thread::yield();
    }
}

}  // namespace wq::test
