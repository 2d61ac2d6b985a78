// The password policy and verifier: each complexity bit, where the six
// minimums are read from (context over core over catalogue), the name
// rules, the previous-password check, the precedence of the checks and the
// message of every status code. The user queries run against the password
// database; a user it cannot produce is supplied through the user sources.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "core_client/password_policy.h"
#include "crypto/constants.h"
#include "crypto/crypto_lib.h"
#include "foundation/resources.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/user_info.h"
#include "tests/core/core_test_support.h"
#include "tests/fixtures/sandbox.h"

namespace {

using namespace YL_password_verifier;
using wq::platform::to_utf8;
namespace registry = wq::platform::registry;

// verify_password_complexity, verify_usernames and verify_password return a code whose bits name
// what failed, and status_string turns such a code into text; the tests check both halves with
// exact values. The bits are 0x10 length, 0x20 special, 0x40 numeric, 0x80 alphabetic, 0x100 upper
// case, 0x200 lower case, 0x400 user name, 0x800 full name, 0x1000 white space and 0x2000 last
// password. A policy takes its minimums in the order of the first six. strict thus asks for 8
// characters with 1 special, 1 digit, 2 letters, 1 upper and 1 lower case.
const YlPasswordPolicy strict(8, 1, 1, 2, 1, 1);

// Wraps policy elements in the smallest context the tests need. Callers keep the result in a
// variable, because load() and the verifier get only a pointer to its text.
std::u16string context_with(const std::u16string& policies)
{
    return u"<?xml version=\"1.0\"?><context><policies>" + policies + u"</policies></context>";
}

// A logged-on user the tests choose, for the name rules.
struct chosen_user {
    // Static, because the user sources are plain function pointers and carry no object with them.
    static inline std::u16string name;
    static inline std::u16string full_name;
    // When false, the workstation query fails and no logged-on user is found, even if a name is
    // set.
    static inline bool known = true;
    static DWORD workstation(wq::platform::workstation_user_info& out)
    {
        if (!known) return wq::platform::NERR_UserNotFound;
        out.user_name = name;
        out.logon_server = u"HOST";
        return wq::platform::NERR_Success;
    }
    // Answers only for the server workstation() named, with two backslashes put before it, and for
    // the same user. A caller that passes the bare HOST gets NERR_UserNotFound, so the tests also
    // cover how the server name is built.
    static DWORD account(std::u16string_view server, std::u16string_view user, wq::platform::user_account_info& out)
    {
        if (server != u"\\\\HOST" || user != name) return wq::platform::NERR_UserNotFound;
        out.name = name;
        out.full_name = full_name;
        return wq::platform::NERR_Success;
    }
};

// Replaces the process-wide user sources for as long as it lives. The destructor restores the
// sources alone; the static names keep their values until the next scope sets them.
class chosen_user_scope {
 public:
    // saved_ is filled in the initialiser list, before the body replaces the sources; later it
    // would save the replacements.
    chosen_user_scope(std::u16string name, std::u16string full_name, bool known = true) : saved_(user_sources())
    {
        chosen_user::name = std::move(name);
        chosen_user::full_name = std::move(full_name);
        chosen_user::known = known;
        user_sources() = {&chosen_user::workstation, &chosen_user::account};
    }
    ~chosen_user_scope() { user_sources() = saved_; }

