// Running ylks as a person or a script runs it: a fresh sandbox with a C:
// profile drive and a removable E:, the module registered by "ylks register",
// yl-core serving policies and random numbers, the driver communication
// stand-in registered with a recovery key, and ylks started as a process
// with its standard input, output and error kept.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/core/core_test_support.h"
#include "tests/fixtures/sandbox.h"

namespace ylks_test {

// The recovery key the policies name.
constexpr const char* recovery_key = "{00112233-4455-6677-8899-AABBCCDDEEFF}";

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

class ylks_world : public ::testing::Test {
 protected:
    ylks_world();
    ~ylks_world() override;

    // Runs ylks with the arguments; input goes to its standard input, which
    // "--password-fd 0" reads passwords from.
    run_result ylks(const std::vector<std::string>& arguments, const std::string& input = "");
    // Runs another program of the build (a host path) the same way.
    run_result program(const std::string& path, const std::vector<std::string>& arguments,
                       const std::string& input = "");

    // The host folder of a logical path.
    std::string host(const std::string& logical_path) const;

    wq::test::sandbox root;
    std::string c_drive, e_drive, f_drive;
    std::unique_ptr<core_test::running_core> core;
};

// The value of a field in ylks' one-line JSON output ("" when absent): a
// string's text, or a number's or Boolean's spelling.
std::string json_field(const std::string& json, const std::string& name);

}  // namespace ylks_test
