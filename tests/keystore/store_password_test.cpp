// The password store against a real yl-core and the recovery path: unlocking
// through the prompt (scripted user), three wrong passwords, cancelling, a
// wrong password handed in, the private desktop, changes and their history,
// recovery after a lost password, the salt rules, and a store made in one
// process that another unlocks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/trace.h"
#include "platform/child_process.h"
#include "standins/drivercom/drivercom_setup.h"
#include "tests/keystore/keystore_test_support.h"
#include "tests/ui/x_server.h"

namespace keystore_test {
namespace {

// The prompt scripts below type this text out again as "first password", and the near misses
// "first passwort" and "first Password" differ from it by one letter, so a new value here must be
// carried into them too.
constexpr const char16_t* password = u"first password";

// Each test starts from a newly made store, already committed, that holds one key. Tests reopen it
// through path, so what they change in memory reaches a second opener only after commit().
class PasswordStore : public ::testing::Test {
 protected:
    void SetUp() override
    {
        // The creating object lives only until SetUp returns. Tests therefore work on a store read
        // back from its file, with no password held over from the creation.
        std::unique_ptr<YL_password_key_store> created(opener.create_password_store(WQ_path(u"E:\\Stores"), password));
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->insert_key(key, nullptr));
        ASSERT_TRUE(created->commit());
        // Creation is given only a folder, so the path of the store itself has to be asked from
        // the object.
        path = created->path();
    }

    // The store opened without a password, as the provider opens it.
    std::unique_ptr<YL_password_key_store> locked()
    {
        // open_store hands back the base type; the downcast below relies on type 1 being the
        // password store. A null result passes through as null, which is why callers assert on it
        // before use.
        std::unique_ptr<YL_key_store> store(opener.open_store(path));
        EXPECT_TRUE(store);
        EXPECT_EQ(store ? store->get_type() : 0u, 1u);
        return std::unique_ptr<YL_password_key_store>(static_cast<YL_password_key_store*>(store.release()));
    }

    // base64 of 32 zero bytes under a password, as history entries hold it.
    std::string zeros_under(YL_password_key_store& store, const char16_t* p)
    {
        // The encryption works in place: the zeros are overwritten by their encrypted form, which
        // is then turned into text. Comparing this with a stored entry works because the same
        // store and password give the same bytes each time.
        uint8_t zeros[32] = {};
        EXPECT_TRUE(store.password_encrypt(p, zeros, 32));
        return utf8(WQ_string(zeros, 32, 0).get_text());
    }

    // Gives the entries in document order as "name=text", for example "H1=...", so one comparison
    // covers position, numbering and content. A store without a History node gives an empty list.
    std::vector<std::string> history(YL_password_key_store& store)
    {
        std::vector<std::string> entries;
        WQ_xml_node* h = store.document()->get_root()->find_path(u"KeyStore/Protection/History");
        // get_child returns null past the last child, which ends the loop; the test of h covers a
        // missing History node.
        for (int i = 0; h && h->get_child(i, nullptr); ++i) {
            WQ_xml_node* entry = h->get_child(i, nullptr);
            entries.push_back(utf8(entry->get_name()) + "=" + utf8(entry->get_text()));
        }
        return entries;
    }

