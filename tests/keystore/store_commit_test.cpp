// The commit of a store file: a store without keys goes, every failing
// write, flush and rename leaves the previous file exactly as it was and no
// temporary behind, leftovers of crashed commits are ignored and swept, a
// file system that cannot rename over a file gets the backup-and-restore
// steps, and a process killed at any moment of a password change leaves a
// store that opens with the old or the new password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "platform/child_process.h"
#include "platform/files.h"
#include "tests/fixtures/syscall_fault.h"
#include "tests/keystore/keystore_test_support.h"

namespace keystore_test {
namespace {

using wq::platform::sys_calls;
using wq::test::scoped_syscall_fault;

constexpr const char16_t* password = u"first password";

class StoreCommit : public ::testing::Test {
 protected:
    void SetUp() override
    {
        store.reset(opener.create_password_store(WQ_path(u"C:\\Stores"), password));
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->insert_key(make_key(guid_n(1), u"One", 1), nullptr));
        ASSERT_TRUE(store->commit());
        host = world.host(store->path().get_text());
        folder = world.c_drive + "/Stores";
    }

    // Some 32-byte session key, for a store that has none of its own.
    static const uint8_t* store_key()
    {
        static const uint8_t key[32] = {7};
        return key;
    }
    std::string file_name() const { return utf8(store->path().file_name().get_text()); }
    std::vector<std::string> only_the_store() const { return {file_name()}; }

    // Renames key 1, so the next commit has something new to write.
    void change(const char16_t* name)
    {
        YL_key_id id;
        id.set_guid(guid_n(1));
        ASSERT_TRUE(store->rename_key(id, name));
    }

