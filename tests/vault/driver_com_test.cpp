// The encryption service binding, the activity bracket and the drive check
// against the real driver communication stand-in registered in a sandbox,
// with recovery keys made by wq-recovery-key and by the module itself.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/child_process.h"
#include "platform/owner_file.h"
#include "platform/registry.h"
#include "standins/drivercom/drivercom_setup.h"
#include "standins/drivercom/recovery_keys.h"
#include "tests/fixtures/vtable_slot.h"
#include "tests/vault/vault_test_support.h"
#include "vault/driver_com.h"
#include "vault/encryption_impl.h"

namespace wq::test {
namespace {

namespace registry = platform::registry;

// Reads every line the recovery key program prints and ends each with "\n", so expected output is
// compared with its line breaks. When the program cannot be started, the text is "(not started)"
// and *status keeps its old value; a caller that checks the status should therefore start it at
// something other than 0.
std::string run_tool(const std::vector<std::string>& arguments, int* status = nullptr)
{
    auto tool = platform::child_process::start(WQ_RECOVERY_KEY_PROGRAM, arguments);
    if (!tool) return "(not started)";
    std::string output, line;
    while (tool->read_line(line)) output += line + "\n";
    // The output is read to its end before waiting, so that a child with much to print is not left
    // blocked on a full channel.
    int code = tool->wait();
    if (status) *status = code;
    return output;
}

// The GUID is what selects a recovery key in these tests; the provider id is the same for each id
// built here.
YL_key_id key_id(const GUID& guid)
{
    YL_key_id id;
    id.set_guid(guid);
    id.set_provider_id(u"{00000000-0000-0000-0000-000000000001}");
    return id;
}

class DriverCom : public ::testing::Test {
 protected:
    void SetUp() override { register_drivercom(); }

    // Writes to the machine-wide settings key inside the sandbox. DriveCheckFollowsTheSettings
    // calls this while a driver object is already alive and expects the next check to see the new
    // value.
    void set_setting_dword(const char16_t* name, DWORD value)
    {
        box.set_dword(registry::root_key::local_machine, yl_drivercom::settings_key, name, value);
    }