 private:
    YL_user_sources saved_;
};

// The results are compared whole, so a bit too many fails as surely as one missing. "1234567A!"
// has nine characters but one letter of the two required (0x80) and no lower-case one (0x200). The
// empty password misses all six minimums but has no white space, so 0x1000 stays clear.
TEST(PasswordComplexity, EachMinimumSetsItsBit)
{
    const struct {
        const char16_t* password;
        DWORD expected;
    } cases[] = {
        {u"Abcdef1!", 0},
        {u"", 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200},
        {u"Abc1!", 0x10},
        {u"Abcdefg12", 0x20},
        {u"Abcdefgh!", 0x40},
        {u"1234567A!", 0x80 | 0x200},
        {u"abcdefg1!", 0x100},
        {u"ABCDEFG1!", 0x200},
        {u"Ab cdef1!", 0x1000},
        {u"Ab\tcdef1!", 0x1000},
        // Letters outside ASCII count as letters and by their case.
        {u"\u00C4bcdefg1!", 0},
        {u"\u00E4\u00F6\u00FC\u00DF1!\u00C9x", 0},
    };
    for (const auto& c : cases) {
        // Names the password in a failure message, since all cases share one line of checking
        // code.
        SCOPED_TRACE(to_utf8(c.password));
        EXPECT_EQ(verify_password_complexity(c.password, &strict, nullptr), c.expected);
    }
}

TEST(PasswordComplexity, UpperAndLowerCaseCountOnlyAmongLetters)
{
    // Digits and punctuation have no case; the upper-case minimum applies
    // even with no alphabetic minimum.
    const YlPasswordPolicy policy(0, 0, 0, 0, 2, 0);
    // One upper-case letter of the two required; the digit and the two signs do not make up for
    // the other.
    EXPECT_EQ(verify_password_complexity(u"A1!#", &policy, nullptr), 0x100u);
    EXPECT_EQ(verify_password_complexity(u"AB", &policy, nullptr), 0u);
}

// Gives each test its own sandbox, so the policies file and a core started by one test do not
// reach the next.
class PasswordPolicyLoad : public ::testing::Test {
 protected:
    wq::test::sandbox root;
};

// load() is given no context and finds no core, yet it must fill in every minimum, and the policy
// counts as complete only then.
TEST_F(PasswordPolicyLoad, WithoutContextOrCoreTheCatalogueDefaultsHold)
{
    YlPasswordPolicy policy;
    EXPECT_FALSE(policy.is_complete());
    policy.load(nullptr);
    EXPECT_TRUE(policy.is_complete());
    EXPECT_EQ(policy.minimum_length, 7u);
    EXPECT_EQ(policy.minimum_special, 0u);
    EXPECT_EQ(policy.minimum_lower_case, 0u);
    // With a null policy the verifier loads one itself. "a b" is shorter than the default of 7
    // (0x10) and contains a space (0x1000).
    EXPECT_EQ(verify_password_complexity(u"a b", nullptr, nullptr), 0x1000u | 0x10);
    EXPECT_EQ(verify_password_complexity(u"abcdefg", nullptr, nullptr), 0u);
}

// The sources are tried field by field and not as a whole: the length comes from the context (4
// over the core's 12), the digits from the core, and the letters from neither.
TEST_F(PasswordPolicyLoad, TheContextOverridesTheCoreWhichOverridesTheCatalogue)
{
    core_test::write_document(root.path("core/policies.xml"),
                              "<policies><password_minimum_length>12</password_minimum_length>"
                              "<password_minimum_numeric_characters>3</password_minimum_numeric_characters>"
                              "</policies>");
    core_test::running_core core(root);
    // The three fields show a good number, a text that is no number and falls through to the
    // core's 3, and " 2x", where reading skips the space and stops at the x.
    const std::u16string context =
        context_with(u"<password_minimum_length>4</password_minimum_length>"
                     u"<password_minimum_numeric_characters>many</password_minimum_numeric_characters>"
                     u"<password_minimum_special_characters> 2x</password_minimum_special_characters>");
    YlPasswordPolicy policy;
    policy.load(context.c_str());
    EXPECT_EQ(policy.minimum_length, 4u);
    EXPECT_EQ(policy.minimum_numeric, 3u);   // not a number in the context: the core's
    EXPECT_EQ(policy.minimum_special, 2u);   // read as "%d" reads it
    EXPECT_EQ(policy.minimum_alphabetic, 0u);  // neither holds it, nor the catalogue

    // Loaded without the context, this policy gets 12, which shows that the core did offer a
    // length and that the 4 above replaced it.
    YlPasswordPolicy from_core;
    from_core.load(nullptr);
    EXPECT_EQ(from_core.minimum_length, 12u);
}

// The -1 becomes 0xffffffff in the unsigned field, which is also what marks a field as not set.
// One such field voids the whole policy: "x" passes although the context asks for 5 digits. With
// strict passed in, the context is not consulted, and "x" fails all but the lower-case minimum.
TEST_F(PasswordPolicyLoad, AFieldOfMinusOneLeavesThePolicyIncompleteSoEveryMinimumCountsAsZero)
{
    const std::u16string context = context_with(u"<password_minimum_length>-1</password_minimum_length>"
                                                u"<password_minimum_numeric_characters>5</password_minimum_numeric_characters>");
    YlPasswordPolicy policy;
    policy.load(context.c_str());
    EXPECT_EQ(policy.minimum_length, 0xffffffffu);
    EXPECT_FALSE(policy.is_complete());
    EXPECT_EQ(verify_password_complexity(u"x", nullptr, context.c_str()), 0u);
    // A complete given policy is used as it is.
    EXPECT_EQ(verify_password_complexity(u"x", &strict, context.c_str()), 0x10u | 0x20 | 0x40 | 0x80 | 0x100);
}

// Any three neighbouring characters of the user name are enough: "ohn" is found in john, while
// "xjoxhx" holds only two of them in a row.
TEST(PasswordNames, ThreeCharactersOfTheUserNameInAnyCase)
{
    // Makes the query for the logged-on user fail, so that the account running the tests cannot
    // add a match of its own.
    chosen_user_scope nobody(u"", u"", false);
    const struct {
        const char16_t* password;
        const char16_t* user_name;
        DWORD expected;
    } cases[] = {
        {u"xJoHnx", u"john", 0x400},
        {u"ohn", u"john", 0x400},
        {u"xjoxhx", u"john", 0},
        {u"jo", u"jo", 0},       // a two-character name is never tested
        {u"jo", u"john", 0},     // nor a two-character password
        {u"johnny", nullptr, 0},
        {u"\u00E4\u00F6\u00FCx", u"\u00C4\u00D6\u00DC", 0x400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.password));
        EXPECT_EQ(verify_usernames(c.password, nullptr, c.user_name), c.expected);
    }
}

