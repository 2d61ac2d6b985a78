// ylks' command line as people and scripts meet it: help for the tool and
// for every command, wrong command lines, passwords refused on the command
// line, the JSON form, exit statuses and result codes on standard error.
#include <gtest/gtest.h>

#include "tests/ylks/ylks_fixture.h"

namespace {

using namespace ylks_test;

// Runs ylks with argument lists, and input where needed, and checks its exit status, standard
// output and standard error. The statuses seen here are 0 for success, 1 for an operation that
// failed, 2 for a wrong command line and 3 for a password that was refused or missing. With --json
// the result goes to standard output, while the message for people stays on standard error. This
// table drives the help test and is kept by hand, so a new command has to be added here to be
// covered.
const char* const every_command[] = {"drives",         "folder",          "path",          "type",
                                     "find-key",       "create",          "create-key",    "delete-key",
                                     "rename-key",     "export-key",      "import",        "recover",
                                     "change-password", "change-certificate", "check-password", "list",
                                     "register"};

using YlksCommandLine = ylks_world;

TEST_F(YlksCommandLine, HelpNamesEveryCommandAndEachCommandHasItsOwn)
{
    const run_result help = ylks({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--password-fd"), std::string::npos);
    EXPECT_NE(help.out.find("--json"), std::string::npos);
    for (const char* name : every_command) {
        SCOPED_TRACE(name);
        EXPECT_NE(help.out.find(std::string("  ") + name), std::string::npos);
        const run_result own = ylks({name, "--help"});
        EXPECT_EQ(own.status, 0);
        // Searching backwards from position 0 can match only at the very start, so the usage line
        // must come first in the output.
        EXPECT_EQ(own.out.rfind(std::string("usage: ylks [--json] [--password-fd N] ") + name, 0), 0u) << own.out;
    }
}

TEST_F(YlksCommandLine, WrongCommandLinesExitWithTwo)
{
    // Covers a missing command, an unknown one, too few and too many arguments, and values that do
    // not parse, both for options of a command and for the global one.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"no-such-command"},
        {"path"},
        {"path", "E:", "extra"},
        {"path", "not a drive"},
        {"find-key", "not-a-guid"},
        {"drives", "--kind", "other"},
        {"drives", "--no-such-option"},
        {"create-key", "E:", "name", "--timeout", "soon"},
        {"--password-fd", "x", "drives"},
    };
    for (const auto& args : wrong) {
        // The first row has no arguments, so args[0] must not be read for it.
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        const run_result r = ylks(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(YlksCommandLine, PasswordsAreNeverTakenFromTheCommandLine)
{
    // Tries the option with a separate value, with an equals sign, and ahead of the command, since
    // all three would put the password on the command line.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"create", "E:", "--password", "Secret123"}, {"create", "E:", "--password=Secret123"},
             {"--password", "Secret123", "create", "E:"}}) {
        const run_result r = ylks(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("never taken from the command line"), std::string::npos);
    }
    // The refusal must come before any work: nothing may have been created on the drive.
    EXPECT_FALSE(std::filesystem::exists(e_drive + "/Harlune"));
}

TEST_F(YlksCommandLine, DrivesInBothForms)
{
    const run_result text = ylks({"drives"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "C:\\\nE:\\\nF:\\\n");
    const run_result json = ylks({"--json", "drives"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"drives\":[\"C:\\\\\",\"E:\\\\\",\"F:\\\\\"],\"ok\":true}\n");
    // No drive holds a store yet. That is an empty list with ok true, not a failure.
    const run_result none = ylks({"--json", "drives", "--with-store"});
    EXPECT_EQ(none.out, "{\"drives\":[],\"ok\":true}\n");
}

TEST_F(YlksCommandLine, AFailureShowsItsResultCodeAndMessageOnStandardError)
{
    for (const char* drive : {"E", "e:", "E:\\"}) {
        const run_result r = ylks({"--json", "path", drive});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("result 0x00000003 (3)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("E:\\"), std::string::npos) << r.err;
        EXPECT_EQ(json_field(r.out, "ok"), "false");
        EXPECT_EQ(json_field(r.out, "code"), "3");
    }
    // Succeeds on the drive where path has just failed, because it names the folder for a store
    // without needing one to exist.
    const run_result folder = ylks({"folder", "e"});
    EXPECT_EQ(folder.status, 0);
    EXPECT_EQ(folder.out, "E:\\Harlune\\Velloria\\Key Stores\n");
}

TEST_F(YlksCommandLine, WithoutTheModuleRegisteredItSaysHowToRegisterIt)
{
    // Deletes the class registration from the registry, so the tool can no longer find the module.
    // The register command has to work in that state, and drives must succeed again after it.
    const run_result removed = program(BIN_DIR "/wq-reg", {"delete", "HKLM\\Software\\Classes\\CLSID\\{B9F13557-90B9-4243-8BEE-E684EBF97C49}"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    const run_result r = ylks({"--json", "drives"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ylks register"), std::string::npos) << r.err;
    EXPECT_EQ(json_field(r.out, "ok"), "false");
    EXPECT_EQ(ylks({"register"}).status, 0);
    EXPECT_EQ(ylks({"drives"}).status, 0);
}

TEST_F(YlksCommandLine, ANewPasswordIsCheckedAgainstThePolicyBeforeUse)
{
    // Policies: at least 8 characters with a digit.
    const run_result weak = ylks({"--password-fd", "0", "create", "E:"}, "short\n");
    // "short" breaks both rules, with 5 characters and no digit.
    EXPECT_EQ(weak.status, 3);
    EXPECT_NE(weak.err.find("refused"), std::string::npos) << weak.err;
    EXPECT_FALSE(std::filesystem::exists(e_drive + "/Harlune/Velloria/Key Stores"));
    // Empty input gives no password at all. The status is the same as for a weak one, so the
    // message has to tell the two apart.
    const run_result none = ylks({"--password-fd", "0", "create", "E:"}, "");
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.err.find("no password"), std::string::npos) << none.err;
}

}  // namespace