    // Members are built in this order and destroyed in reverse. The world must come first because
    // user binds to an object inside it, and it must outlive the opener and the traces.
    store_world world;
    scripted_user& user = *world.user;
    YL_key_store opener{nullptr};
    YL_encryption_key key = make_key(guid_n(1), u"One", 1);
    WQ_path path;
    // Built before SetUp runs, so it can also hold lines from making the store. Tests clear it
    // where an earlier line could satisfy a later check.
    traces lines;
};

TEST_F(PasswordStore, ThePromptUnlocksTheStoreOnceAndDeliversItsKeys)
{
    auto store = locked();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->password_set());
    yl_drivercom::drivercom_counters* counters = yl_drivercom::map_counters();
    ASSERT_NE(counters, nullptr);
    // The counters are compared with these starting values, since making the store in SetUp may
    // already have moved them.
    const uint32_t begins = yl_drivercom::read_counter(counters->begins);
    const uint32_t ends = yl_drivercom::read_counter(counters->ends);
    // The wrong entry ends the first dialog and brings up a second, where the right password
    // unlocks the store. That makes two ended windows from a single get_keys call.
    user.script("type wrong one\nkey enter\ntype first password\nkey enter\n");
    YL_encryption_keys keys;
    ASSERT_TRUE(store->get_keys(keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(secret_of(keys[0]), secret_of(key));
    EXPECT_EQ(user.windows_ended(), 2);
    EXPECT_TRUE(lines.saw("YL_password_key_store::verify_password: Decrypted data failed verification!\n"));
    // The unit of work is bracketed on the prompt thread.
    EXPECT_EQ(yl_drivercom::read_counter(counters->begins), begins + 1);
    // Two dialogs were shown, yet each counter rose by one: a single begin and end enclose the
    // whole series of attempts, not each window.
    EXPECT_EQ(yl_drivercom::read_counter(counters->ends), ends + 1);
    // The dialog named the store's drive, and nothing typed was traced.
    EXPECT_TRUE(has_line(user.transcript(), {"1236:static:\"E:\\\\\""}));
    EXPECT_FALSE(lines.saw("first password"));
    for (const std::string& line : user.transcript()) EXPECT_EQ(line.find("first password"), std::string::npos);

    // Unlocked: no second prompt, and no prompt thread either: the held
    // password is delivered on the caller's own thread.
    user.script("");
    // A default id stands for no thread, so if the expected trace never appears the comparison at
    // the end fails instead of passing by chance.
    std::thread::id delivered_on;
    // This relies on the observer being called on the thread that writes the trace, so the id
    // taken here is that of the thread delivering the password.
    const trace_observer_id watch = add_trace_observer([&](std::u16string_view text) {
        if (text.find(u"Password already set, delivering that.") != std::u16string_view::npos)
            delivered_on = std::this_thread::get_id();
    });
    // A fresh list is needed for a plain result, because get_keys appends to whatever the list
    // already holds.
    YL_encryption_keys again;
    ASSERT_TRUE(store->get_keys(again));
    // The observer captures delivered_on by reference, so it has to be removed before that
    // variable goes out of scope.
    remove_trace_observer(watch);
    EXPECT_EQ(user.windows_ended(), 2);
    EXPECT_TRUE(lines.saw("YL_password_key_store::password_thread: Password already set, delivering that."));
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
}

TEST_F(PasswordStore, ThreeWrongPasswordsOrCancelRefuseTheStoreUntilAuthenticateAsksAgain)
{
    const struct {
        const char* name;
        const char* script;
        // Dialogs that end before the store gives up. In the first two scripts the right password
        // follows the point of refusal, so one dialog too many would unlock the store and fail the
        // case: "three wrong" must stop after 3 although a fourth entry is waiting.
        int windows;
    } cases[] = {
        {"three wrong", "type a\nkey enter\ntype b\nkey enter\ntype c\nkey enter\ntype first password\nkey enter\n", 3},
        {"cancel", "key escape\ntype first password\nkey enter\n", 1},
        {"wrong then cancel", "type a\nkey enter\nclick 2\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal is remembered by the store object, so each case needs a new one.
        auto store = locked();
        ASSERT_TRUE(store);
        // The count runs on through all the cases, so each case measures the difference from here.
        const int before = user.windows_ended();
        user.script(c.script);
        lines.clear();
        uint8_t session_key[32];
        EXPECT_FALSE(store->get_session_key(session_key));
        EXPECT_TRUE(lines.saw("YL_password_key_store::get_session_key: Failed to get correct password from user!\n"));
        EXPECT_EQ(user.windows_ended() - before, c.windows);
        // True after a refusal as well: it says that the asking has come to an outcome, not that
        // the password was right.
        EXPECT_TRUE(store->password_set());
        // Refused: the second request fails at once, without a dialog, and
        // a list that held a record already holds just that one.
        YL_encryption_keys keys;
        // A record placed in the list beforehand shows that a failed get_keys neither clears the
        // list nor adds to it.
        keys.add(make_key(guid_n(7), u"Held", 7));
        EXPECT_FALSE(store->get_keys(keys));
        EXPECT_TRUE(lines.saw("YL_key_store::get_keys: Unable to get session key!\n"));
        EXPECT_EQ(user.windows_ended() - before, c.windows);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].guid()->Data1, 7u);
        // Keeping the outcome asks nobody; not keeping it asks again.
        EXPECT_FALSE(store->authenticate(true));
        EXPECT_EQ(user.windows_ended() - before, c.windows);
        user.script("type first password\nkey enter\n");
        // Passing false drops the remembered refusal and prompts again. The right password is
        // accepted at once, so exactly one window is added: after three wrong entries the total is
        // 4.
        EXPECT_TRUE(store->authenticate(false));
        EXPECT_EQ(user.windows_ended() - before, c.windows + 1);
        // The store's keys come after what the list held.
        ASSERT_TRUE(store->get_keys(keys));
        // One record held from before plus the one in the store; a list rebuilt from scratch would
        // have only one.
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].guid()->Data1, 7u);
        EXPECT_EQ(secret_of(keys[1]), secret_of(key));
    }
}

