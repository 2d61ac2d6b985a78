// The thread's last error value, kept in Windows error numbers as the system
// reads it, and the one translation from host errno values into them.
#pragma once

#include "platform/types.h"

namespace wq::platform {

DWORD get_last_error();
void set_last_error(DWORD code);

// The Windows error number that stands for a host errno value.
DWORD error_from_errno(int err);

// Sets the last error from a host errno value and returns the Windows number.
DWORD set_last_error_from_errno(int err);

// Keeps the thread's last error across a scope (tracing must not disturb it).
class last_error_keeper {
 public:
    last_error_keeper() : saved_(get_last_error()) {}
    ~last_error_keeper() { set_last_error(saved_); }
    last_error_keeper(const last_error_keeper&) = delete;
    last_error_keeper& operator=(const last_error_keeper&) = delete;

 private:
    DWORD saved_;
};

}  // namespace wq::platform

// The Win32 spellings the system's code uses.
inline DWORD GetLastError() { return wq::platform::get_last_error(); }
inline void SetLastError(DWORD code) { wq::platform::set_last_error(code); }
