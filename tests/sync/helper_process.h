// Starting tests/helpers/wq_sync_helper with a list of steps and reading its
// reports, for tests that need a second process on the same sandbox.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace wq::test {

inline std::unique_ptr<platform::child_process> start_helper(const std::vector<std::string>& steps)
{
    auto child = platform::child_process::start(WQ_SYNC_HELPER, steps);
    EXPECT_NE(child, nullptr);
    return child;
}

// The helper's next report ("" when it ended first).
inline std::string next_report(platform::child_process& child)
{
    std::string line;
    if (!child.read_line(line)) return "";
    return line;
}

}  // namespace wq::test