TEST_F(PasswordStore, AWrongPasswordHandedInIsRefusedAndNeverUnwrapsAWrongKey)
{
    // A wrong password does not make the opening itself fail. The object comes back non-null, and
    // the refusal shows when keys are requested.
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(path, u"not the password"));
    ASSERT_TRUE(store);
    EXPECT_TRUE(lines.saw("YL_password_key_store::verify_password: Decrypted data failed verification!\n"));
    EXPECT_TRUE(lines.saw("YL_password_key_store::init_password_key_store: The given password failed verification"));
    // This script would unlock the store if a dialog came up, so the failure below, together with
    // zero ended windows, shows that nobody was asked.
    user.script("type first password\nkey enter\n");
    YL_encryption_keys keys;
    EXPECT_FALSE(store->get_keys(keys));
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(user.windows_ended(), 0);  // refused as after a failed prompt
    uint8_t buffer[32] = {};
    EXPECT_FALSE(store->session_decrypt(buffer, sizeof buffer, nullptr));

    // The refusal belongs to the first object and not to the file, so a second opener with the
    // right password gets the key. The list is still empty here, which makes keys[0] the stored
    // record.
    std::unique_ptr<YL_password_key_store> right(opener.open_password_store(path, password));
    ASSERT_TRUE(right);
    ASSERT_TRUE(right->get_keys(keys));
    EXPECT_EQ(secret_of(keys[0]), secret_of(key));
}

// A password that does not verify never unwraps: neither a wrong old
// password given to a change (which would re-wrap a wrong session key under
// the new password and lose every key), nor the held password once a change
// has put the store under another one.
TEST_F(PasswordStore, APasswordThatFailsVerificationNeverUnwrapsTheSessionKey)
{
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(path, password));
    ASSERT_TRUE(store);
    uint8_t session_key[32] = {};
    // This overload takes the password from the caller and checks it against the verification data
    // before unwrapping, so the password held by the store, which is right, does not help.
    EXPECT_FALSE(store->get_session_key(u"not the password", session_key));
    EXPECT_TRUE(lines.saw("YL_password_key_store::get_session_key: Failed to decrypt session key with password!\n"));
    lines.clear();
    EXPECT_FALSE(store->change_password(u"not the password", u"second"));
    EXPECT_TRUE(lines.saw("YL_password_key_store::change_password: Unable to retrieve session key using old key!\n"));
    // The failed change must leave the protection data as it was: the old password still verifies
    // and the intended new one does not.
    EXPECT_TRUE(store->verify_password(password));
    EXPECT_FALSE(store->verify_password(u"second"));
    // Writes the state after the failed change to the file, so that the reopening at the end of
    // the test checks that state as well.
    ASSERT_TRUE(store->commit());

    // The held password stays the old one after a change: it no longer
    // unwraps, and no key comes out under a wrong session key.
    ASSERT_TRUE(store->change_password(nullptr, u"second"));
    // A null old password made the change use the held one, "first password". The store is now
    // under "second" while the object still holds the first, so its next request is refused.
    YL_encryption_keys keys;
    EXPECT_FALSE(store->get_keys(keys));
    EXPECT_TRUE(keys.empty());

    // The change to "second" was not committed, so the file is still under the first password and
    // its key is intact.
    std::unique_ptr<YL_password_key_store> reopened(opener.open_password_store(path, password));
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(reopened->get_keys(keys));
    EXPECT_EQ(secret_of(keys[0]), secret_of(key));
}

