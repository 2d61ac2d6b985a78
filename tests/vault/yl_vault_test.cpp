// The vault channel against yl-vault running as a process of its own:
// loading and unloading keys, any request bytes, broken frames, peers of
// another user, the stop signal and the daemon mode.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/sandbox.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "tests/fixtures/file_gone.h"
#include "tests/vault/vault_test_support.h"
#include "vault/vault_driver_com.h"

namespace wq::test {
namespace {

std::unique_ptr<platform::child_process> start_vault()
{
    auto vault = platform::child_process::start(YL_VAULT_PROGRAM, {});
    std::string line;
    if (!vault || !vault->read_line(line) || line != "ready") return nullptr;
    return vault;
}

// One raw control call on the vault's device: the error (0 for success) and the output.
DWORD raw_call(HANDLE device, DWORD code, const bytes& input, DWORD capacity, bytes& output)
{
    output.assign(capacity, 0);
    DWORD returned = 0;
    bytes in = input;
    BOOL ok = DeviceIoControl(device, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                              output.empty() ? nullptr : output.data(), capacity, &returned, nullptr);
    output.resize(returned);
    return ok ? 0 : platform::get_last_error();
}

uint32_t envelope_status(const bytes& reply)
{
    if (reply.size() < 12) return 0xFFFFFFFF;
    return static_cast<uint32_t>(reply[8]) | static_cast<uint32_t>(reply[9]) << 8 |
           static_cast<uint32_t>(reply[10]) << 16 | static_cast<uint32_t>(reply[11]) << 24;
}

class YlVault : public ::testing::Test {
 protected:
    void SetUp() override
    {
        vault = start_vault();
        ASSERT_NE(vault, nullptr);
    }
    sandbox box;
    std::unique_ptr<platform::child_process> vault;
};

TEST_F(YlVault, LoadAndUnloadReachTheDaemon)
{
    JP_vault_driver_com channel;
    ASSERT_NE(channel.device(), INVALID_HANDLE_VALUE);
    // Command 5 answers how many keys the vault holds.
    EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x10000000u);
    YL_encryption_key key = make_key(test_key_guid);
    EXPECT_EQ(static_cast<uint32_t>(channel.load_lkey(&key)), 0x10000000u);
    EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x10000001u);
    // Loading the same id again replaces it.
    EXPECT_EQ(static_cast<uint32_t>(channel.load_lkey(&key)), 0x10000000u);
    YL_encryption_key other = make_key(other_key_guid);
    other.set_user_personal_key(true);
    EXPECT_EQ(static_cast<uint32_t>(channel.load_lkey(&other)), 0x10000000u);
    EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x10000002u);

    // A second channel sees the same vault.
    JP_vault_driver_com second;
    EXPECT_EQ(static_cast<uint32_t>(second.unload_lkey(&test_key_guid)), 0x10000000u);
    EXPECT_EQ(static_cast<uint32_t>(second.unload_lkey(&test_key_guid)), 0xD0000225u);
    EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x10000001u);
}

TEST_F(YlVault, ClientsHoldingEveryConnectionDoNotLockOthersOut)
{
    // The vault serves 16 connections: eight channels left idle and eight
    // clients stopped inside a request hold all of them.
    std::vector<std::unique_ptr<JP_vault_driver_com>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<JP_vault_driver_com>());
        ASSERT_NE(idle.back()->device(), INVALID_HANDLE_VALUE) << i;
    }
    const std::string socket = platform::user_runtime_folder() + "/GvdTULOV";
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, socket.c_str(), sizeof to.sun_path - 1);
        char hello[8];
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(::recv(fd, hello, sizeof hello, MSG_WAITALL), 8);
        const uint32_t header[4] = {0x31514457, 0x222EEC, 1000, 1040};
        ASSERT_EQ(::send(fd, header, sizeof header, 0), 16);
        ASSERT_EQ(::send(fd, "part", 4, 0), 4);
        stalled.push_back(fd);
    }
    // Others keep being served, and so are the idle channels afterwards.
    for (int i = 0; i < 20; ++i) {
        JP_vault_driver_com newcomer;
        ASSERT_NE(newcomer.device(), INVALID_HANDLE_VALUE) << i;
        EXPECT_EQ(static_cast<uint32_t>(newcomer.simple_command()), 0x10000000u) << i;
    }
    for (auto& channel : idle) EXPECT_EQ(static_cast<uint32_t>(channel->simple_command()), 0x10000000u);
    for (int fd : stalled) ::close(fd);
}