// Unlike the user name, the full name has to equal the whole password: one added "!" is enough to
// pass.
TEST(PasswordNames, TheFullNameWholeInAnyCase)
{
    chosen_user_scope nobody(u"", u"", false);
    EXPECT_EQ(verify_usernames(u"jOHN sMITH", u"John Smith", nullptr), 0x800u);
    EXPECT_EQ(verify_usernames(u"John Smith!", u"John Smith", nullptr), 0u);
    // An empty full name equals an empty password but does not count as a match.
    EXPECT_EQ(verify_usernames(u"", u"", nullptr), 0u);
    // The user name is looked at before the full name.
    EXPECT_EQ(verify_usernames(u"John Smith", u"John Smith", u"smith"), 0x400u);
}

// No names are passed, so both are looked up: the user name from the workstation query, then the
// full name from the account on its logon server.
TEST(PasswordNames, TheLoggedOnUserAndTheirAccountsFullName)
{
    chosen_user_scope alice(u"alice", u"Lewis Carroll");
    EXPECT_EQ(verify_usernames(u"xxALIxx", nullptr, nullptr), 0x400u);
    EXPECT_EQ(verify_usernames(u"LEWIS CARROLL", nullptr, nullptr), 0x800u);
    EXPECT_EQ(verify_usernames(u"Wonderland", nullptr, nullptr), 0u);
}

TEST(PasswordNames, AFailedUserQueryOnlySkipsItsTest)
{
    // The names are set but known is false, so the workstation query fails before they are handed
    // out.
    chosen_user_scope unknown(u"alice", u"Lewis Carroll", false);
    EXPECT_EQ(verify_usernames(u"xxALIxx", nullptr, nullptr), 0u);
    EXPECT_EQ(verify_usernames(u"LEWIS CARROLL", nullptr, nullptr), 0u);
    // A full name passed by the caller is still tested, since it needs no query.
    EXPECT_EQ(verify_usernames(u"Lewis Carroll", u"Lewis Carroll", nullptr), 0x800u);
}

// The one test here that asks the platform's user functions directly, so its expected values are
// read from the running system and not written down.
TEST(UserInfo, TheLoggedOnUserAndTheFullNameComeFromThePasswordDatabase)
{
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    wq::platform::workstation_user_info user;
    ASSERT_EQ(wq::platform::net_wksta_user_get_info(user), wq::platform::NERR_Success);
    EXPECT_EQ(to_utf8(user.user_name), entry->pw_name);
    EXPECT_FALSE(user.logon_server.empty());

    std::string gecos = entry->pw_gecos ? entry->pw_gecos : "";
    // Keeps the part before the first comma: "Full Name,Room 1" gives "Full Name". Without a
    // comma, find returns npos and the text stays whole.
    gecos = gecos.substr(0, gecos.find(','));
    wq::platform::user_account_info account;
    // The server name is passed with its two leading backslashes, the form the account source
    // above expects as well.
    ASSERT_EQ(wq::platform::net_user_get_info(u"\\\\" + user.logon_server, user.user_name, account),
              wq::platform::NERR_Success);
    EXPECT_EQ(to_utf8(account.full_name), gecos);
    EXPECT_EQ(account.name, user.user_name);
    // An empty server name means this machine, so the same user is found again.
    ASSERT_EQ(wq::platform::net_user_get_info(u"", user.user_name, account), wq::platform::NERR_Success);

    EXPECT_EQ(wq::platform::net_user_get_info(u"", u"no-such-user-here-at-all", account),
              wq::platform::NERR_UserNotFound);
    // The user does exist here, so the error has to come from the server name.
    EXPECT_EQ(wq::platform::net_user_get_info(u"\\\\another-machine", user.user_name, account),
              wq::platform::NERR_InvalidComputer);
}