// A password that failed verification, typed at the prompt or handed in,
// is not kept with its derived key: checking it again derives the key anew.
TEST_F(PasswordStore, ARefusedPasswordIsNotKeptWithItsKey)
{
    constexpr const char16_t* slip = u"first passwort";
    // Traced when a key is derived from a password, so counting this line tells a new derivation
    // from the reuse of a kept key.
    const std::string derivation = "Crypto_lib::generate_password_key: Calling wqencryption api to generate the password.\n";
    const struct {
        const char* name;
        // Takes the owning pointer by reference because the "handed in" case replaces the store
        // with one opened under the wrong password.
        std::function<void(std::unique_ptr<YL_password_key_store>&)> refuse;
    } cases[] = {
        {"verify_password", [&](auto& store) { EXPECT_FALSE(store->verify_password(slip)); }},
        {"get_session_key",
         [&](auto& store) {
             uint8_t session_key[32];
             EXPECT_FALSE(store->get_session_key(slip, session_key));
         }},
        {"handed in", [&](auto& store) { store.reset(opener.open_password_store(path, slip)); }},
        {"typed at the prompt",
         [&](auto& store) {
             // The wrong entry is followed by the right one, so the store ends up unlocked. The
             // refused password's key must not remain even then.
             user.script("type first passwort\nkey enter\ntype first password\nkey enter\n");
             EXPECT_TRUE(store->authenticate(false));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<YL_password_key_store> store = locked();
        ASSERT_TRUE(store);
        c.refuse(store);
        ASSERT_TRUE(store);
        // The refusal itself derived a key, so the traces are cleared to leave only the check
        // below in the count.
        lines.clear();
        EXPECT_FALSE(store->verify_password(slip));
        // One derivation is expected; a count of 0 would mean that the key of the refused password
        // had been kept.
        EXPECT_EQ(lines.count(derivation), 1) << lines.all();
    }
}

TEST_F(PasswordStore, AKeyThatCannotBeEncryptedIsNotInsertedAndTheKeyItReplacedStaysGone)
{
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(path, u"wrong"));
    ASSERT_TRUE(store);
    // The id is that of the record already in the store. The old record is removed before the new
    // secret is encrypted, so when encryption fails neither is left. This stays in memory, as
    // nothing is committed.
    EXPECT_FALSE(store->insert_key(make_key(guid_n(1), u"Replacement", 9), nullptr));
    EXPECT_TRUE(lines.saw("YL_key_store::session_encrypt: Unable to get session key from key store!\n"));
    YL_encryption_keys keys;
    // With its only record gone the store has nothing to list, and the call reports that as false.
    EXPECT_FALSE(store->get_public_keys(keys));
    EXPECT_TRUE(keys.empty());
    // A record without a secret needs no session key.
    YL_encryption_key public_only = make_key(guid_n(2), u"Public", 0);
    // Without a secret there is nothing to encrypt, so the insertion succeeds even though this
    // store was refused its session key.
    public_only.clear_secret();
    EXPECT_TRUE(store->insert_key(public_only, nullptr));
    ASSERT_TRUE(store->get_public_keys(keys));
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(store->document()->get_root()->find_path(u"KeyStore/Keys/Key/KeyData/Secret"), nullptr);
}

TEST_F(PasswordStore, ThePrivateDesktopIsUsedWhenTheSettingIsTheNumberOne)
{
    // Both type and value count: only a number equal to 1 turns the desktop on. The value column
    // is not used by the text row, which writes the string "1".
    const struct {
        const char* name;
        bool number;
        DWORD value;
        bool desktop;
    } cases[] = {{"1", true, 1, true}, {"2", true, 2, false}, {"text 1", false, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.number)
            world.box.set_dword(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"UsePrivateDesktop", c.value);
        else
            world.box.set_string(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"UsePrivateDesktop", u"1");
        // Opened after the setting is written, so each case sees its own value.
        auto store = locked();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->private_desktop(), c.desktop);
        // The transcript grows from case to case. Only the lines after this position are examined,
        // otherwise the "desktop show" of the first case would be found in the later ones.
        const size_t before = user.transcript().size();
        user.script("type first password\nkey enter\n");
        YL_encryption_keys keys;
        ASSERT_TRUE(store->get_keys(keys));
        const std::vector<std::string> all = user.transcript();
        const std::vector<std::string> lines_now(all.begin() + static_cast<long>(before), all.end());
        // Show and hide must appear together or not at all, so a desktop that was shown is also
        // put away once the prompt is over.
        EXPECT_EQ(has_line(lines_now, {"desktop show WequinSLP"}), c.desktop);
        EXPECT_EQ(has_line(lines_now, {"desktop hide WequinSLP"}), c.desktop);
    }
}