TEST_F(YlVault, RequestsTheVaultCannotServe)
{
    JP_vault_driver_com channel;
    auto exchange = [&](const std::function<void(ProtocolBuffersDriverCall&)>& write) {
        ProtocolBuffersDriverCall call(channel);
        write(call);
        HRESULT result = call.callUnchecked();
        return static_cast<uint32_t>(result == 0 ? call.read_reply() : result);
    };
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t secret[4] = {9, 9, 9, 9};
    const bytes big(2000, 7);
    const struct {
        const char* what;
        std::function<void(ProtocolBuffersDriverCall&)> write;
        uint32_t result;
    } cases[] = {
        {"no command", [&](auto& c) { c.write_bytes_field(2, id, 16); }, 0xD000000D},
        {"unknown command", [&](auto& c) { c.write_varint_field(1, 9); }, 0xD0000010},
        {"load without a secret",
         [&](auto& c) {
             c.write_varint_field(1, 7);
             c.write_varint_field(3, 0x12);
             c.write_bytes_field(2, id, 16);
         },
         0xD000000D},
        {"load with a short id",
         [&](auto& c) {
             c.write_varint_field(1, 7);
             c.write_varint_field(3, 0x12);
             c.write_bytes_field(8, secret, 4);
             c.write_bytes_field(2, id, 15);
         },
         0xD000000D},
        {"load with an oversized secret",
         [&](auto& c) {
             c.write_varint_field(1, 7);
             c.write_varint_field(3, 0x12);
             c.write_bytes_field(8, big.data(), big.size());
             c.write_bytes_field(2, id, 16);
         },
         0xD000000D},
        {"unload without an id", [&](auto& c) { c.write_varint_field(1, 6); }, 0xD000000D},
        {"unload of an id never loaded",
         [&](auto& c) {
             c.write_varint_field(1, 6);
             c.write_bytes_field(2, id, 16);
         },
         0xD0000225},
        {"unknown fields are passed over",
         [&](auto& c) {
             c.write_varint_field(15, 3);
             c.write_string_field(14, u"x");
             c.write_varint_field(1, 5);
         },
         0x10000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange(c.write), c.result);
    }
}

TEST_F(YlVault, SurvivesAnyRequestBytes)
{
    JP_vault_driver_com channel;
    YL_encryption_key key = make_key(test_key_guid);
    ASSERT_EQ(static_cast<uint32_t>(channel.load_lkey(&key)), 0x10000000u);
    HANDLE device = channel.device();
    const bytes magic = {0xEF, 0xBE, 0xFE, 0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* what;
        DWORD code;
        bytes input;
        DWORD capacity;
        DWORD error;
        uint32_t status;  // of the envelope, when the call succeeds
    } cases[] = {
        {"another control code", 0x222EE8, magic, 1040, ERROR_INVALID_FUNCTION, 0},
        {"no input", 0x222EEC, {}, 1040, ERROR_INVALID_PARAMETER, 0},
        {"shorter than an envelope", 0x222EEC, bytes(magic.begin(), magic.begin() + 15), 1040,
         ERROR_INVALID_PARAMETER, 0},
        {"wrong magic", 0x222EEC, concat({{0, 0, 0, 0}, bytes(12, 0), {0x08, 0x05}}), 1040, ERROR_INVALID_PARAMETER,
         0},
        {"no room for an envelope", 0x222EEC, concat({magic, {0x08, 0x05}}), 15, ERROR_INSUFFICIENT_BUFFER, 0},
        {"truncated tag", 0x222EEC, concat({magic, {0x88}}), 1040, 0, 0xC000000D},
        {"truncated value", 0x222EEC, concat({magic, {0x08, 0x80}}), 1040, 0, 0xC000000D},
        {"varint longer than ten bytes", 0x222EEC, concat({magic, {0x08}, bytes(11, 0x80), {0x01}}), 1040, 0,
         0xC000000D},
        {"byte field beyond the input", 0x222EEC, concat({magic, {0x08, 0x07, 0x12, 0xff, 0xff, 0xff, 0xff, 0x0f}}),
         1040, 0, 0xC000000D},
        {"wire type 5", 0x222EEC, concat({magic, {0x0d, 1, 2, 3, 4}}), 1040, 0, 0xC000000D},
        {"wire type 1", 0x222EEC, concat({magic, {0x09}}), 1040, 0, 0xC000000D},
        {"envelope alone", 0x222EEC, magic, 1040, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes output;
        EXPECT_EQ(raw_call(device, c.code, c.input, c.capacity, output), c.error);
        if (c.error == 0) {
            EXPECT_EQ(envelope_status(output), c.status);
        }
    }

    // Exactly an envelope's room: the envelope says how much the message needs.
    bytes output;
    ASSERT_EQ(raw_call(device, 0x222EEC, concat({magic, {0x08, 0x05}}), 16, output), 0u);
    ASSERT_EQ(output.size(), 16u);
    EXPECT_EQ(output[12], 2);

    // Bytes of every kind, with and without the magic in front.
    std::mt19937 random(20240611);
    for (int round = 0; round < 1500; ++round) {
        bytes input(random() % 300);
        for (uint8_t& b : input) b = static_cast<uint8_t>(random());
        if (round % 2 == 0) input = concat({magic, input});
        if (round % 3 == 0 && input.size() > 17) input[16] = 0x08;
        raw_call(device, round % 5 == 0 ? static_cast<DWORD>(random()) : 0x222EEC, input, 16 + random() % 64, output);
    }

    EXPECT_GE(static_cast<uint32_t>(channel.simple_command()), 0x10000001u);
    EXPECT_EQ(static_cast<uint32_t>(channel.unload_lkey(&test_key_guid)), 0x10000000u);
}

TEST_F(YlVault, SurvivesBrokenFrames)
{
    std::string socket = box.path("run/GvdTULOV");
    auto helper = platform::child_process::start(VAULT_PEER_HELPER, {"frames", socket});
    ASSERT_NE(helper, nullptr);
    std::string line;
    ASSERT_TRUE(helper->read_line(line));
    EXPECT_EQ(line, "done");
    EXPECT_EQ(helper->wait(), 0);
    JP_vault_driver_com channel;
    EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x10000000u);
}