    // The order matters: members are built top down and destroyed bottom up, so COM is entered and
    // left while the sandbox still exists. SetUp registers the module only after both are in
    // place.
    sandbox box;
    com_scope com;
};

TEST_F(DriverCom, EncryptThenDecryptUnderAKeyMadeByTheTool)
{
    int status = -1;
    EXPECT_EQ(run_tool({"add", "{00112233-4455-6677-8899-AABBCCDDEEFF}"}, &status),
              "{00112233-4455-6677-8899-AABBCCDDEEFF} added\n");
    EXPECT_EQ(status, 0);

    uint8_t plain[32];
    for (int i = 0; i < 32; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t buffer[32];
    std::memcpy(buffer, plain, sizeof buffer);
    YL_key_id id = key_id(test_key_guid);
    {
        // The inner scope destroys this object before another one decrypts, so the round trip
        // cannot rest on anything the first object remembered. The key has to come from the file.
        YL_encryption_impl encryption;
        ASSERT_TRUE(encryption.encrypt_buffer(&id, buffer, sizeof buffer));
    }
    // The key is random: what holds for every key is that the bytes are its transform.
    uint8_t key[yl_drivercom::recovery_key_bytes];
    // Fetches the key the tool stored, so that the expected bytes can be computed apart from the
    // service.
    ASSERT_EQ(yl_drivercom::find_recovery_key(yl_drivercom::recovery_key_file(), test_key_guid, key), 0u);
    uint8_t expected[32];
    std::memcpy(expected, plain, sizeof expected);
    ASSERT_TRUE(yl_drivercom::transform(key, test_key_guid, expected, sizeof expected, true));
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);
    // The buffer is decrypted in place further down, so the first ciphertext is kept here for the
    // repeat comparison.
    uint8_t first[32];
    std::memcpy(first, buffer, sizeof first);

    // Deterministic per key and id: the same bytes encrypt the same way again.
    uint8_t again[32];
    std::memcpy(again, plain, sizeof again);
    {
        YL_encryption_impl encryption;
        ASSERT_TRUE(encryption.encrypt_buffer(&id, again, sizeof again));
        ASSERT_TRUE(encryption.decrypt_buffer(&id, buffer, sizeof buffer));
    }
    EXPECT_EQ(std::memcmp(again, first, sizeof again), 0);
    EXPECT_EQ(std::memcmp(buffer, plain, sizeof buffer), 0);

    yl_drivercom::drivercom_counters* counters = yl_drivercom::map_counters();
    ASSERT_NE(counters, nullptr);
    // Two encrypt_buffer calls and one decrypt_buffer call went through the object. The direct
    // transform call above works on the same kind of data but is not counted.
    EXPECT_EQ(yl_drivercom::read_counter(counters->encryptions), 2u);
    EXPECT_EQ(yl_drivercom::read_counter(counters->decryptions), 1u);
}

TEST_F(DriverCom, EveryLengthKeepsItsSizeAndComesBack)
{
    // The keys are random, so what is checked is what holds for every key:
    // each id's bytes are its own key's transform, and they come back.
    bool created = false;
    const std::string file = yl_drivercom::recovery_key_file();
    ASSERT_EQ(yl_drivercom::add_recovery_key(file, test_key_guid, created), 0u);
    // With a second key under another id, the loop can show that the id picks the key: the same
    // plaintext is checked against each key's own transform.
    ASSERT_EQ(yl_drivercom::add_recovery_key(file, other_key_guid, created), 0u);
    uint8_t key[yl_drivercom::recovery_key_bytes];
    uint8_t other_key[yl_drivercom::recovery_key_bytes];
    ASSERT_EQ(yl_drivercom::find_recovery_key(file, test_key_guid, key), 0u);
    ASSERT_EQ(yl_drivercom::find_recovery_key(file, other_key_guid, other_key), 0u);
    YL_key_id id = key_id(test_key_guid);
    YL_key_id other = key_id(other_key_guid);
    YL_encryption_impl encryption;
    // The lengths lie on and beside multiples of 16, plus 0 and a large uneven one: 4099 is 256 *
    // 16 + 3. A transform that padded or skipped a short tail would fail at 1, 15, 17 or 4099.
    for (DWORD length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 4096u, 4099u}) {
        SCOPED_TRACE(length);
        bytes plain(length);
        for (DWORD i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
        bytes expected = plain;
        bytes expected_other = plain;
        ASSERT_TRUE(yl_drivercom::transform(key, test_key_guid, expected.data(), length, true));
        ASSERT_TRUE(yl_drivercom::transform(other_key, other_key_guid, expected_other.data(), length, true));
        // A guard byte after the buffer shows that the length is kept.
        bytes buffer = plain;
        buffer.push_back(0x5A);
        ASSERT_TRUE(encryption.encrypt_buffer(&id, buffer.data(), length));
        EXPECT_EQ(buffer[length], 0x5A);
        EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + length), expected);
        // This copy has no guard byte, so at length 0 its data pointer may be null, and the call
        // must still succeed. Using the other id on the same object, between the encryption and
        // decryption of the first, also shows that no key carries over from one call to the next.
        bytes under_other = plain;
        ASSERT_TRUE(encryption.encrypt_buffer(&other, under_other.data(), length));
        EXPECT_EQ(under_other, expected_other);
        ASSERT_TRUE(encryption.decrypt_buffer(&id, buffer.data(), length));
        EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + length), plain);
        EXPECT_EQ(buffer[length], 0x5A);
    }
}