class LastPassword : public ::testing::Test {
 protected:
    // The folder is written to the sandbox's registry first and the factory shut down after it, so
    // that the next use of the library starts from this setting and not from one an earlier test
    // left.
    LastPassword()
    {
        root.set_string(registry::root_key::local_machine, Crypto_lib::settings_key, u"InstallDir",
                        core_test::logical(WQ_CRYPTOLIB_DIR));
        Crypto_lib::shutdown_system_factory();
    }
    // The destructor's body runs before the members are destroyed, so the factory goes while the
    // sandbox still exists.
    ~LastPassword() override { Crypto_lib::shutdown_system_factory(); }

    // The verification value a key store records for a password.
    std::vector<uint8_t> verification_of(const char16_t* password)
    {
        uint8_t key[32] = {};
        // The salt is fixed, so the same password gives the same key each time. Without that, a
        // stored value could not be compared with a newly computed one.
        EXPECT_TRUE(Crypto_lib::generate_password_key(password, fixed_salt_constant, 32, key, true));
        std::vector<uint8_t> value(32, 0);
        // Encrypts the 32 zero bytes of value in place. Key length, salt and initialisation value
        // must match what verify_password uses, or the 0x2000 cases below would not match.
        EXPECT_TRUE(Crypto_lib::lib_encrypt_buffer(key, password_initialisation_value, value.data(), value.size()));
        return value;
    }

    wq::test::sandbox root;
};

// Both passwords meet strict, so the result is either 0x2000 or 0 and complexity cannot blur it.
// The check needs the 1 in the flags and a last value; with either missing it is skipped, not
// failed.
TEST_F(LastPassword, EqualToTheLastPasswordOnlyWhenAskedAndGiven)
{
    chosen_user_scope nobody(u"", u"", false);
    const auto last = verification_of(u"Old-pass1");
    EXPECT_EQ(verify_password(u"Old-pass1", nullptr, nullptr, last.data(), nullptr, &strict, 1, nullptr), 0x2000u);
    EXPECT_EQ(verify_password(u"New-pass1", nullptr, nullptr, last.data(), nullptr, &strict, 1, nullptr), 0u);
    // Not asked for, or no last value: complexity only.
    EXPECT_EQ(verify_password(u"Old-pass1", nullptr, nullptr, last.data(), nullptr, &strict, 0, nullptr), 0u);
    EXPECT_EQ(verify_password(u"Old-pass1", nullptr, nullptr, nullptr, nullptr, &strict, 1, nullptr), 0u);
    // Another initialisation vector gives another value.
    uint8_t iv[32] = {1};
    EXPECT_EQ(verify_password(u"Old-pass1", nullptr, nullptr, last.data(), iv, &strict, 1, nullptr), 0u);
}

// "oldpw" breaks several rules at once, and each call takes away the one that answered before.
// Flags of 3 add the name checks to the last-password check, and 1 leaves them out. The last call
// has no last value either, so the complexity bits appear: five characters, no special, no digit,
// no upper case.
TEST_F(LastPassword, NamesComeBeforeTheLastPasswordWhichComesBeforeComplexity)
{
    chosen_user_scope nobody(u"", u"", false);
    const auto last = verification_of(u"oldpw");
    EXPECT_EQ(verify_password(u"oldpw", nullptr, u"xoldx", last.data(), nullptr, &strict, 3, nullptr), 0x400u);
    EXPECT_EQ(verify_password(u"oldpw", u"OLDPW", nullptr, last.data(), nullptr, &strict, 3, nullptr), 0x800u);
    EXPECT_EQ(verify_password(u"oldpw", nullptr, u"xoldx", last.data(), nullptr, &strict, 1, nullptr), 0x2000u);
    EXPECT_EQ(verify_password(u"oldpw", nullptr, u"xoldx", nullptr, nullptr, &strict, 1, nullptr),
              0x10u | 0x20 | 0x40 | 0x100);
}

