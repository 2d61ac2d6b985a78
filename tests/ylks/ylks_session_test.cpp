// ylks as a person's session runs it: a store on E:, keys added and renamed,
// one exported and imported on another drive, the password changed, then
// lost and recovered; once with passwords from a descriptor and once typed
// at the prompt by its scripted user.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/ylks/ylks_fixture.h"

namespace {

using namespace ylks_test;
namespace fs = std::filesystem;

using YlksSession = ylks_world;

TEST_F(YlksSession, AStoreItsKeysAnExportAPasswordChangeAndARecoveryWithPasswordsFromADescriptor)
{
    run_result r = ylks({"--json", "--password-fd", "0", "create", "E:"}, "Stick-pass1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_field(r.out, "ok"), "true");
    EXPECT_NE(json_field(r.out, "path").find("E:\\Harlune\\Velloria\\Key Stores\\{"), std::string::npos) << r.out;
    EXPECT_EQ(ylks({"type", "E:"}).out, "password\n");
    EXPECT_EQ(ylks({"drives", "--with-store"}).out, "E:\\\n");

    r = ylks({"--json", "--password-fd", "0", "create-key", "E:", "Work"}, "Stick-pass1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string work = json_field(r.out, "key");
    ASSERT_EQ(work.size(), 38u) << r.out;
    r = ylks({"--json", "--password-fd", "0", "create-key", "E:", "Photos", "--personal"}, "Stick-pass1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string photos = json_field(r.out, "key");

    // Renaming unlocks the store through its own prompt, answered from the descriptor.
    r = ylks({"--password-fd", "0", "rename-key", "E:", work, "Work 2025"}, "Stick-pass1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = ylks({"--json", "list", "E:"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\":\"Work 2025\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"name\":\"Photos\",\"created\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Secret"), std::string::npos);
    r = ylks({"find-key", photos});
    EXPECT_EQ(r.out, "E:\\\n");

    // Export one key into a new file, import it on F:.
    const std::string exported = root.path("photos.wks");
    r = ylks({"--password-fd", "0", "export-key", "E:", photos, exported}, "Stick-pass1\nExport-pass2\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(exported));
    r = ylks({"--password-fd", "0", "export-key", "E:", photos, exported}, "Stick-pass1\nExport-pass2\n");
    EXPECT_EQ(r.status, 1);
    r = ylks({"--json", "--password-fd", "0", "import", "F:", exported}, "Export-pass2\nOther-pass3\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = ylks({"--json", "list", "F:"});
    EXPECT_NE(r.out.find("\"name\":\"Photos\""), std::string::npos) << r.out;
    // The personal mark stays with the user's own store.
    EXPECT_NE(r.out.find("\"personal\":false"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Work"), std::string::npos);

    // A new password: the current one first, then the new one.
    r = ylks({"--password-fd", "0", "change-password", "E:"}, "Stick-pass1\nStick-pass4\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = ylks({"--password-fd", "0", "check-password", "E:"}, "Stick-pass1\n");
    EXPECT_EQ(r.status, 3);
    r = ylks({"--password-fd", "0", "check-password", "E:"}, "Stick-pass9\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = ylks({"--json", "--password-fd", "0", "check-password", "E:"}, "short\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(json_field(r.out, "acceptable"), "false");
    // The same password again is refused before anything changes.
    r = ylks({"--password-fd", "0", "change-password", "E:"}, "Stick-pass4\nStick-pass4\n");
    EXPECT_EQ(r.status, 3);

    // Lost: recovery sets a password without knowing the old one.
    r = ylks({"--password-fd", "0", "recover", "E:"}, "Found-pass5\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = ylks({"--password-fd", "0", "create-key", "E:", "After"}, "Found-pass5\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = ylks({"--password-fd", "0", "delete-key", "E:", work}, "Found-pass5\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = ylks({"list", "E:"});
    EXPECT_EQ(r.out.find("Work 2025"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("After"), std::string::npos) << r.out;

    // A second store on a drive that has one is refused with its code.
    r = ylks({"--password-fd", "0", "create", "E:"}, "Another-pass6\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("result 0x00000050 (80)"), std::string::npos) << r.err;
}

TEST_F(YlksSession, PasswordsTypedAtThePrompt)
{
    const std::string script = root.path("ui-script");
    auto with_script = [&](const std::string& text, const std::vector<std::string>& args) {
        wq::test::write_host_file(script, text);
        std::vector<std::string> all = {"--json"};
        all.insert(all.end(), args.begin(), args.end());
        ::setenv("WQ_UI_BACKEND", "scripted", 1);
        ::setenv("WQ_UI_SCRIPT_FILE", script.c_str(), 1);
        run_result r = ylks(all);
        ::unsetenv("WQ_UI_BACKEND");
        ::unsetenv("WQ_UI_SCRIPT_FILE");
        return r;
    };
    // A new password is asked twice; two different entries are refused.
    run_result r = with_script("type Typed-pass1\nkey enter\ntype Typed-pass2\nkey enter\n", {"create", "E:"});
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(fs::exists(e_drive + "/Harlune/Velloria/Key Stores"));
    r = with_script("type Typed-pass1\nkey enter\ntype Typed-pass1\nkey enter\n", {"create", "E:"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = with_script("type Typed-pass1\nkey enter\n", {"create-key", "E:", "Typed"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string key = json_field(r.out, "key");
    // The store asks by itself; a wrong password three times ends the prompt.
    r = with_script("type wrong\nkey enter\ntype wrong\nkey enter\ntype wrong\nkey enter\n", {"delete-key", "E:", key});
    EXPECT_EQ(r.status, 1);
    r = with_script("key escape\n", {"rename-key", "E:", key, "x"});
    EXPECT_EQ(r.status, 1);
    r = with_script("type Typed-pass1\nkey enter\n", {"rename-key", "E:", key, "Renamed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ylks({"list", "E:"}).out.find("Renamed"), std::string::npos);
    // Cancelling the prompt asks for nothing more.
    r = with_script("key escape\n", {"create", "F:"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
}

}  // namespace
