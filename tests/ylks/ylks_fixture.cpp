// The ylks tests' sandbox and the running of programs.
#include "tests/ylks/ylks_fixture.h"

#include <filesystem>

#include "platform/child_process.h"
#include "platform/drives.h"
#include "platform/text.h"

namespace ylks_test {

namespace fs = std::filesystem;

// The order of the steps matters. The drives and policies.xml are in place before the core starts,
// and the core runs and InstallDir is set before the first program is started. Each test gets a
// new object, so these steps run again for every test.
ylks_world::ylks_world()
{
    c_drive = root.add_profile_drive('C');
    e_drive = root.add_drive('E', 2);
    f_drive = root.add_drive('F', 2);
    core_test::write_document(root.path("core/policies.xml"),
                              std::string("<policies><local_keys_recovery_key>") + recovery_key +
                                  "</local_keys_recovery_key><password_minimum_length>8</password_minimum_length>"
                                  "<password_minimum_numeric_characters>1</password_minimum_numeric_characters>"
                                  "<password_reuse_threshold>3</password_reuse_threshold></policies>");
    core = std::make_unique<core_test::running_core>(root);
    root.set_string(wq::platform::registry::root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"InstallDir",
                    core_test::logical(BIN_DIR));
    // The setup uses EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow. A failed step is recorded and the next ones still run.
    const run_result registered = ylks({"register"});
    EXPECT_EQ(registered.status, 0) << registered.err;
    const run_result drivercom = program(BIN_DIR "/wq-recovery-key", {"register"});
    EXPECT_EQ(drivercom.status, 0) << drivercom.err;
    // This is the same GUID that policies.xml names above, so the policy and the key file agree.
    const run_result key = program(BIN_DIR "/wq-recovery-key", {"add", recovery_key});
    EXPECT_EQ(key.status, 0) << key.err;
}

// Members go in reverse order of declaration, so the core ends while the sandbox still exists.
ylks_world::~ylks_world() = default;

run_result ylks_world::ylks(const std::vector<std::string>& arguments, const std::string& input)
{
    return program(BIN_DIR "/ylks", arguments, input);
}

run_result ylks_world::program(const std::string& path, const std::vector<std::string>& arguments,
                               const std::string& input)
{
    // The shell keeps the program's standard error in a file of its own.
    static int runs = 0;
    // The counter is shared by all tests of the process and is not reset, so two runs never write
    // to the same name.
    const std::string err_file = root.path("stderr-" + std::to_string(++runs));
    // After -c and the script, sh takes path as $0 and the rest as "$@", so arguments with spaces,
    // such as "Work 2025", arrive whole and unparsed. Because of exec the program replaces the
    // shell, and wait() reports the program's own status.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>\"$YLKS_TEST_ERR\"", path};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    auto child = wq::platform::child_process::start("/bin/sh", shell, {"YLKS_TEST_ERR=" + err_file});
    run_result result;
    // A program that did not start leaves status at -1, which matches none of the statuses the
    // tests expect.
    if (!child) return result;
    child->write(input);
    child->close_input();
    std::string line;
    while (child->read_line(line)) result.out += line + "\n";
    result.status = child->wait();
    // The file is read after wait(), when the program has finished writing. If it can't be read,
    // err stays empty and the status and output are still returned.
    try {
        result.err = wq::test::read_host_file(err_file);
    } catch (...) {
    }
    return result;
}

std::string ylks_world::host(const std::string& logical_path) const
{
    std::string out;
    EXPECT_TRUE(wq::platform::logical_to_host(wq::platform::from_utf8(logical_path), out)) << logical_path;
    return out;
}

// This is a text search, not a parser: the first "name": in the text wins, at whatever depth it
// stands.
std::string json_field(const std::string& json, const std::string& name)
{
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    size_t i = at + key.size();
    if (i < json.size() && json[i] == '"') {
        std::string out;
        for (++i; i < json.size() && json[i] != '"'; ++i) {
            // The backslash is dropped and the next character taken as it is, so E:\\Harlune in
            // the JSON comes back as E:\Harlune, and an escaped quote does not end the string.
            if (json[i] == '\\' && i + 1 < json.size()) ++i;
            out += json[i];
        }
        return out;
    }
    size_t end = json.find_first_of(",}]", i);
    return json.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

}  // namespace ylks_test
