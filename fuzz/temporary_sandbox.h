// A fuzz target's own platform root below /tmp: made when the target starts
// and removed when the run ends, so that runs leave nothing behind.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sandbox.h"

namespace wq::fuzz {

namespace detail {

inline std::string& temporary_sandbox_folder()
{
    static std::string folder;
    return folder;
}

inline void remove_temporary_sandbox()
{
    std::error_code ignored;
    std::filesystem::remove_all(temporary_sandbox_folder(), ignored);
}

}  // namespace detail

// Makes /tmp/<prefix>XXXXXX a sandbox root and returns its path; aborts the
// target when it cannot. Called once per process.
inline std::string make_temporary_sandbox(const char* prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    detail::temporary_sandbox_folder() = pattern;
    std::atexit(detail::remove_temporary_sandbox);
    if (!wq::platform::create_sandbox(pattern)) std::abort();
    return pattern;
}

}  // namespace wq::fuzz