// The sandbox has no InstallDir, so the library cannot be used. A check that was asked for but
// could not run returns 0xffff, which differs from the 0 of an accepted password.
TEST(LastPasswordWithoutLibrary, AFailedCheckIs0xffff)
{
    wq::test::sandbox root;
    Crypto_lib::shutdown_system_factory();
    const uint8_t last[32] = {};
    EXPECT_EQ(verify_password(u"pw", nullptr, nullptr, last, nullptr, &strict, 1, nullptr), 0xffffu);
}

// Loads the message library and registers it, so that status_string and the helpers below read
// their texts from the same resources. Expected values are built from message ids, which keeps the
// tests free of the wording.
class StatusString : public ::testing::Test {
 protected:
    StatusString()
    {
        library = wq::platform::load_library(core_test::logical(GVD_RESOURCE_PATH));
        // An EXPECT and not an ASSERT, because a constructor cannot use the returning form.
        EXPECT_NE(library, nullptr);
        set_library_module(library);
    }
    ~StatusString() override
    {
        // Unregistered before it is freed, so that no lookup is left with the handle of an
        // unloaded library.
        set_library_module(nullptr);
        wq::platform::free_library(library);
    }
    static std::u16string text(uint32_t id) { return std::u16string(WQ_string(static_cast<uint64_t>(id), 0).view()); }
    // A requirement line is a message with one number filled in, the minimum it asks for.
    static std::u16string line(uint32_t id, int n) { return std::u16string(WQ_stringf(static_cast<UINT>(id), n).view()); }

    wq::test::sandbox root;
    wq::platform::module_handle library = nullptr;
};

// Name bits decide over the last-password bit: 0x2400 is 0x2000 | 0x400 and gives the name
// message, 273. 0x13f1 contains the complexity bits, but with the extra 0x1 it gives the empty
// text.
TEST_F(StatusString, WholeCodesGiveTheirOneMessage)
{
    const struct {
        DWORD code;
        uint32_t id;  // 0: the empty text
    } cases[] = {
        {0, 0},         {0x3000, 343}, {0x3001, 346}, {0xffff, 345}, {0x400, 273}, {0x800, 273},
        {0xc00, 273},   {0x2000, 344}, {0x4000, 358}, {0x3002, 281}, {0x5, 0},     {0x13f1, 0},
        {0x2400, 273},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const WQ_string message = status_string(c.code, nullptr, nullptr, &strict);
        EXPECT_EQ(std::u16string(message.view()), c.id ? text(c.id) : u"");
        if (c.id) {
            // Without this, an id that is missing from the library would let two empty texts
            // compare equal.
            EXPECT_FALSE(text(c.id).empty());
        }
    }
}

TEST_F(StatusString, AComplexityResultListsTheFailedRequirementsFirst)
{
    const YlPasswordPolicy policy(8, 1, 2, 3, 0, 0);
    // Length comes first, then the failed special (1) and alphabetic (3) minimums, and after them
    // the numeric one (2), which did not fail. The case minimums are 0 and get no line.
    const WQ_string message = status_string(0x20 | 0x80 | 0x10, nullptr, nullptr, &policy);
    EXPECT_EQ(std::u16string(message.view()), line(340, 8) + line(270, 1) + line(267, 3) + line(268, 2));
    // Nothing failed that a requirement names: the length message alone.
    const YlPasswordPolicy none(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(std::u16string(status_string(0x1000, nullptr, nullptr, &none).view()), line(347, 0));
}

TEST_F(StatusString, CaseRequirementsAreListedOnlyWithAnAlphabeticMinimum)
{
    const YlPasswordPolicy without(6, 0, 0, 0, 2, 1);
    // The upper-case minimum of 2 failed, but without an alphabetic minimum it is not listed, and
    // the message for the length of 6 stands alone.
    EXPECT_EQ(std::u16string(status_string(0x100, nullptr, nullptr, &without).view()), line(347, 6));
    const YlPasswordPolicy with(6, 0, 0, 1, 2, 1);
    // One required letter brings the case lines back: the failed upper case (2) directly after the
    // length, then the alphabetic minimum (1) and the lower case (1).
    EXPECT_EQ(std::u16string(status_string(0x100, nullptr, nullptr, &with).view()),
              line(340, 6) + line(341, 2) + line(267, 1) + line(342, 1));
}

}  // namespace
