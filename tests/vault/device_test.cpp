// The platform's device calls: names, opening, the control call with its
// sizes and errors, a device that goes away, the server's own refusals,
// and a peer of another user.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/child_process.h"
#include "platform/sync.h"
#include "tests/vault/vault_test_support.h"

namespace wq::test {
namespace {

constexpr const char16_t* test_device = u"\\\\.\\WqTestDevice";

HANDLE open_test_device(const char16_t* name = test_device)
{
    return platform::open_device(name, 0, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                 platform::OPEN_EXISTING, platform::FILE_FLAG_OVERLAPPED);
}

// Answers with the input reversed, or with the error that its first byte names.
DWORD reverse_or_fail(const platform::device_server::request& call, bytes& output)
{
    if (call.input_size > 0 && call.input[0] == 0xEE) {
        output = {0xEE};
        return ERROR_NOT_SUPPORTED;
    }
    output.assign(call.input, call.input + call.input_size);
    std::reverse(output.begin(), output.end());
    return ERROR_SUCCESS;
}

class Device : public ::testing::Test {
 protected:
    sandbox box;
};

TEST_F(Device, NamesThatAreNotDevices)
{
    const char16_t* names[] = {
        u"C:\\file.txt", u"\\\\.\\", u"\\\\.\\a/b", u"\\\\.\\a\\b", u"\\\\.\\..", u"\\\\.\\.", u"\\\\?\\GvdTULOV",
        u"GvdTULOV", u"\\\\.\\name with spaces",
        u"\\\\.\\A2345678901234567890123456789012345678901234567890123456789012345",  // 65 characters
    };
    for (const char16_t* name : names) {
        SCOPED_TRACE(platform::to_utf8(name));
        EXPECT_EQ(open_test_device(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(platform::get_last_error(), ERROR_INVALID_NAME);
    }
}

TEST_F(Device, OpenWithoutAServer)
{
    EXPECT_EQ(open_test_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::get_last_error(), ERROR_FILE_NOT_FOUND);
    // A server that has stopped leaves no device behind.
    {
        auto server = platform::device_server::start(test_device, reverse_or_fail);
        ASSERT_NE(server, nullptr);
    }
    EXPECT_EQ(CreateFileW(u"\\\\.\\WqTestDevice", 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::get_last_error(), ERROR_FILE_NOT_FOUND);
    auto server = platform::device_server::start(test_device, reverse_or_fail);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(platform::open_device(test_device, 0, 0, /*CREATE_ALWAYS*/ 2, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::get_last_error(), ERROR_INVALID_PARAMETER);
}

TEST_F(Device, ControlCallsInOneSharedBuffer)
{
    auto server = platform::device_server::start(test_device, reverse_or_fail);
    ASSERT_NE(server, nullptr);
    HANDLE device = open_test_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    uint8_t buffer[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    DWORD returned = 99;
    ASSERT_TRUE(DeviceIoControl(device, 0x222EEC, buffer, 4, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(bytes(buffer, buffer + 4), (bytes{4, 3, 2, 1}));

    // The device's error comes back with its output.
    buffer[0] = 0xEE;
    EXPECT_FALSE(DeviceIoControl(device, 1, buffer, 4, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 1u);

    // More output than the room offered is the server's refusal, not an overrun.
    uint8_t small[2] = {9, 8};
    uint8_t in[4] = {1, 2, 3, 4};
    EXPECT_FALSE(DeviceIoControl(device, 1, in, 4, small, sizeof small, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(small[0], 9);

    // The connection is still good after both.
    EXPECT_TRUE(DeviceIoControl(device, 1, in, 2, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(returned, 2u);
    EXPECT_TRUE(CloseHandle(device));
}

TEST_F(Device, BadArgumentsAndHandles)
{
    auto server = platform::device_server::start(test_device, reverse_or_fail);
    ASSERT_NE(server, nullptr);
    HANDLE device = open_test_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    uint8_t buffer[4] = {};
    DWORD returned = 0;
    const struct {
        const char* what;
        void* in;
        DWORD in_size;
        void* out;
        DWORD out_size;
        DWORD* returned;
    } cases[] = {
        {"no returned count", buffer, 4, buffer, 4, nullptr},
        {"null input with a size", nullptr, 4, buffer, 4, &returned},
        {"null output with a size", buffer, 4, nullptr, 4, &returned},
        {"input above the limit", buffer, platform::max_device_transfer + 1, buffer, 4, &returned},
        {"output above the limit", buffer, 4, buffer, platform::max_device_transfer + 1, &returned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(DeviceIoControl(device, 1, c.in, c.in_size, c.out, c.out_size, c.returned, nullptr));
        EXPECT_EQ(platform::get_last_error(), ERROR_INVALID_PARAMETER);
    }

    HANDLE event = platform::create_event(u"", true, false);
    ASSERT_NE(event, nullptr);
    const struct {
        const char* what;
        HANDLE handle;
    } handles[] = {{"invalid handle value", INVALID_HANDLE_VALUE}, {"null", nullptr}, {"an event", event}};
    for (const auto& h : handles) {
        SCOPED_TRACE(h.what);
        EXPECT_FALSE(DeviceIoControl(h.handle, 1, buffer, 4, buffer, 4, &returned, nullptr));
        EXPECT_EQ(platform::get_last_error(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(event);
    // A device handle is not waitable, and once closed it is no handle.
    EXPECT_EQ(WaitForSingleObject(device, 0), WAIT_FAILED);
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_FALSE(DeviceIoControl(device, 1, buffer, 4, buffer, 4, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), ERROR_INVALID_HANDLE);
}

TEST_F(Device, ADeviceThatGoesAwayStaysDead)
{
    auto server = platform::device_server::start(test_device, reverse_or_fail);
    ASSERT_NE(server, nullptr);
    HANDLE device = open_test_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    server.reset();
    uint8_t buffer[4] = {1, 2, 3, 4};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, 1, buffer, 4, buffer, 4, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_GEN_FAILURE);
    server = platform::device_server::start(test_device, reverse_or_fail);
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(DeviceIoControl(device, 1, buffer, 4, buffer, 4, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_GEN_FAILURE);
    CloseHandle(device);
}

TEST_F(Device, HandlerExceptionsAndTheServersLimits)
{
    platform::device_server::options options;
    options.max_input = 8;
    options.max_connections = 1;
    std::mutex log_lock;  // the server logs from its own threads
    std::string logged;
    options.log = [&](std::string_view line) {
        std::lock_guard<std::mutex> hold(log_lock);
        logged += std::string(line) + "\n";
    };
    auto server = platform::device_server::start(
        test_device,
        [](const platform::device_server::request& call, bytes& output) -> DWORD {
            if (call.input_size == 1) throw std::runtime_error("handler fault");
            output.assign(call.input, call.input + call.input_size);
            return ERROR_SUCCESS;
        },
        options);
    ASSERT_NE(server, nullptr);
    HANDLE device = open_test_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    uint8_t buffer[16] = {};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, 1, buffer, 1, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_GEN_FAILURE);
    EXPECT_TRUE(DeviceIoControl(device, 1, buffer, 8, buffer, sizeof buffer, &returned, nullptr));

    // A second connection is beyond the limit of one.
    EXPECT_EQ(open_test_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::get_last_error(), 170u);  // ERROR_BUSY

    // Input beyond the server's limit ends the connection.
    EXPECT_FALSE(DeviceIoControl(device, 1, buffer, 9, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DeviceIoControl(device, 1, buffer, 8, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_GEN_FAILURE);
    CloseHandle(device);
    std::lock_guard<std::mutex> hold(log_lock);
    EXPECT_NE(logged.find("beyond the limits"), std::string::npos) << logged;
}

TEST_F(Device, SecondServerAndForeignFilesUnderTheName)
{
    auto server = platform::device_server::start(test_device, reverse_or_fail);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(platform::device_server::start(test_device, reverse_or_fail), nullptr);
    EXPECT_EQ(platform::get_last_error(), ERROR_ALREADY_EXISTS);
    server.reset();

    write_host_file(box.path("run/WqTestDevice"), "not a socket");
    EXPECT_EQ(platform::device_server::start(test_device, reverse_or_fail), nullptr);
    EXPECT_EQ(platform::get_last_error(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(open_test_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_host_file(box.path("run/WqTestDevice")), "not a socket");
}

TEST_F(Device, ARuntimeFolderOthersMayWriteIsRefused)
{
    auto server = platform::device_server::start(test_device, reverse_or_fail);
    ASSERT_NE(server, nullptr);
    std::filesystem::permissions(box.path("run"), std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(open_test_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::get_last_error(), ERROR_ACCESS_DENIED);
}

TEST_F(Device, APeerOfAnotherUserIsTurnedAway)
{
    if (!platform::is_elevated()) GTEST_SKIP() << "needs root to run a peer as another user";
    std::mutex log_lock;  // the server logs from its own thread
    std::string logged;
    platform::device_server::options options;
    options.log = [&](std::string_view line) {
        std::lock_guard<std::mutex> hold(log_lock);
        logged += std::string(line) + "\n";
    };
    auto server = platform::device_server::start(test_device, reverse_or_fail, options);
    ASSERT_NE(server, nullptr);
    // Let the other user reach the socket, so that only the server's own check stands in its way.
    namespace fs = std::filesystem;
    fs::permissions(box.root(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(box.path("run"), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    fs::permissions(server->host_path(), fs::perms::others_read | fs::perms::others_write, fs::perm_options::add);
    auto helper = platform::child_process::start(VAULT_PEER_HELPER, {"65534", "\\\\.\\WqTestDevice"});
    ASSERT_NE(helper, nullptr);
    std::string line;
    ASSERT_TRUE(helper->read_line(line));
    EXPECT_EQ(line, std::to_string(ERROR_ACCESS_DENIED));
    EXPECT_EQ(helper->wait(), 0);
    {
        std::lock_guard<std::mutex> hold(log_lock);
        EXPECT_NE(logged.find("refused a client of user 65534"), std::string::npos) << logged;
    }
    // The owner is still served.
    HANDLE device = open_test_device();
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

}  // namespace
}  // namespace wq::test