TEST_F(PasswordStore, HistoryKeepsTheNewestFirstAndEnforcesTheReuseThreshold)
{
    // Passwords p1 (the creation's) to p5: H1 is p5, H5 is p1.
    const std::u16string context =
        u"<context><policies><password_reuse_threshold>2</password_reuse_threshold>"
        u"<local_keys_recovery_key>{00112233-4455-6677-8899-AABBCCDDEEFF}</local_keys_recovery_key></policies></context>";
    // The policies are given to the opener and apply to the stores it makes or opens, here with a
    // reuse threshold of 2.
    YL_key_store context_opener(context.c_str());
    std::unique_ptr<YL_password_key_store> store(context_opener.create_password_store(WQ_path(u"C:\\Stores"), u"p1"));
    ASSERT_TRUE(store);
    const char16_t* passwords[] = {u"p1", u"p2", u"p3", u"p4", u"p5"};
    // Runs from p1 to p2 up to p4 to p5. Four changes and the creation make five history entries.
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(store->change_password(passwords[i - 1], passwords[i]));
    const std::vector<std::string> entries = history(*store);
    ASSERT_EQ(entries.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(entries[i], "H" + std::to_string(i + 1) + "=" + zeros_under(*store, passwords[4 - i]));

    const struct {
        const char16_t* candidate;
        bool accepted;
    } cases[] = {{u"p5", false}, {u"p4", false}, {u"p3", true}, {u"p1", true}, {u"fresh", true}};
    // With a threshold of 2 the entries H1 (p5) and H2 (p4) are refused. p3 does match an entry,
    // but that is number 3 and out of range, so it is accepted, as is p1 at H5.
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.candidate));
        EXPECT_EQ(store->verify_password_history(c.candidate), c.accepted);
    }
    EXPECT_TRUE(lines.saw("YL_password_key_store::verify_password_history: Found a history node with number: 3\n"));
    EXPECT_TRUE(lines.saw("YL_password_key_store::verify_password_history: Node not in history range.\n"));

    // Only the newest entry counts for the last password; the change itself
    // refuses nothing.
    EXPECT_FALSE(store->verify_last_password(u"p5"));
    EXPECT_TRUE(lines.saw("YL_password_key_store::verify_last_password: New password matches last password.\n"));
    EXPECT_TRUE(store->verify_last_password(u"p4"));
    EXPECT_TRUE(lines.saw("YL_password_key_store::verify_last_password: Found the 1st history node with number: 1\n"));
    // Reuse is refused only by the two verify calls, so a caller that wants the policy kept has to
    // make them before the change.
    EXPECT_TRUE(store->change_password(u"p5", u"p5"));

    // Without a threshold every password is accepted; without a history
    // nothing is refused either.
    YL_key_store no_threshold(
        u"<context><policies><password_reuse_threshold>0</password_reuse_threshold></policies></context>");
    // The changes above were not committed, so the file opened here is still under p1, the
    // password tried next; a threshold of 0 accepts it all the same.
    std::unique_ptr<YL_password_key_store> plain(no_threshold.open_password_store(store->path(), nullptr));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->verify_password_history(u"p1"));
    // Only the document in memory loses its history. The store keeps its threshold of 2, so p5
    // passes for want of entries and not for want of a policy.
    store->document()->get_root()->find_path(u"KeyStore/Protection/History")->destroy();
    EXPECT_TRUE(store->verify_password_history(u"p5"));
    EXPECT_TRUE(store->verify_last_password(u"p5"));
    EXPECT_TRUE(lines.saw("No history to check against -> Verification succeeded.\n"));
    EXPECT_TRUE(lines.saw("No history to check against -> No last password.\n"));
}