TEST_F(DriverCom, AnUnknownIdFailsWithItsTraces)
{
    // No key was added and the setting that creates keys is absent, so the lookup fails with
    // 0x80070490, which is ERROR_NOT_FOUND (1168) as an HRESULT.
    trace_listener traces;
    YL_key_id id = key_id(other_key_guid);
    uint8_t buffer[32] = {1, 2, 3};
    uint8_t before[32];
    std::memcpy(before, buffer, sizeof before);
    YL_encryption_impl encryption;
    EXPECT_FALSE(encryption.encrypt_buffer(&id, buffer, sizeof buffer));
    EXPECT_FALSE(encryption.decrypt_buffer(&id, buffer, sizeof buffer));
    // The transform works in place, so a failed call must leave the caller's bytes as they were;
    // the nonzero start values make a cleared buffer show up too.
    EXPECT_EQ(std::memcmp(buffer, before, sizeof buffer), 0);
    EXPECT_TRUE(traces.saw("YL_encryption_impl::encrypt_buffer: Unable to encrypt buffer: 0x80070490\n"))
        << traces.all();
    EXPECT_TRUE(traces.saw("YL_encryption_impl::decrypt_buffer: Unable to decrypt buffer: 0x80070490\n"));

    // A default id has no GUID to name a key by.
    YL_key_id reserved;
    reserved.set_default();
    EXPECT_FALSE(encryption.encrypt_buffer(&reserved, buffer, sizeof buffer));
    EXPECT_FALSE(encryption.encrypt_buffer(nullptr, buffer, sizeof buffer));
    // 0x80070057 is E_INVALIDARG: an id that cannot name a key is a bad argument, unlike the
    // well-formed but unknown id above.
    EXPECT_TRUE(traces.saw("Unable to encrypt buffer: 0x80070057\n"));
}

