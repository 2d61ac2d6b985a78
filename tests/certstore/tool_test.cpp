// wq-certstore run as a person runs it, in the test's sandbox.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/certstore/cert_fixture.h"

namespace fs = std::filesystem;
using namespace wq::test;

namespace {

// Runs the certificate tool through the shell inside a sandbox and checks its exit status and
// printed text. Input, certificates and passwords are written as sandbox files first, and their
// paths become part of the command line. The tests expect status 0 for success, 1 for an operation
// that failed and 2 for wrong usage. Steps within a test build on the stores left by earlier
// steps, so their order matters.
struct run_result {
    int status;
    std::string out;
};

// GoogleTest builds a new fixture for each test, so every test has its own CA object. The CA's key
// comes from the process-wide pool and is generated only once.
class Tool : public cert_sandbox {
 protected:
    // Runs the tool with the arguments (already quoted as needed) and the given input.
    run_result run(const std::string& args, const std::string& input = "")
    {
        // Both files are reused by every run. The output is read back before run returns, so an
        // earlier run_result keeps its text.
        std::string in = box_.path("tmp/stdin"), out = box_.path("tmp/stdout");
        write_host_file(in, input);
        // Standard error is sent to the same file after standard output, so out also holds the
        // error messages. Arguments reach the shell unquoted.
        std::string command = std::string(WQ_CERTSTORE_TOOL) + " " + args + " <" + in + " >" + out + " 2>&1";
        int raw = std::system(command.c_str());
        // Anything but a normal exit becomes -1, a status no test here expects.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_host_file(out)};
    }
    // Returns the path so a call can sit inside a command line. A repeated name overwrites the
    // earlier file.
    std::string file(const std::string& name, const std::string& bytes)
    {
        std::string path = box_.path("tmp/" + name);
        write_host_file(path, bytes);
        return path;
    }
    test_ca ca_{"Tool CA"};
};

TEST_F(Tool, HelpAndWrongUsage)
{
    run_result help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: wq-certstore"), std::string::npos);
    // No command, an unknown command, missing operands and one operand too many are all usage
    // errors, told apart from failed operations by status 2.
    for (const char* args : {"", "frobnicate", "import MY", "remove MY", "list a b", "disallow"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args).status, 2);
    }
}

TEST_F(Tool, ImportListCrlDisallowRemove)
{
    pki_identity id = ca_.issue("person", 50, pooled_rsa_key(1));
    std::string cert = file("cert.pem", id.certificate_pem), key = file("key.pem", id.key_pem);
    run_result imported = run("import MY " + cert + " --key " + key);
    ASSERT_EQ(imported.status, 0) << imported.out;
    EXPECT_EQ(imported.out, id.thumbprint + "\n");
    EXPECT_EQ(run("import CA " + file("ca.der", ca_.identity().certificate_der)).status, 0);
    // Revokes serial 50 as of a minute ago, with reason code 1.
    EXPECT_EQ(run("add-crl CA " + file("ca.crl", ca_.crl_pem({{50, -60, 1}}))).status, 0);

    run_result stores = run("list");
    // CA comes first although MY was filled first, and Disallowed is absent until something is put
    // there.
    EXPECT_EQ(stores.out, "CA\nMY\n");
    run_result listed = run("list MY");
    // The serial is printed in hex: 50 is 0x32.
    EXPECT_NE(listed.out.find(id.thumbprint + "  key  subject: CN=person  issuer: CN=Tool CA  serial: 32"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(run("list CA").out.find("CRL  issuer: CN=Tool CA"), std::string::npos);

    EXPECT_EQ(run("disallow " + id.thumbprint).status, 0);
    run_result disallowed = run("list Disallowed");
    // The dash stands where "key" would, so the entry in Disallowed is listed without a private
    // key.
    EXPECT_NE(disallowed.out.find(id.thumbprint + "  -  "), std::string::npos) << disallowed.out;

    EXPECT_EQ(run("remove MY " + id.thumbprint).status, 0);
    EXPECT_EQ(run("list MY").out, "");
    // Removing the same certificate again is a failure, not a silent success.
    EXPECT_EQ(run("remove MY " + id.thumbprint).status, 1);
}

TEST_F(Tool, Pkcs12WithThePasswordFromAFileOrTheInput)
{
    pki_identity id = ca_.issue("person", 51, pooled_rsa_key(1));
    std::string p12 = file("id.p12", make_pkcs12(id, "s3cret"));
    // The newline after the password must not count as part of it: the file was made with "s3cret"
    // alone, and the next import succeeds with "s3cret\n".
    EXPECT_EQ(run("import MY " + p12 + " --password-file " + file("pw", "wrong\n")).status, 1);
    EXPECT_EQ(run("import MY " + p12 + " --password-file " + file("pw", "s3cret\n")).out, id.thumbprint + "\n");
    EXPECT_EQ(run("import Other " + p12 + " --password-stdin", "s3cret\n").status, 0);
    EXPECT_NE(run("list Other").out.find("  key  "), std::string::npos);

    // Files of older tools encrypt the certificate with RC2, as the openssl
    // command still does with -legacy.
    std::string legacy = box_.path("tmp/legacy.p12");
    std::string made = std::string(WQ_OPENSSL_COMMAND) + " pkcs12 -export -legacy -in " +
                       file("c.pem", id.certificate_pem) + " -inkey " + file("k.pem", id.key_pem) +
                       " -passout pass:old -out " + legacy;
    // Stops the test here if the openssl command cannot write such a file, since the import below
    // would then prove nothing.
    ASSERT_EQ(std::system(made.c_str()), 0);
    run_result old = run("import Legacy " + legacy + " --password-stdin", "old\n");
    EXPECT_EQ(old.status, 0) << old.out;
    EXPECT_NE(run("list Legacy").out.find(id.thumbprint + "  key  "), std::string::npos);
}

TEST_F(Tool, FailuresExitNonZero)
{
    pki_identity id = ca_.issue("person", 52, pooled_rsa_key(1));
    // All the files are written while this array is built, before the first run. Each case needs
    // its own file names, or a later case would overwrite an earlier one's input.
    const std::string cases[] = {
        "import MY " + box_.path("tmp/missing.pem"),
        "import MY " + file("garbage.pem", "garbage"),
        "import MY " + file("c.pem", id.certificate_pem) + " --key " + file("k.pem", pooled_rsa_key(2)),
        "add-crl CA " + file("bad.crl", "not a CRL"),
        "disallow 0000000000000000000000000000000000000000",
        "list NoSuchStore",
        "import ../escape " + file("c2.pem", id.certificate_pem),
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args);
        run_result r = run(args);
        EXPECT_EQ(r.status, 1) << r.out;
        // The prefix shows that the message came from the tool itself and not from the shell.
        EXPECT_NE(r.out.find("wq-certstore: "), std::string::npos);
    }
}

}  // namespace