TEST_F(PasswordStore, ThreeHundredChangesKeepExactlyTheNewest256Entries)
{
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(path, password));
    ASSERT_TRUE(store);
    // Back and forth between two passwords, so each key is derived once.
    const char16_t* passwords[2] = {u"password a", u"password b"};
    ASSERT_TRUE(store->change_password(password, passwords[0]));
    // For i = 1 the change goes from a to b, for i = 2 from b to a, so the old password given is
    // the one set in the round before.
    for (int i = 1; i < 300; ++i) ASSERT_TRUE(store->change_password(passwords[(i + 1) % 2], passwords[i % 2])) << i;
    const std::string under[2] = {zeros_under(*store, passwords[0]), zeros_under(*store, passwords[1])};
    const std::vector<std::string> entries = history(*store);
    // The creation and 300 changes make 301 entries, of which the oldest 45 are dropped.
    ASSERT_EQ(entries.size(), 256u);
    // The 300th change set password b (i = 299): H1 is b, H2 a, ...
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(entries[i], "H" + std::to_string(i + 1) + "=" + under[(i + 1) % 2]) << i;
    ASSERT_TRUE(store->commit());
    // Password b was set last, by i = 299. Getting the key back shows that 300 re-wraps left the
    // session key intact.
    std::unique_ptr<YL_password_key_store> reopened(opener.open_password_store(path, passwords[1]));
    ASSERT_TRUE(reopened);
    YL_encryption_keys keys;
    ASSERT_TRUE(reopened->get_keys(keys));
    EXPECT_EQ(secret_of(keys[0]), secret_of(key));
}

TEST_F(PasswordStore, AFullHistoryLosesItsOldestEntriesAndTextlessOnes)
{
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(path, password));
    ASSERT_TRUE(store);
    // 300 entries of other names, one of them without text.
    WQ_xml_node* h = store->document()->get_root()->find_path(u"KeyStore/Protection/History");
    while (WQ_xml_node* child = h->get_child(0, nullptr)) child->destroy();
    // Old1 stands first and so counts as the newest. With 300 entries the list is already above
    // the limit before the change adds one more.
    for (int i = 1; i <= 300; ++i) {
        WQ_xml_node* entry = h->add_child(WQ_stringf(u"Old%d", i).get_text());
        if (i != 7) entry->set_text(WQ_stringf(u"entry%d", i).get_text());
    }
    // The new entry goes in front, entries without text are dropped and the rest are renumbered,
    // then the list is cut to 256. Of the 300 entries with text now present, entry257 to entry300
    // fall away.
    ASSERT_TRUE(store->change_password(password, u"newest"));
    const std::vector<std::string> entries = history(*store);
    ASSERT_EQ(entries.size(), 256u);
    EXPECT_EQ(entries[0], "H1=" + zeros_under(*store, u"newest"));
    EXPECT_EQ(entries[1], "H2=entry1");
    // Before the gap an entry's new number is one higher than its old one (entry6 becomes H7).
    // Dropping entry 7 cancels that shift, so from entry8 on the two numbers agree.
    EXPECT_EQ(entries[6], "H7=entry6");
    EXPECT_EQ(entries[7], "H8=entry8");  // the entry without text is gone
    EXPECT_EQ(entries[255], "H256=entry256");
}

TEST_F(PasswordStore, AChangeRewrapsTheSameSessionKeyAndKeepsTheHeldPassword)
{
    std::unique_ptr<YL_password_key_store> store(opener.open_password_store(path, password));
    ASSERT_TRUE(store);
    uint8_t before[32], after[32];
    ASSERT_TRUE(store->get_session_key(password, before));
    // Copied into a string because the change below alters the element's text.
    const std::string signature = utf8(store->document()->get_root()->find_path(u"KeyStore/Protection/Signature")->get_text());
    // Without an old password the held one unwraps the key.
    ASSERT_TRUE(store->change_password(nullptr, u"second"));
    ASSERT_TRUE(store->get_session_key(u"second", after));
    // Only the wrapping changes. Secrets already encrypted under the session key stay readable
    // without being written again.
    EXPECT_EQ(std::memcmp(before, after, 32), 0);
    EXPECT_TRUE(store->verify_password(u"second"));
    EXPECT_FALSE(store->verify_password(password));
    EXPECT_NE(utf8(store->document()->get_root()->find_path(u"KeyStore/Protection/Signature")->get_text()), signature);
    // The object goes on holding the password it was opened with, so after a change it must be
    // reopened, or given the new password explicitly.
    EXPECT_EQ(utf8(store->request_password()), utf8(password));
    ASSERT_TRUE(store->commit());

    // A store without its wrapped session key cannot be changed.
    std::unique_ptr<YL_password_key_store> other(opener.open_password_store(path, u"second"));
    ASSERT_TRUE(other);
    lines.clear();
    // Asserted first so that a wrong path stops the test here instead of calling destroy() on
    // null.
    ASSERT_TRUE(other->document()->get_root()->find_path(u"KeyStore/Protection/Password/SessionKey"));
    other->document()->get_root()->find_path(u"KeyStore/Protection/Password/SessionKey")->destroy();
    // The old password is right, so the failure can only come from the missing session key
    // element.
    EXPECT_FALSE(other->change_password(u"second", u"third"));
    EXPECT_TRUE(lines.saw("YL_password_key_store::change_password: Unable to retrieve session key using old key!\n"));
}