TEST_F(DriverCom, KeysAreMadeOnFirstEncryptionOnlyWhenTheSettingSaysSo)
{
    set_setting_dword(yl_drivercom::create_recovery_keys_value, 1);
    YL_key_id id = key_id(other_key_guid);
    uint8_t buffer[32] = {};
    YL_encryption_impl encryption;
    // Decrypting never invents a key.
    EXPECT_FALSE(encryption.decrypt_buffer(&id, buffer, sizeof buffer));
    // An empty listing proves that the failed decryption left no key behind, not merely that it
    // returned false.
    EXPECT_EQ(run_tool({"list"}), "");
    ASSERT_TRUE(encryption.encrypt_buffer(&id, buffer, sizeof buffer));
    EXPECT_EQ(run_tool({"list"}), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\n");
    // The key made by the encryption was stored, so the decryption that failed before now succeeds
    // and brings back the 32 zero bytes.
    ASSERT_TRUE(encryption.decrypt_buffer(&id, buffer, sizeof buffer));
    EXPECT_EQ(bytes(buffer, buffer + 32), bytes(32, 0));
}

TEST_F(DriverCom, AKeyFileOthersMayReadOrALinkIsRefused)
{
    std::string file = yl_drivercom::recovery_key_file();
    bool created = false;
    ASSERT_EQ(yl_drivercom::add_recovery_key(file, test_key_guid, created), 0u);
    YL_key_id id = key_id(test_key_guid);
    uint8_t buffer[32] = {};
    trace_listener traces;
    namespace fs = std::filesystem;
    // One extra read bit for the group is enough for refusal, although the content is intact and
    // the owner can still read it. The trace carries 0x80070005, access denied.
    fs::permissions(file, fs::perms::group_read, fs::perm_options::add);
    {
        YL_encryption_impl encryption;
        EXPECT_FALSE(encryption.encrypt_buffer(&id, buffer, sizeof buffer));
    }
    EXPECT_TRUE(traces.saw("Unable to encrypt buffer: 0x80070005\n"));
    // Nor is it rewritten behind its owner's back.
    EXPECT_NE(yl_drivercom::add_recovery_key(file, other_key_guid, created), 0u);

    // Restores exactly owner read and write, so the next refusal can come only from the link and
    // not from leftover permission bits.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::rename(file, file + ".real");
    fs::create_symlink(file + ".real", file);
    {
        YL_encryption_impl encryption;
        EXPECT_FALSE(encryption.encrypt_buffer(&id, buffer, sizeof buffer));
    }
    // The configured file is used instead of the default.
    box.set_string(registry::root_key::local_machine, yl_drivercom::settings_key,
                   yl_drivercom::recovery_key_file_value, platform::from_utf8(file + ".real"));
    {
        // The same file that was refused through the link is accepted under its own path, which
        // shows that the link was the cause and that the key survived the earlier refusals.
        YL_encryption_impl encryption;
        EXPECT_TRUE(encryption.encrypt_buffer(&id, buffer, sizeof buffer));
    }
}

TEST_F(DriverCom, AKeyFileThatDoesNotParseIsRefusedWhole)
{
    std::string file = yl_drivercom::recovery_key_file();
    bool created = false;
    ASSERT_EQ(yl_drivercom::add_recovery_key(file, test_key_guid, created), 0u);
    std::string text = read_host_file(file);
    // Only one character changes and the length stays the same, so the parser meets a bad digit
    // and not a truncated file.
    text[40] = 'x';  // a hexadecimal digit of the key
    ASSERT_EQ(platform::replace_owner_file(file, text.data(), text.size()), 0u);
    uint8_t key[yl_drivercom::recovery_key_bytes];
    EXPECT_EQ(yl_drivercom::find_recovery_key(file, test_key_guid, key), ERROR_BADDB);
    // Adding a different id fails as well, because the whole file is parsed before anything is
    // added. The comparison below checks that the damaged text is not overwritten, which would
    // lose whatever could still be recovered by hand.
    EXPECT_EQ(yl_drivercom::add_recovery_key(file, other_key_guid, created), ERROR_BADDB);
    EXPECT_EQ(read_host_file(file), text);
}

TEST_F(DriverCom, ProgressIsScaledIntoTheUpperHalf)
{
    struct sink : WQ_secure_delete_progress {
        std::vector<DWORD> seen;
        bool progress(DWORD percentage) override
        {
            seen.push_back(percentage);
            // Returning false at 100 lets the test see that the sink's answer is handed back to
            // the caller of progress.
            return percentage < 100;
        }
    } reports;
    YL_encryption_impl forwarding(&reports);
    EXPECT_TRUE(forwarding.progress(0));
    EXPECT_TRUE(forwarding.progress(51));
    EXPECT_FALSE(forwarding.progress(100));
    // The scaling is 50 + percentage / 2 in whole numbers: 0 gives 50, 51 gives 50 + 25 = 75, and
    // 100 gives 100.
    EXPECT_EQ(reports.seen, (std::vector<DWORD>{50, 75, 100}));
    // Without a sink there is nobody to ask for a stop, so progress answers true.
    YL_encryption_impl alone;
    EXPECT_TRUE(alone.progress(30));
}

TEST_F(DriverCom, ActivityCallsReachTheObject)
{
    yl_drivercom::drivercom_counters* counters = yl_drivercom::map_counters();
    ASSERT_NE(counters, nullptr);
    activity_begin();
    EXPECT_EQ(yl_drivercom::read_counter(counters->begins), 1u);
    // Checked between the two calls, so that a begin which also counted as an end, or the reverse,
    // would be noticed.
    EXPECT_EQ(yl_drivercom::read_counter(counters->ends), 0u);
    activity_end();
    EXPECT_EQ(yl_drivercom::read_counter(counters->begins), 1u);
    EXPECT_EQ(yl_drivercom::read_counter(counters->ends), 1u);
}

TEST_F(DriverCom, DriveCheckFollowsTheSettings)
{
    JP_driver_com_i* driver = nullptr;
    ASSERT_EQ(JP_create_driver_com(&driver), S_OK);
    ASSERT_NE(driver, nullptr);
    // Without the setting every drive may hold key stores.
    EXPECT_TRUE(JP_drive_may_hold_key_stores(driver, 2));
    EXPECT_TRUE(JP_drive_may_hold_key_stores(driver, 25));
    // Bit n stands for drive index n, counted from A: as 0, so 1u << 4 leaves only index 4. The
    // driver object made earlier must follow the change without being created again.
    set_setting_dword(yl_drivercom::allowed_drives_value, 1u << 4);  // E: only
    // Index 25 is Z:, the last drive letter. 26 and 0xFFFFFFFF name no drive and must be refused,
    // not wrapped round to a valid bit.
    const struct {
        DWORD index;
        bool allowed;
    } cases[] = {{4, true}, {2, false}, {0, false}, {25, false}, {26, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(JP_drive_may_hold_key_stores(driver, c.index), c.allowed);
    }
    // Index 4 is the allowed drive, so the refusal here is due to the null driver alone.
    EXPECT_FALSE(JP_drive_may_hold_key_stores(nullptr, 4));
    EXPECT_EQ(driver->reserved_23(), E_NOTIMPL);
    EXPECT_EQ(driver->reserved_3(), E_NOTIMPL);
    driver->Release();
    // Two checks without the setting and six from the table make 8. The out-of-range indexes
    // therefore reach the object, while the call with a null driver does not. The counters are
    // read after Release because they live outside the object.
    EXPECT_EQ(yl_drivercom::read_counter(yl_drivercom::map_counters()->drive_checks), 8u);
}

// The operations sit at the slots the product's object has them at.
TEST(DriverComInterface, SlotsCountedWithIUnknown)
{
    using wq::test::vtable_slot;
    // IUnknown takes slots 0 to 2, so the interface's own methods start at 3. Adding, removing or
    // moving a virtual method ahead of one listed here shifts its slot, and callers built against
    // the old layout would then call the wrong function.
    EXPECT_EQ(vtable_slot(&JP_driver_com_i::QueryInterface), 0u);
    EXPECT_EQ(vtable_slot(&JP_driver_com_i::Release), 2u);
    EXPECT_EQ(vtable_slot(&JP_driver_com_i::transform_buffer), 22u);
    EXPECT_EQ(vtable_slot(&JP_driver_com_i::check_drive), 24u);
    EXPECT_EQ(vtable_slot(&JP_driver_com_i::begin_activity), 31u);
    EXPECT_EQ(vtable_slot(&JP_driver_com_i::end_activity), 33u);
}

TEST(DriverComMissing, NoModuleMeansNoEncryptionAndSilentActivity)
{
    // Uses a bare sandbox instead of the DriverCom fixture, since the fixture's SetUp would
    // register the module.
    sandbox box;
    com_scope com;
    trace_listener traces;
    // These calls return nothing to check; the test requires only that they come back normally
    // when no module can be loaded.
    activity_begin();
    activity_end();
    YL_key_id id = key_id(test_key_guid);
    uint8_t buffer[32] = {};
    YL_encryption_impl encryption;
    EXPECT_FALSE(encryption.encrypt_buffer(&id, buffer, sizeof buffer));
    // 0x80040154 is REGDB_E_CLASSNOTREG, the same error JP_create_driver_com returns directly
    // below.
    EXPECT_TRUE(traces.saw("YL_encryption_impl::get_driver: Error: 0x80040154")) << traces.all();
    EXPECT_TRUE(traces.saw("YL_encryption_impl::encrypt_buffer: Unable to load driver communication library!\n"));
    // Starts as a non-null value that is not a real object, so the null check afterwards proves
    // that a failed creation clears the out parameter.
    JP_driver_com_i* driver = reinterpret_cast<JP_driver_com_i*>(1);
    EXPECT_EQ(JP_create_driver_com(&driver), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(driver, nullptr);
    EXPECT_FALSE(JP_drive_may_hold_key_stores(driver, 4));

    // A registration whose module is missing fails the same way, with the loader's error.
    box.set_string(registry::root_key::local_machine,
                   u"Software\\Classes\\CLSID\\{ACCA02A0-9526-4B4A-9C4F-2A4CA6421967}\\InprocServer32", u"",
                   u"no_such_drivercom.dll");
    YL_encryption_impl again;
    EXPECT_FALSE(again.decrypt_buffer(&id, buffer, sizeof buffer));
    // 0x8007007e wraps system error 126, module not found. The class is now registered, so the
    // failure has moved from the registry lookup to the loading of the module.
    EXPECT_TRUE(traces.saw("YL_encryption_impl::get_driver: Error: 0x8007007e")) << traces.all();
    EXPECT_TRUE(traces.saw("YL_encryption_impl::decrypt_buffer: Unable to load driver communication library!\n"));
}

}  // namespace
}  // namespace wq::test