TEST_F(YlVault, APeerOfAnotherUserIsRefused)
{
    if (!platform::is_elevated()) GTEST_SKIP() << "needs root to run a peer as another user";
    namespace fs = std::filesystem;
    fs::permissions(box.root(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(box.path("run"), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    fs::permissions(box.path("run/GvdTULOV"), fs::perms::others_read | fs::perms::others_write,
                    fs::perm_options::add);
    auto helper = platform::child_process::start(VAULT_PEER_HELPER, {"65534", "\\\\.\\GvdTULOV"});
    ASSERT_NE(helper, nullptr);
    std::string line;
    ASSERT_TRUE(helper->read_line(line));
    EXPECT_EQ(line, std::to_string(ERROR_ACCESS_DENIED));
    EXPECT_EQ(helper->wait(), 0);
}

TEST_F(YlVault, StopSignalEndsItCleanly)
{
    {
        JP_vault_driver_com channel;
        YL_encryption_key key = make_key(test_key_guid);
        EXPECT_EQ(static_cast<uint32_t>(channel.load_lkey(&key)), 0x10000000u);
    }
    EXPECT_TRUE(vault->terminate());
    EXPECT_EQ(vault->wait(), 0);
    EXPECT_FALSE(platform::host_file_exists(box.path("run/GvdTULOV")));
    JP_vault_driver_com channel;
    EXPECT_EQ(channel.device(), INVALID_HANDLE_VALUE);
}

TEST(YlVaultDaemon, DetachesReportsReadinessAndStopsOnSignal)
{
    sandbox box;
    std::string pid_file = box.path("tmp/yl-vault.pid");
    auto starter = platform::child_process::start(YL_VAULT_PROGRAM, {"--daemon", "--pid-file", pid_file});
    ASSERT_NE(starter, nullptr);
    // The starter returns once the daemon serves.
    ASSERT_EQ(starter->wait(), 0);
    DWORD pid = 0;
    ASSERT_TRUE(platform::read_pid_file(pid_file, pid));
    {
        JP_vault_driver_com channel;
        EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x10000000u);
    }
    // The pid file goes last, after the device. (The detached process itself
    // may linger as a zombie where nothing reaps orphans.)
    ASSERT_TRUE(platform::terminate_process(pid));
    ASSERT_TRUE(wq::test::wait_until_file_is_gone(pid_file));
    EXPECT_FALSE(platform::host_file_exists(box.path("run/GvdTULOV")));

    auto second = platform::child_process::start(YL_VAULT_PROGRAM, {"--bogus"});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->wait(), 2);
}

}  // namespace
}  // namespace wq::test
