// The platform's device calls: names, opening, the control call with its
// sizes and errors, a device that goes away, the server's own refusals,
// and a peer of another user.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>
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

// A plain socket to the device's file, for bytes no handle would send; it
// takes the server's hello first.
int connect_raw(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    char hello[8];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ::recv(fd, hello, 8, MSG_WAITALL) != 8) {
        ::close(fd);
        return -1;
    }
    return fd;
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

    // A second connection beyond the limit of one is served: the idle first
    // one makes way, and finds the server again on its next call.
    HANDLE second = open_test_device();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(second, 1, buffer, 8, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_TRUE(DeviceIoControl(device, 1, buffer, 8, buffer, sizeof buffer, &returned, nullptr));
    CloseHandle(second);

    // Input beyond the server's limit ends the connection.
    EXPECT_FALSE(DeviceIoControl(device, 1, buffer, 9, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DeviceIoControl(device, 1, buffer, 8, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_GEN_FAILURE);
    CloseHandle(device);
    std::lock_guard<std::mutex> hold(log_lock);
    EXPECT_NE(logged.find("beyond the limits"), std::string::npos) << logged;
}

// A device whose handler holds calls with input 0xAA until the test lets
// them go, and whose log the test can wait on.
class HeldDevice : public Device {
 protected:
    std::unique_ptr<platform::device_server> serve(platform::device_server::options options)
    {
        options.log = [this](std::string_view line) {
            std::lock_guard<std::mutex> hold(lock);
            logged += std::string(line) + "\n";
            changed.notify_all();
        };
        return platform::device_server::start(
            test_device,
            [this](const platform::device_server::request& call, bytes& output) -> DWORD {
                if (call.input_size == 1 && call.input[0] == 0xAA) {
                    std::unique_lock<std::mutex> hold(lock);
                    ++held;
                    changed.notify_all();
                    changed.wait(hold, [this] { return released; });
                }
                output.assign(call.input, call.input + call.input_size);
                return ERROR_SUCCESS;
            },
            options);
    }
    void wait_until(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, done);
    }
    bool saw(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(lock);
        return logged.find(text) != std::string::npos;
    }
    static bool echoes(HANDLE device, uint8_t value)
    {
        uint8_t in[1] = {value};
        uint8_t out[4] = {};
        DWORD returned = 0;
        return DeviceIoControl(device, 1, in, 1, out, sizeof out, &returned, nullptr) && returned == 1 &&
               out[0] == value;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::string logged;
    int held = 0;
    bool released = false;
};

TEST_F(HeldDevice, HeldConnectionsMakeWayUnlessTheirCallRuns)
{
    platform::device_server::options options;
    options.max_connections = 2;
    options.serialise_calls = false;  // both calls must be able to run at once
    auto server = serve(options);
    ASSERT_NE(server, nullptr);
    // Two clients hold their connections idle; more keep being served, and
    // the ones that made way come back on their next call.
    HANDLE first = open_test_device();
    HANDLE second = open_test_device();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    std::vector<HANDLE> later;
    for (int i = 0; i < 6; ++i) {
        later.push_back(open_test_device());
        ASSERT_NE(later.back(), INVALID_HANDLE_VALUE) << i;
        EXPECT_TRUE(echoes(later.back(), static_cast<uint8_t>(i))) << i;
    }
    EXPECT_TRUE(echoes(first, 1));
    EXPECT_TRUE(echoes(second, 2));
    EXPECT_TRUE(saw("to serve process"));
    for (HANDLE h : later) CloseHandle(h);

    // Both places have a call running: a third client is refused.
    std::thread one([&] { EXPECT_TRUE(echoes(first, 0xAA)); });
    std::thread two([&] { EXPECT_TRUE(echoes(second, 0xAA)); });
    wait_until([this] { return held == 2; });
    EXPECT_EQ(open_test_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::get_last_error(), 170u);  // ERROR_BUSY
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
    one.join();
    two.join();
    HANDLE third = open_test_device();
    EXPECT_NE(third, INVALID_HANDLE_VALUE);
    CloseHandle(third);
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(HeldDevice, IdleAndSlowClientsAreLetGoAndInputTakesRoomAsItComes)
{
    platform::device_server::options options;
    options.idle_timeout_ms = 50;
    options.frame_timeout_ms = 50;
    options.frame_budget = 128 * 1024;
    auto server = serve(options);
    ASSERT_NE(server, nullptr);

    // A handle left idle past the timeout goes on working.
    HANDLE device = open_test_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(echoes(device, 7));
    wait_until([this] { return logged.find("sent nothing for 50 ms") != std::string::npos; });
    EXPECT_TRUE(echoes(device, 8));

    // A call whose input stops halfway is cut off.
    const uint32_t request_header[4] = {0x31514457, 1, 100, 16};
    int slow = connect_raw(server->host_path());
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::send(slow, request_header, sizeof request_header, 0), 16);
    ASSERT_EQ(::send(slow, "half", 4, 0), 4);
    char sink[64];
    while (::recv(slow, sink, sizeof sink, 0) > 0) {
    }
    ::close(slow);
    wait_until([this] { return logged.find("sent a frame too slowly") != std::string::npos; });

    // Input within the budget is served; input beyond it is refused and the
    // room comes back for the next caller.
    bytes fits(40 * 1024, 0x5A), beyond(200 * 1024, 0x5A);
    bytes output(fits.size());
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, 1, fits.data(), static_cast<DWORD>(fits.size()), output.data(),
                                static_cast<DWORD>(output.size()), &returned, nullptr));
    EXPECT_EQ(returned, fits.size());
    EXPECT_FALSE(DeviceIoControl(device, 1, beyond.data(), static_cast<DWORD>(beyond.size()), output.data(),
                                 static_cast<DWORD>(output.size()), &returned, nullptr));
    EXPECT_EQ(platform::get_last_error(), 170u);  // ERROR_BUSY
    CloseHandle(device);
    device = open_test_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(device, 1, fits.data(), static_cast<DWORD>(fits.size()), output.data(),
                                static_cast<DWORD>(output.size()), &returned, nullptr));
    CloseHandle(device);
    EXPECT_TRUE(saw("no room for the call"));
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