    store_world world;
    YL_key_store opener{nullptr};
    std::unique_ptr<YL_password_key_store> store;
    std::string host, folder;
    traces lines;
};

TEST_F(StoreCommit, AStoreWithoutKeysIsRemovedAndASecondCommitHasNothingToRemove)
{
    YL_key_id id;
    id.set_guid(guid_n(1));
    ASSERT_TRUE(store->delete_key(id));
    EXPECT_TRUE(store->commit());
    EXPECT_TRUE(store_world::names_in(folder).empty());
    EXPECT_FALSE(store->commit());
}

class StoreCommitFaults : public StoreCommit {
 public:
    const std::string& host_path() const { return host; }
    void rename_to(const char16_t* name) { change(name); }
    bool commit() { return store->commit(); }
    std::vector<std::string> names() const { return store_world::names_in(folder); }
    std::vector<std::string> expected_names() const { return only_the_store(); }
};

// Fails the nth call of one system call during a commit, for every n the
// commit reaches: each failed commit leaves the previous bytes and nothing
// else in the folder; once n is past the commit's calls, it succeeds.
template <typename R, typename... A>
void fail_each_call(StoreCommitFaults& t, const char* what, R (*sys_calls::*entry)(A...), int error,
                    const std::string& previous, int& failures)
{
    for (int n = 1; n < 50; ++n) {
        SCOPED_TRACE(std::string(what) + " call " + std::to_string(n) + " errno " + std::to_string(error));
        wq::test::write_host_file(t.host_path(), previous);
        t.rename_to(u"Renamed");
        bool committed = false;
        int calls = 0;
        {
            scoped_syscall_fault fault(entry, n, error);
            committed = t.commit();
            calls = fault.calls();
        }
        EXPECT_EQ(t.names(), t.expected_names());
        if (calls < n) {
            EXPECT_TRUE(committed);
            EXPECT_NE(wq::test::read_host_file(t.host_path()), previous);
            return;
        }
        ++failures;
        EXPECT_FALSE(committed);
        EXPECT_EQ(wq::test::read_host_file(t.host_path()), previous);
        t.rename_to(u"One");
    }
    ADD_FAILURE() << "the commit never got past its " << what << " calls";
}

TEST_F(StoreCommitFaults, EveryFailingWriteFlushOrRenameKeepsThePreviousStore)
{
    const std::string previous = wq::test::read_host_file(host);
    for (int error : {ENOSPC, EIO}) {
        int writes = 0, flushes = 0, renames = 0;
        fail_each_call(*this, "write", &sys_calls::write, error, previous, writes);
        fail_each_call(*this, "fsync", &sys_calls::fsync, error, previous, flushes);
        fail_each_call(*this, "rename", &sys_calls::renameat, error, previous, renames);
        // The temporary file's write, its flush and the folder's flush, the rename.
        EXPECT_GE(writes, 1);
        EXPECT_EQ(flushes, 2);
        EXPECT_EQ(renames, 1);
    }
    EXPECT_TRUE(lines.saw("YL_password_key_store::commit: Failed to write the new keystore file: "));
    EXPECT_TRUE(lines.saw("YL_password_key_store::commit: Failed to replace the keystore file: "));
    EXPECT_TRUE(lines.saw("YL_password_key_store::commit: Failed to flush the keystore folder: "));
}

TEST_F(StoreCommit, AnEmptyFileIsOverwrittenAndNotRestored)
{
    wq::test::write_host_file(host, "");
    change(u"Renamed");
    {
        scoped_syscall_fault fault(&sys_calls::write, 1, ENOSPC);
        EXPECT_FALSE(store->commit());
    }
    EXPECT_EQ(wq::test::read_host_file(host), "");
    EXPECT_EQ(store_world::names_in(folder), only_the_store());
    EXPECT_TRUE(store->commit());
    std::unique_ptr<YL_key_store> reopened(opener.open_store(store->path()));
    ASSERT_TRUE(reopened);
    YL_encryption_keys keys;
    ASSERT_TRUE(reopened->get_public_keys(keys));
    const char16_t* name = nullptr;
    ASSERT_TRUE(keys[0].get_name(&name));
    EXPECT_EQ(utf8(name), "Renamed");
}

TEST_F(StoreCommit, AFileThatCannotBeReadFirstIsNotOverwritten)
{
    const std::string previous = wq::test::read_host_file(host);
    change(u"Renamed");
    {
        scoped_syscall_fault fault(&sys_calls::read, 1, EIO);
        EXPECT_FALSE(store->commit());
    }
    EXPECT_TRUE(lines.saw("YL_key_store::read_contents: Failed to read keystore file: "));
    EXPECT_TRUE(lines.saw("YL_password_key_store::commit: Failed to save previous keystore file!\n"));
    EXPECT_EQ(wq::test::read_host_file(host), previous);
    EXPECT_EQ(store_world::names_in(folder), only_the_store());
}

TEST_F(StoreCommit, AFileGrownBeyondAnyStoreIsNeitherReadNorOverwritten)
{
    const struct {
        uint64_t size;
        const char* trace;
    } cases[] = {
        {uint64_t{100} << 20, "YL_key_store::read_contents: Key store file is larger than the limit of 67108864 bytes!\n"},
        {uint64_t{4} << 30, "YL_key_store::read_contents: Keystore size exceeds 4 GB!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fs::resize_file(host, c.size);  // sparse: costs no disk
        lines.clear();
        EXPECT_FALSE(store->commit());
        EXPECT_TRUE(lines.saw(c.trace)) << lines.all();
        EXPECT_TRUE(lines.saw("YL_password_key_store::commit: Failed to save previous keystore file!\n"));
        EXPECT_EQ(fs::file_size(host), c.size);
        EXPECT_EQ(store_world::names_in(folder), only_the_store());
    }
}

TEST_F(StoreCommit, LeftoversOfCrashedCommitsAreIgnoredAndSweptByTheNextCommit)
{
    const std::string leftover = "." + file_name() + ".tmp-0123456789abcdef";
    const std::string other = ".{01234567-89AB-CDEF-0123-456789ABCDEF}.wks.tmp-fedcba9876543210";
    wq::test::write_host_file(folder + "/" + leftover, "<KeyStore><Protec");
    wq::test::write_host_file(folder + "/" + other, "");
    // What a store search sees.
    wq::platform::find_data found;
    ASSERT_TRUE(wq::platform::find_first_file(u"C:\\Stores\\*.wks", found));
    EXPECT_EQ(wq::platform::to_utf8(found.name), file_name());
    std::unique_ptr<YL_key_store> opened(opener.open_store(store->path()));
    EXPECT_TRUE(opened);

    change(u"Renamed");
    ASSERT_TRUE(store->commit());
    EXPECT_EQ(store_world::names_in(folder), only_the_store());
    // The file that took the store's place was made for its owner alone.
    EXPECT_EQ(fs::status(host).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreCommit, WithoutRenameOverAFileTheBackupIsWrittenBackWhenSavingFails)
{
    const std::string previous = wq::test::read_host_file(host);
    change(u"Renamed");
    {
        scoped_syscall_fault no_rename(&sys_calls::renameat, 1, ENOTSUP, true);
        // The temporary file's write passes, the save in place fails.
        scoped_syscall_fault full(&sys_calls::write, 2, ENOSPC);
        EXPECT_FALSE(store->commit());
    }
    EXPECT_EQ(wq::test::read_host_file(host), previous);
    EXPECT_EQ(store_world::names_in(folder), only_the_store());
    {
        scoped_syscall_fault no_rename(&sys_calls::renameat, 1, ENOTSUP, true);
        EXPECT_TRUE(store->commit());
    }
    EXPECT_EQ(store_world::names_in(folder), only_the_store());
    parsed file(store->path().get_text());
    EXPECT_EQ(file.text(u"KeyStore/Keys/Key/KeyInfo/Name"), "Renamed");
}

TEST_F(StoreCommit, AFileSystemWithoutFolderFlushStillTakesCommitsAndNewStores)
{
    for (int error : {EINVAL, ENOTSUP}) {
        SCOPED_TRACE(error);
        change(error == EINVAL ? u"Renamed" : u"Again");
        {
            // The temporary file's flush passes; the folder's has no such call.
            scoped_syscall_fault no_folder_flush(&sys_calls::fsync, 2, error);
            EXPECT_TRUE(store->commit());
        }
        EXPECT_EQ(store_world::names_in(folder), only_the_store());
        parsed file(store->path().get_text());
        EXPECT_EQ(file.text(u"KeyStore/Keys/Key/KeyInfo/Name"), error == EINVAL ? "Renamed" : "Again");

        std::unique_ptr<YL_password_key_store> created;
        {
            scoped_syscall_fault no_folder_flush(&sys_calls::fsync, 2, error);
            created.reset(opener.create_password_store(WQ_path(u"E:\\Stores"), u"other"));
        }
        ASSERT_TRUE(created);
        EXPECT_TRUE(std::unique_ptr<YL_key_store>(opener.open_store(created->path())));
        fs::remove(world.host(created->path().get_text()));
    }
}

TEST_F(StoreCommit, AStoreNamedWithoutItsFolderIsCreatedAndCommittedInTheCurrentFolder)
{
    const std::string e_stores = world.e_drive + "/Stores";
    const fs::path before = fs::current_path();
    fs::current_path(e_stores);
    struct back_again {
        fs::path to;
        ~back_again() { fs::current_path(to); }
    } restore{before};
    std::unique_ptr<YL_password_key_store> created(opener.create_password_store_file(WQ_path(u"export.wks"), u"other"));
    ASSERT_TRUE(created) << lines.all();
    ASSERT_TRUE(created->insert_key(make_key(guid_n(2), u"Two", 2), nullptr));
    ASSERT_TRUE(created->commit()) << lines.all();
    EXPECT_EQ(store_world::names_in(e_stores), std::vector<std::string>{"export.wks"});
    std::unique_ptr<YL_password_key_store> reopened(opener.open_password_store(WQ_path(u"E:\\Stores\\export.wks"), u"other"));
    ASSERT_TRUE(reopened);
    YL_encryption_keys keys;
    ASSERT_TRUE(reopened->get_keys(keys));
    EXPECT_EQ(secret_of(keys[0]), secret_of(make_key(guid_n(2), u"x", 2)));
}

// Stands in for another process that creates its own store at the very
// path this process is about to rename its new file to.
struct racing_creator {
    static inline const char* bytes = "<KeyStore>another process's store</KeyStore>";
    static inline int (*rename)(int, const char*, int, const char*, unsigned) = nullptr;
    static int hook(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
    {
        const int fd = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const ssize_t written = ::write(fd, bytes, std::strlen(bytes));
            ::close(fd);
            if (written < 0) return -1;
        }
        return rename(from_dir, from, to_dir, to, flags);
    }
};

TEST_F(StoreCommit, AFailedCreationLeavesNoFileAndNeverRemovesAnExistingStore)
{
    const std::string previous = wq::test::read_host_file(host);
    EXPECT_FALSE(opener.create_password_store_file(store->path(), u"other"));
    EXPECT_TRUE(lines.saw("A key store already exists on given path '"));
    EXPECT_EQ(wq::test::read_host_file(host), previous);

    world.set_policies("<policies/>");
    lines.clear();
    EXPECT_FALSE(opener.create_password_store(WQ_path(u"E:\\Stores"), u"other"));
    EXPECT_TRUE(lines.saw("local_keys_recovery_key policy is missing!\n"));
    EXPECT_TRUE(store_world::names_in(world.e_drive + "/Stores").empty());
    EXPECT_FALSE(opener.create_password_store(WQ_path(u"E:\\Stores"), nullptr));
    EXPECT_TRUE(store_world::names_in(world.e_drive + "/Stores").empty());

    // A creation whose file cannot be written leaves nothing either.
    world.set_policies(store_world::default_policies());
    {
        scoped_syscall_fault fault(&sys_calls::fsync, 1, EIO);
        EXPECT_FALSE(opener.create_password_store(WQ_path(u"E:\\Stores"), u"other"));
    }
    EXPECT_TRUE(store_world::names_in(world.e_drive + "/Stores").empty());

    // Another process takes the path between this creation's check and its
    // rename: the creation fails, and the other store is left as it is.
    const WQ_path taken(u"E:\\Stores\\{00000000-0000-0000-0000-0000000000AB}.wks");
    racing_creator::rename = wq::platform::syscalls().renameat;
    wq::platform::syscalls().renameat = &racing_creator::hook;
    std::unique_ptr<YL_password_key_store> created(opener.create_password_store_file(taken, u"other"));
    wq::platform::syscalls().renameat = racing_creator::rename;
    EXPECT_FALSE(created);
    EXPECT_EQ(wq::test::read_host_file(world.host(taken.get_text())), racing_creator::bytes);
    EXPECT_EQ(store_world::names_in(world.e_drive + "/Stores"),
              std::vector<std::string>{"{00000000-0000-0000-0000-0000000000AB}.wks"});
}

TEST_F(StoreCommit, WithoutRenameThatKeepsAFileACreationWritesInPlaceAndLeavesNothingWhenThatFails)
{
    const std::string e_stores = world.e_drive + "/Stores";
    for (int error : {EINVAL, ENOTSUP}) {
        SCOPED_TRACE(error);
        {
            // Every rename refuses; the temporary file's write passes, the
            // write of the file in place fails.
            scoped_syscall_fault no_rename(&sys_calls::renameat, 1, error, true);
            scoped_syscall_fault full(&sys_calls::write, 2, ENOSPC, true);
            EXPECT_FALSE(opener.create_password_store(WQ_path(u"E:\\Stores"), u"other"));
        }
        EXPECT_TRUE(store_world::names_in(e_stores).empty());

        std::unique_ptr<YL_password_key_store> created;
        {
            scoped_syscall_fault no_rename(&sys_calls::renameat, 1, error, true);
            created.reset(opener.create_password_store(WQ_path(u"E:\\Stores"), u"other"));
        }
        ASSERT_TRUE(created);
        const std::string name = utf8(created->path().file_name().get_text());
        EXPECT_EQ(store_world::names_in(e_stores), std::vector<std::string>{name});
        EXPECT_EQ(fs::status(e_stores + "/" + name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_TRUE(created->insert_key(make_key(guid_n(2), u"Two", 2), nullptr));
        ASSERT_TRUE(created->commit());
        std::unique_ptr<YL_password_key_store> reopened(opener.open_password_store(created->path(), u"other"));
        ASSERT_TRUE(reopened);
        YL_encryption_keys keys;
        ASSERT_TRUE(reopened->get_keys(keys));
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(secret_of(keys[0]), secret_of(make_key(guid_n(2), u"x", 2)));
        fs::remove(e_stores + "/" + name);
    }
}

// The Verification and SessionKey texts a store has under each password.
struct wrapped_texts {
    std::string verification, session_key;
};

// Forks a child that changes the store's password back and forth and
// commits after every change, for rounds rounds (forever with -1); the
// child never returns. The store's keys for both passwords were derived
// before, so a round costs a commit and little else.
pid_t fork_committer(YL_password_key_store& store, const char16_t* first, const char16_t* second, int rounds)
{
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const char16_t* passwords[2] = {first, second};
    for (int current = 0; rounds != 0; current = 1 - current, --rounds)
        if (!store.change_password(passwords[current], passwords[1 - current]) || !store.commit()) ::_exit(3);
    ::_exit(0);
}

TEST_F(StoreCommit, AKillAtAnyMomentOfAPasswordChangeLeavesTheOldOrTheNewStore)
{
    constexpr const char16_t* second = u"second password";
    wrapped_texts under[2];
    for (int i = 0; i < 2; ++i) {
        WQ_xml_node* root = store->document()->get_root();
        under[i] = {utf8(root->find_path(u"KeyStore/Protection/Password/Verification")->get_text()),
                    utf8(root->find_path(u"KeyStore/Protection/Password/SessionKey")->get_text())};
        // In memory only: the file stays under the first password.
        ASSERT_TRUE(store->change_password(i == 0 ? password : second, i == 0 ? second : password));
    }
    ASSERT_NE(under[0].verification, under[1].verification);
    // A forked child has only the forking thread: with another thread
    // holding a lock at the fork, the child could wait for it forever.
    ASSERT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()), 1)
        << "the test process runs other threads";

    // How long a round of change and commit takes here.
    const auto started = std::chrono::steady_clock::now();
    const pid_t timed = fork_committer(*store, password, second, 8);
    ASSERT_GT(timed, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(timed, &status, 0), timed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto round = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 8;

    // Kills at random moments over the first few rounds of each child.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<long> delay(0, 3 * round.count() + 1);
    int seen[2] = {0, 0};
    constexpr int kills = 200;
    for (int i = 0; i < kills; ++i) {
        SCOPED_TRACE(i);
        const pid_t child = fork_committer(*store, password, second, -1);
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the committer stopped on its own";
        parsed file(store->path().get_text());
        ASSERT_TRUE(file.ok()) << "the store does not parse after kill " << i;
        const std::string verification = file.text(u"KeyStore/Protection/Password/Verification");
        const int which = verification == under[0].verification ? 0 : verification == under[1].verification ? 1 : -1;
        ASSERT_NE(which, -1) << "the store is under neither password after kill " << i;
        EXPECT_EQ(file.text(u"KeyStore/Protection/Password/SessionKey"), under[which].session_key);
        EXPECT_EQ(file.text(u"KeyStore/Keys/Key/KeyInfo/Name"), "One");
        ++seen[which];
    }
    EXPECT_EQ(seen[0] + seen[1], kills);
    // Whatever the kills left opens with its password and its key decrypts;
    // the next commit sweeps what crashed commits left.
    for (const char16_t* p : {password, second}) {
        std::unique_ptr<YL_password_key_store> last(opener.open_password_store(store->path(), p));
        ASSERT_TRUE(last);
        YL_encryption_keys keys;
        if (!last->get_keys(keys)) continue;
        EXPECT_EQ(secret_of(keys[0]), secret_of(make_key(guid_n(1), u"One", 1)));
        ASSERT_TRUE(last->commit());
    }
    EXPECT_EQ(store_world::names_in(folder), only_the_store());
}

}  // namespace
}  // namespace keystore_test