TEST_F(PasswordStore, RecoveryAfterALostPasswordSetsANewOneAndKeepsTheHistory)
{
    auto store = locked();
    ASSERT_TRUE(store);
    // Unlike a password change, recovery adds no history entry, so the list is compared whole
    // before and after.
    const std::vector<std::string> history_before = history(*store);
    ASSERT_TRUE(store->recover(u"new password"));
    EXPECT_EQ(history(*store), history_before);
    ASSERT_TRUE(store->commit());

    std::unique_ptr<YL_password_key_store> reopened(opener.open_password_store(path, u"new password"));
    ASSERT_TRUE(reopened);
    YL_encryption_keys keys;
    ASSERT_TRUE(reopened->get_keys(keys));
    EXPECT_EQ(secret_of(keys[0]), secret_of(key));
    // Recovery wraps the session key under the new password in place of the lost one, so the old
    // password no longer verifies.
    EXPECT_FALSE(reopened->verify_password(password));

    // Without the recovery key nothing changes.
    reopened->document()->get_root()->find_path(u"KeyStore/Protection/Recovery/RecoveryKey")->set_text(
        u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    lines.clear();
    EXPECT_FALSE(reopened->recover(u"third"));
    EXPECT_TRUE(lines.saw("YL_password_key_store::recover: Unable to retrieve the session key via the recovery key!\n"));
    // The failed recovery left the protection data alone: the password from before still verifies.
    EXPECT_TRUE(reopened->verify_password(u"new password"));
}

TEST_F(PasswordStore, TheSaltRules)
{
    // Each case writes these bytes back before editing, so no case inherits the salt of the one
    // before.
    const std::string original = wq::test::read_host_file(world.host(path.get_text()));
    const struct {
        const char* name;
        const char16_t* salt;  // null: no KeySalt at all
        bool unlocks;
        // Looked for only when the store must stay locked; rows that unlock leave it empty.
        const char* trace;
    } cases[] = {
        {"no KeySalt", nullptr, true, ""},
        {"31 bytes", u"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false, "YL_password_key_store::get_salt: salt data size is wrong!\n"},
        {"33 bytes", u"AANCHuHRBdwMWTyNGV5FImUXTkXKLWTRILvdCajaDi0y", false, "YL_password_key_store::get_salt: salt data size is wrong!\n"},
        {"empty", u"", false, "YL_password_key_store::get_salt: No salt data!\n"},
        {"other 32 bytes", u"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true, ""},
    };
    // A KeySalt that is present must decode to exactly 32 bytes, while an absent one is accepted.
    // The texts for 31, 32 and 33 bytes are all 44 characters long and differ in their padding, so
    // only the decoded size can tell them apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wq::test::write_host_file(world.host(path.get_text()), original);
        set_element(path, u"KeyStore/Protection/KeySalt", c.salt);
        lines.clear();
        // Opening without a password has to succeed even with a bad salt, since the salt matters
        // only once a key is derived from a password.
        std::unique_ptr<YL_key_store> listed(opener.open_store(path));
        ASSERT_TRUE(listed);
        std::unique_ptr<YL_password_key_store> store(opener.open_password_store(path, password));
        ASSERT_TRUE(store);
        YL_encryption_keys keys;
        EXPECT_EQ(store->get_keys(keys), c.unlocks);
        if (c.unlocks) {
            EXPECT_EQ(secret_of(keys[0]), secret_of(key));
        } else {
            EXPECT_TRUE(lines.saw(c.trace)) << lines.all();
        }
    }
}

TEST_F(PasswordStore, VerificationAndSessionKeyOfTheWrongSizeOrFormCannotUnlock)
{
    const std::string original = wq::test::read_host_file(world.host(path.get_text()));
    const struct {
        const char* name;
        const char16_t* element;
        const char16_t* text;  // null: the element is removed
        // Names the check expected to refuse, so a case cannot pass because some other step
        // failed. "AAAA" decodes to 3 bytes and stops at the verification; the long session key
        // decodes to 36 bytes instead of 32 and is reached only after the password has verified.
        const char* trace;
    } cases[] = {
        {"short verification", u"KeyStore/Protection/Password/Verification", u"AAAA",
         "YL_password_key_store::verify_password: Verification data is of wrong size!\n"},
        {"verification not base64", u"KeyStore/Protection/Password/Verification", u"%%%%%%%%",
         "YL_password_key_store::verify_password: Verification data is of wrong size!\n"},
        {"empty verification", u"KeyStore/Protection/Password/Verification", u"",
         "YL_password_key_store::verify_password: Verification node is missing its content!\n"},
        {"no verification", u"KeyStore/Protection/Password/Verification", nullptr,
         "YL_password_key_store::verify_password: Failed to find the verification node!\n"},
        {"long session key", u"KeyStore/Protection/Password/SessionKey",
         u"AANCHuHRBdwMWTyNGV5FImUXTkXKLWTRILvdCajaDi0yISIj",
         "YL_password_key_store::get_session_key: Session key is of wrong size!\n"},
        {"no session key", u"KeyStore/Protection/Password/SessionKey", nullptr,
         "YL_password_key_store::get_session_key: Failed to find the session key node!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wq::test::write_host_file(world.host(path.get_text()), original);
        set_element(path, c.element, c.text);
        lines.clear();
        std::unique_ptr<YL_password_key_store> store(opener.open_password_store(path, password));
        ASSERT_TRUE(store);
        YL_encryption_keys keys;
        EXPECT_FALSE(store->get_keys(keys));
        EXPECT_TRUE(keys.empty());
        EXPECT_TRUE(lines.saw(c.trace)) << lines.all();
    }
}

TEST_F(PasswordStore, AStoreMadeHereIsUnlockedByAnotherProcessOnlyWithItsPassword)
{
    // Runs the helper once and returns the line it printed. "(no answer)" matches neither expected
    // result, so a helper that fails to start or prints nothing fails the test.
    auto unlock = [&](const char16_t* p) {
        auto child = wq::platform::child_process::start(STORE_HELPER, {"unlock", utf8(path.get_text()), utf8(p)});
        std::string line;
        if (!child || !child->read_line(line)) return std::string("(no answer)");
        child->wait();
        return line;
    };
    EXPECT_EQ(unlock(password), "keys 1 " + hex_of(secret_of(key)));
    // Differs from the right password only in the case of one letter.
    EXPECT_EQ(unlock(u"first Password"), "refused");
}

TEST_F(PasswordStore, AnotherProcessAsksForThePasswordInARealWindow)
{
    wq::test::x_server server;
    if (!server.running()) GTEST_SKIP() << "no X server for this test: " << server.why();
    // No password is on the command line in this mode, so the helper can get it only through its
    // window.
    auto child = wq::platform::child_process::start(STORE_HELPER, {"prompt", utf8(path.get_text())},
                                                    {"DISPLAY=" + server.display(), "WQ_UI_BACKEND=x11"});
    ASSERT_TRUE(child);
    child->close_input();
    // Waits until the dialog is visible. Keys sent earlier would be lost, since the calls below
    // name no window and go to whichever has the focus.
    ASSERT_EQ(server.xdotool({"search", "--sync", "--onlyvisible", "--name", "Key Store Password"}), 0);
    ASSERT_EQ(server.xdotool({"type", "--delay", "15", "--", "first password"}), 0);
    ASSERT_EQ(server.xdotool({"key", "Return"}), 0);
    std::string line;
    ASSERT_TRUE(child->read_line(line));
    EXPECT_EQ(line, "keys 1 " + hex_of(secret_of(key)));
    child->wait();
}

TEST_F(PasswordStore, CreationNeedsTheCoreServicesRandomNumbers)
{
    // The core is stopped only now because SetUp needs it to make the store that every test starts
    // with.
    world.core->stop();
    world.core.reset();
    // Closes the message box that reports the failure.
    user.script("key enter\n");
    EXPECT_FALSE(opener.create_password_store(WQ_path(u"C:\\Stores"), u"pw"));
    EXPECT_TRUE(lines.saw("YL_password_key_store::create_password_key_store: Failed to generate a session key!\n"));
    // The user was told in a message box.
    EXPECT_EQ(user.windows_ended(), 1);
    // A failed creation must leave no file behind. The store from SetUp is on the E: drive and so
    // does not show up in this listing.
    EXPECT_TRUE(store_world::names_in(world.c_drive + "/Stores").empty());
}

}  // namespace
}  // namespace keystore_test
