// wq-reg and wq-mksandbox run as real processes against a sandbox root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/drives.h"
#include "platform/registry.h"
#include "tests/fixtures/sandbox.h"

using namespace wq::platform;
using wq::test::read_host_file;
using wq::test::sandbox;

namespace {

struct run_result {
    int status;
    std::string out;
};

// Runs a shell command line with its output in a file of the sandbox.
run_result run(const sandbox& box, const std::string& command)
{
    std::string out = box.path("out.txt");
    int status = std::system((command + " >'" + out + "' 2>&1").c_str());
    return {WEXITSTATUS(status), read_host_file(out)};
}

std::string reg(const std::string& args) { return std::string("'") + WQ_REG_TOOL + "' " + args; }

}  // namespace

TEST(WqReg, SetsGetsAndDeletesValues)
{
    sandbox box;
    const struct {
        std::string command;
        int status;
        std::string out;
    } steps[] = {
        {reg("set 'HKLM\\Software\\T' Text 'a \"b\" \\c'"), 0, ""},
        {reg("get 'HKEY_LOCAL_MACHINE\\software\\t' text"), 0, "a \"b\" \\c\n"},
        {reg("set 'HKLM\\Software\\T' Number --dword 0x10"), 0, ""},
        {reg("get 'HKLM\\Software\\T' Number"), 0, "0x00000010 (16)\n"},
        {reg("set 'HKCU\\Software\\T' List '--hex(7)' 61,00,00,00,00,00"), 0, ""},
        {reg("get 'HKCU\\Software\\T' List"), 0, "hex(7):61,00,00,00,00,00\n"},
        {reg("set 'HKLM\\Software\\T' @ default"), 0, ""},
        {reg("get 'HKLM\\Software\\T'"), 0, "Text = a \"b\" \\c\nNumber = 0x00000010 (16)\n@ = default\n"},
        {reg("get 'HKLM\\Software'"), 0, "[T]\n"},
        {reg("delete 'HKLM\\Software\\T' Text"), 0, ""},
        {reg("get 'HKLM\\Software\\T' Text"), 1, "wq-reg: cannot read Text: error 2\n"},
        {reg("delete 'HKLM\\Software\\T'"), 0, ""},
        {reg("get 'HKLM\\Software\\T'"), 1, "wq-reg: cannot open HKLM\\Software\\T: error 2\n"},
        {reg("set 'HKLM\\Software\\T' N --dword 4294967296"), 2, "wq-reg: not a 32-bit number: 4294967296\n"},
        {reg("get 'HKEY_CLASSES_ROOT\\x'"), 2, ""},
        {reg("frobnicate 'HKLM\\x'"), 2, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        run_result r = run(box, step.command);
        EXPECT_EQ(r.status, step.status);
        // Usage errors print the usage text; the others their exact output.
        if (step.status == 2 && step.out.empty()) {
            EXPECT_NE(r.out.find("usage: wq-reg"), std::string::npos);
        } else {
            EXPECT_EQ(r.out, step.out);
        }
    }
}

TEST(WqReg, WritersInSeveralProcessesKeepEachOthersValues)
{
    sandbox box;
    std::string script;
    for (int p = 0; p < 4; ++p) {
        script += "(for i in 0 1 2 3 4 5 6 7 8 9; do " + reg("set 'HKLM\\Software\\Race' p" + std::to_string(p) + "_$i --dword $i") +
                  " || exit 1; done) & ";
    }
    script += "wait";
    ASSERT_EQ(run(box, script).status, 0);
    registry::key k;
    ASSERT_EQ(registry::open_key(registry::root_key::local_machine, u"Software\\Race", registry::KEY_READ, k),
              ERROR_SUCCESS);
    std::u16string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
    DWORD count = 0;
    while (k.enum_value(count, name, type, data) == ERROR_SUCCESS) ++count;
    EXPECT_EQ(count, 40u);
}

TEST(WqMksandbox, MakesARootWithAProfileAndARemovableDrive)
{
    sandbox box;
    std::string made = box.path("made here");
    run_result r = run(box, std::string("env -u WQ_PLATFORM_ROOT '") + WQ_MKSANDBOX_TOOL + "' '" + made + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "export WQ_PLATFORM_ROOT='" + made + "'\n");

    ::setenv("WQ_PLATFORM_ROOT", made.c_str(), 1);
    EXPECT_EQ(logical_drive_strings(), std::u16string(u"C:\\\0E:\\\0\0", 9));
    EXPECT_EQ(get_drive_type(u"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(get_drive_type(u"E:\\"), DRIVE_REMOVABLE);
    std::u16string appdata;
    ASSERT_TRUE(get_special_folder_path(CSIDL_APPDATA, false, appdata));
    EXPECT_EQ(appdata, u"C:\\Users\\user\\AppData\\Roaming");
    std::string host;
    ASSERT_TRUE(logical_to_host(appdata, host));
    EXPECT_TRUE(std::filesystem::is_directory(host));
    EXPECT_EQ(host.rfind(made + "/drives/c/", 0), 0u);

    EXPECT_EQ(run(box, std::string("'") + WQ_MKSANDBOX_TOOL + "'").status, 2);
}
