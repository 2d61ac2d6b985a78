// The server end of a local server: who may connect, what a broken client
// does to the others, and how the socket file is made and removed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/com_server.h"
#include "platform/core_interfaces.h"
#include "platform/error.h"
#include "tests/com/com_test_support.h"
#include "tests/com/echo_object.h"

namespace wq::test {
namespace {

// A server in this process, with its reports collected.
class ComServer : public ::testing::Test {
 protected:
    // The bare name stands for run/core.sock in the sandbox, the path that raw_client connects to.
    void SetUp() override { register_server(box, CLSID_yl_core, u"LocalServer32", u"core.sock"); }

    // Starts a server for a new echo object, or returns null with the reason in GetLastError. The
    // log callback in options is replaced, so callers can set limits and timeouts but not their
    // own log.
    std::unique_ptr<platform::com_server> serve(const std::u16string& socket = u"core.sock",
                                                platform::com_server::options options = {})
    {
        auto* object = new echo_object;
        // Reports may come from server threads while the test reads the log, hence the lock. The
        // callback uses the fixture, so a server must not outlive it; the tests keep theirs in
        // local variables.
        options.log = [this](std::string_view line) {
            std::lock_guard<std::mutex> hold(log_lock);
            log.emplace_back(line);
            log_changed.notify_all();
        };
        auto server = platform::com_server::start(socket, CLSID_yl_core, static_cast<user_side*>(object), options);
        // A new echo object starts with one reference, which belongs to this function. Dropping it
        // leaves the object's life to the references the server holds.
        static_cast<user_side*>(object)->Release();
        return server;
    }

    // Waits until count lines hold the text.
    void wait_for_log(const std::string& part, size_t count)
    {
        // Has no timeout, so a report that never comes hangs the test. The count covers the whole
        // log since the fixture was made, including lines written before the wait began.
        std::unique_lock<std::mutex> hold(log_lock);
        log_changed.wait(hold, [&] {
            size_t seen = 0;
            for (const auto& line : log)
                if (line.find(part) != std::string::npos) ++seen;
            return seen >= count;
        });
    }

    // Everything the server sends until it closes the connection.
    static std::string read_until_closed(int fd)
    {
        std::string all;
        char chunk[4096];
        for (;;) {
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            // An error ends the reading as well, so a reset connection gives what had arrived
            // before it.
            if (got <= 0) return all;
            all.append(chunk, static_cast<size_t>(got));
        }
    }

    // Looks once and does not wait. Where a report may still be on its way, wait_for_log is the
    // one to use.
    bool logged(const std::string& part)
    {
        std::lock_guard<std::mutex> hold(log_lock);
        for (const auto& line : log)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    // A client that speaks whatever bytes a test gives it.
    int raw_client()
    {
        // Bypasses the proxy, so a test can send bytes the proxy would not. The caller closes the
        // descriptor.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::string path = box.path("run/core.sock");
        std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
        // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and this
        // function has to return the descriptor.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return fd;
    }

    // Whether the server closed the connection (reading gives the end, at once).
    static bool closed_by_server(int fd)
    {
        char byte;
        // Blocks while the connection stays open and silent. A reset counts as closed too, since
        // that is what a peer can see when a socket is closed with bytes still unread.
        ssize_t got = ::recv(fd, &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

    // Any HRESULT other than S_OK becomes "failed". It cannot be mistaken for a reply, because
    // echoed texts start with "user:" here.
    static std::u16string echo(YL_core_disp_i* user, const char16_t* text)
    {
        bstr request(text), result;
        LONG function_result = 0;
        HRESULT hr = user->execute_function(request.get(), result.out(), &function_result);
        return hr == S_OK ? result.text() : u"failed";
    }

    sandbox box;
    com_scope com;
    std::mutex log_lock;
    std::condition_variable log_changed;
    std::vector<std::string> log;
};

// Builds one message: 4 bytes of magic, 4 bytes of payload length, then the payload. Numbers are
// copied in the machine's byte order, so on a little-endian one 0x31514357 becomes "WCQ1". The
// length leaves out the header: 40 bytes of payload give a frame of 48 bytes that says 40.
std::string frame(uint32_t magic, const std::string& payload)
{
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &magic, 4);
    uint32_t length = static_cast<uint32_t>(payload.size());
    std::memcpy(bytes.data() + 4, &length, 4);
    return bytes + payload;
}

TEST_F(ComServer, BrokenClientsAreCutOffWhileOthersAreServed)
{
    auto server = serve();
    ASSERT_NE(server, nullptr);
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);

    // A client that starts a frame and stalls holds only its own connection.
    int stalled = raw_client();
    // 20 of the 48 bytes are the header and 12 bytes of payload, so the server has to wait for the
    // rest.
    std::string partial = frame(0x31514357, std::string(40, '\0')).substr(0, 20);
    ASSERT_EQ(::send(stalled, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));

    // The fixed part of a request is 40 bytes, and its last 4, at offset 36, hold the byte length
    // of the text that follows. 0xFFFFFFFF there means a null text.
    std::string request_fixed(40, '\0');
    const uint32_t null_text = 0xFFFFFFFFu;
    std::string null_request = request_fixed;
    std::memcpy(null_request.data() + 36, &null_text, 4);
    std::string claims_more = request_fixed;
    const uint32_t ten = 10;
    // Announces 10 bytes of text, while the case below adds only the 4 bytes of "abcd".
    std::memcpy(claims_more.data() + 36, &ten, 4);
    // The wrong magic comes with a payload that is otherwise in order, so the magic alone must be
    // the reason. The length case sends just a header announcing 0xFFFFFFF0 bytes, so the server
    // has to refuse on that number without waiting for a payload.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"wrong magic", frame(0x12345678, null_request)},
        {"a reply where a request belongs", frame(0x31504357, std::string(12, '\0'))},
        {"payload shorter than the fixed part", frame(0x31514357, std::string(12, '\0'))},
        {"length far above the limit", frame(0x31514357, "").substr(0, 4) + std::string("\xF0\xFF\xFF\xFF", 4)},
        {"text length disagreeing with the payload", frame(0x31514357, claims_more + "abcd")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = raw_client();
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        // Refused from the header or the payload alone: nothing more is awaited.
        EXPECT_TRUE(closed_by_server(fd));
        ::close(fd);
        // The proxy made before the broken clients must still get its answer after each of them.
        EXPECT_EQ(echo(user.get(), u"still here"), u"user:still here");
    }
    EXPECT_TRUE(logged("broken frame"));
    ::close(stalled);
}

TEST_F(ComServer, RequestAboveTheLimitIsNotSent)
{
    auto server = serve();
    ASSERT_NE(server, nullptr);
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);
    // 16 MiB is the most text a request may carry, and one more char16_t puts it over. The null
    // source leaves the contents unset, which does not matter because the request is refused for
    // its size.
    BSTR huge = SysAllocStringByteLen(nullptr, 16u * 1024 * 1024 + 2);
    ASSERT_NE(huge, nullptr);
    bstr result;
    LONG function_result = 0;
    EXPECT_EQ(user->execute_function(huge, result.out(), &function_result), RPC_E_CLIENT_CANTMARSHAL_DATA);
    SysFreeString(huge);
    // The refusal must leave the proxy usable for the next request.
    EXPECT_EQ(echo(user.get(), u"after"), u"user:after");
}

// A server that answers the first request with the given bytes and closes.
class scripted_server {
 public:
    // Takes the server's place on the socket, so the client receives exactly the bytes of the
    // test. An earlier socket file is removed first because bind fails on an existing path, and
    // the cases share one path.
    scripted_server(const std::string& path, std::string answer)
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        // Listens before the thread starts, so a client can connect as soon as the constructor
        // returns, even if accept has not been reached yet.
        ready_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener_, 1) == 0;
        thread_ = std::thread([this, answer = std::move(answer)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            char request[64];
            // Waits for the request to begin arriving; its contents do not change the answer.
            [[maybe_unused]] ssize_t got = ::recv(fd, request, sizeof request, 0);
            // MSG_NOSIGNAL keeps a client that has already gone from ending the test process with
            // SIGPIPE.
            [[maybe_unused]] ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
    }
    ~scripted_server()
    {
        // The thread ends after one client, so a client has to connect or this waits. The listener
        // is closed after the join, because the thread may still be using it in accept.
        thread_.join();
        ::close(listener_);
    }
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;
    bool ready() const { return ready_; }

 private:
    int listener_ = -1;
    bool ready_ = false;
    std::thread thread_;
};

TEST_F(ComServer, RepliesThatBreakTheFormat)
{
    std::string ok_reply(12, '\0');
    std::string wrong_count = ok_reply;
    const uint32_t nine = 9;
    // The fixed part of a reply is 12 bytes, with the HRESULT first and the text's byte length at
    // offset 8. This one announces 9 bytes where 4 follow.
    std::memcpy(wrong_count.data() + 8, &nine, 4);
    // Bytes that contradict the format give RPC_E_INVALID_DATAPACKET, and a reply that stops early
    // gives RPC_E_DISCONNECTED. The cut case keeps 14 of 20 bytes: the header and half of the
    // fixed part. In the refusal, 05 00 07 80 read in little-endian order is 0x80070005,
    // E_ACCESSDENIED, which must reach the caller unchanged.
    const struct {
        const char* what;
        std::string bytes;
        HRESULT expected;
    } cases[] = {
        {"wrong magic", frame(0x31514357, ok_reply), RPC_E_INVALID_DATAPACKET},
        {"length far above the limit", std::string("WCP1\xF0\xFF\xFF\x7F", 8), RPC_E_INVALID_DATAPACKET},
        {"text length disagreeing with the payload", frame(0x31504357, wrong_count + "abcd"),
         RPC_E_INVALID_DATAPACKET},
        {"cut off inside the payload", frame(0x31504357, ok_reply).substr(0, 14), RPC_E_DISCONNECTED},
        {"nothing at all", "", RPC_E_DISCONNECTED},
        {"a well-formed refusal", frame(0x31504357, std::string("\x05\x00\x07\x80", 4) + ok_reply.substr(4)),
         E_ACCESSDENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_server server(box.path("run/core.sock"), c.bytes);
        ASSERT_TRUE(server.ready());
        void* out = reinterpret_cast<void*>(1);
        // Creation already exchanges a message with the server, so a bad reply shows here without
        // any execute_function call.
        EXPECT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, &out), c.expected);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(ComServer, ManyClientsAtOnce)
{
    auto server = serve();
    ASSERT_NE(server, nullptr);
    std::vector<std::thread> clients;
    // One slot for each thread, sized before the threads start, so they can count without a lock.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            // COM is initialised per thread, and the fixture covers only its own. Declared before
            // the proxy, so the proxy is released while COM is still up.
            com_scope thread_com;
            com_ptr<YL_core_disp_i> user;
            // Leaves the slot at 0, which the check after the join reports for this client.
            if (CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()) != S_OK) return;
            // A text of its own for each thread, such as "client 3", so a reply delivered to the
            // wrong client would not be counted.
            std::u16string mine = u"client " + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int i = 0; i < 50; ++i)
                if (echo(user.get(), mine.c_str()) == u"user:" + mine) ++good[t];
        });
    for (auto& c : clients) c.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 50) << "client " << t;
}

TEST_F(ComServer, AtTheLimitAnIdleClientMakesWayAndOnlyRunningCallsTurnOthersAway)
{
    platform::com_server::options options;
    options.max_connections = 1;
    auto server = serve(u"core.sock", options);
    ASSERT_NE(server, nullptr);
    com_ptr<YL_core_disp_i> first, second;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, first.out()), S_OK);
    EXPECT_EQ(echo(first.get(), u"one"), u"user:one");

    // The first client holds its connection idle: the second is served all the same.
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, second.out()), S_OK);
    EXPECT_EQ(echo(second.get(), u"two"), u"user:two");
    EXPECT_TRUE(logged("to serve process"));
    // The first one was let go of with a goodbye and comes back on its next call.
    EXPECT_EQ(echo(first.get(), u"one again"), u"user:one again");
    // The single place changes hands again, and neither caller sees more than its answer.
    EXPECT_EQ(echo(second.get(), u"two again"), u"user:two again");

    // A connection whose call runs does not make way.
    hold_gate::instance().close();
    std::u16string held_answer;
    // The held call returns only after this thread opens the gate, so it needs a thread of its
    // own. That thread alone uses the first proxy and held_answer until the join.
    std::thread holder([&] {
        com_scope thread_com;
        held_answer = echo(first.get(), u"hold");
    });
    // Without this wait the creation below could come before the held call is running and find a
    // place. The gate can be shared because the server runs in this process.
    hold_gate::instance().wait_for_callers(1);
    com_ptr<IUnknown> third;
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, third.out()),
              RPC_E_SERVERCALL_RETRYLATER);
    // The second proxy lost its place when the held call reconnected, so it needs a new connection
    // and is turned away like the third.
    EXPECT_EQ(echo(second.get(), u"busy"), u"failed");
    hold_gate::instance().open();
    holder.join();
    EXPECT_EQ(held_answer, u"user:hold");
    // The held call is over and its connection idle, so the creation refused a moment ago now
    // succeeds.
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, third.out()), S_OK);
}

TEST_F(ComServer, IdleAndSlowClientsAreLetGo)
{
    platform::com_server::options options;
    // The idle timeout is for a connection that has begun no frame, the frame timeout for one that
    // has begun a frame and not finished it.
    options.idle_timeout_ms = 50;
    options.frame_timeout_ms = 50;
    auto server = serve(u"core.sock", options);
    ASSERT_NE(server, nullptr);

    // Silent from the start: a goodbye, then the end of the stream.
    int silent = raw_client();
    std::string heard = read_until_closed(silent);
    // The goodbye is a frame without payload: "WCB1" and a length of 0. The explicit size of 8
    // keeps the zero bytes, at which the string would otherwise end.
    EXPECT_EQ(heard, std::string("WCB1\0\0\0\0", 8));
    ::close(silent);
    EXPECT_TRUE(logged("sent nothing for 50 ms"));

    // Half a frame that never ends: cut off without a word.
    int slow = raw_client();
    std::string partial = frame(0x31514357, std::string(40, '\0')).substr(0, 20);
    ASSERT_EQ(::send(slow, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    EXPECT_EQ(read_until_closed(slow), "");
    ::close(slow);
    EXPECT_TRUE(logged("sent a frame too slowly"));

    // A proxy left idle past the timeout finds the server again on its next call.
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);
    EXPECT_EQ(echo(user.get(), u"before"), u"user:before");
    // The silent client above caused the first report, so the second is the proxy's own. Waiting
    // for it makes sure that the next call meets a connection the server has dropped.
    wait_for_log("sent nothing for 50 ms", 2);
    EXPECT_EQ(echo(user.get(), u"after"), u"user:after");
}

TEST_F(ComServer, ClientsHoldingMaximalHeadersCostNothingAndShareOneBudget)
{
    platform::com_server::options options;
    // Room for the 64 holders, the proxy and the greedy client together, so a refusal here comes
    // from the frame budget and not from the number of connections.
    options.max_connections = 80;
    options.frame_budget = 256 * 1024;
    auto server = serve(u"core.sock", options);
    ASSERT_NE(server, nullptr);
    // 64 clients announce the largest request and send nothing more.
    const uint32_t largest = 40 + 16u * 1024 * 1024;
    std::string header("WCQ1", 4);
    header.append(reinterpret_cast<const char*>(&largest), 4);
    std::vector<int> holders;
    for (int i = 0; i < 64; ++i) {
        holders.push_back(raw_client());
        ASSERT_EQ(::send(holders.back(), header.data(), header.size(), 0), 8);
    }
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);
    EXPECT_EQ(echo(user.get(), u"still served"), u"user:still served");

    // Requests that fit are served one after another: the room of each comes back.
    const std::u16string fits(48 * 1024, u'x');
    // Each request is 98304 bytes of text and the budget 262144, so two would fit at once but not
    // three. Four in a row pass only if the room of a finished request is given back.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(echo(user.get(), fits.c_str()), u"user:" + fits) << i;

    // One whose bytes outgrow the budget is turned away before it is read whole.
    int greedy = raw_client();
    std::string request(40, '\0');
    // 307200 bytes are over the budget but far below the 16 MiB limit, so the frame is valid and
    // only lack of room can turn it away.
    const uint32_t text_bytes = 300 * 1024;
    std::memcpy(request.data() + 36, &text_bytes, 4);
    std::string bytes = frame(0x31514357, request + std::string(text_bytes, 'a'));
    // The server may answer and close before it has taken everything, so a short or failed send is
    // not an error here.
    [[maybe_unused]] ssize_t sent = ::send(greedy, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer = read_until_closed(greedy);
    // Needs the 8 bytes of header and the HRESULT that opens the payload, which is read at offset
    // 8.
    ASSERT_GE(answer.size(), 12u);
    uint32_t hr = 0;
    std::memcpy(&hr, answer.data() + 8, 4);
    EXPECT_EQ(static_cast<HRESULT>(hr), RPC_E_SERVERCALL_RETRYLATER);
    ::close(greedy);
    EXPECT_TRUE(logged("no room for the frame"));
    // Served after the refusal, so the room taken by the refused frame has come back too.
    EXPECT_EQ(echo(user.get(), fits.c_str()), u"user:" + fits);
    for (int fd : holders) ::close(fd);
}

TEST_F(ComServer, ConnectionsKeptForTheNextProxyFollowTheServer)
{
    auto server = serve();
    ASSERT_NE(server, nullptr);
    for (int i = 0; i < 3; ++i) {
        // The proxy is released at the end of each round, so the next creation can take over the
        // connection it leaves.
        com_ptr<YL_core_disp_i> user;
        ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);
        EXPECT_EQ(echo(user.get(), u"kept"), u"user:kept");
    }
    // A kept connection to a server that stopped is not taken for a server.
    server->stop();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(out, nullptr);
    // One started again is reached, and what the old one served is asked afresh.
    server = serve();
    ASSERT_NE(server, nullptr);
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);
    EXPECT_EQ(echo(user.get(), u"again"), u"user:again");
    com_ptr<IUnknown> other_class;
    // The same socket under another class id. The server has to be asked about this class,
    // whatever is already known of CLSID_yl_core there.
    register_server(box, CLSID_test_other, u"LocalServer32", u"core.sock");
    EXPECT_EQ(CoCreateInstance(CLSID_test_other, nullptr, CLSCTX_ALL, IID_IUnknown, other_class.out()),
              CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(ComServer, SocketFileIsPrivateAndRemovedOnStop)
{
    auto server = serve();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->host_path(), box.path("run/core.sock"));
    struct stat st {};
    // lstat does not follow links, so a link in place of the socket would fail the next check.
    ASSERT_EQ(::lstat(server->host_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second server cannot take a live name.
    EXPECT_EQ(serve(), nullptr);
    // Unlike the file left by a killed server, this name has someone listening and is not taken
    // over.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    server->stop();
    EXPECT_NE(::lstat(box.path("run/core.sock").c_str(), &st), 0);
    // Stopping a stopped server must be harmless.
    server->stop();
}

TEST_F(ComServer, NamesThatAreNotSafeToServeOn)
{
    // A planted link is neither followed nor removed, by either end.
    std::string target = box.path("tmp/elsewhere");
    // The text shows afterwards whether the link was followed and its target changed.
    write_host_file(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), box.path("run/core.sock").c_str()), 0);
    EXPECT_EQ(serve(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_host_file(target), "keep");
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_SERVER_EXEC_FAILURE);

    // A link to a live server's socket is not a way in either.
    auto real = serve(platform::from_utf8(box.path("tmp/real.sock")));
    ASSERT_NE(real, nullptr);
    ::unlink(box.path("run/core.sock").c_str());
    ASSERT_EQ(::symlink(box.path("tmp/real.sock").c_str(), box.path("run/core.sock").c_str()), 0);
    // The server behind the link is alive and serves this class, so the link itself must be the
    // reason for the failure.
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(out, nullptr);

    // A folder others may write into.
    std::filesystem::create_directories(box.path("open"));
    ::chmod(box.path("open").c_str(), 0777);
    EXPECT_EQ(serve(platform::from_utf8(box.path("open/core.sock"))), nullptr);
    // Mode 0777 without the sticky bit lets other users remove or replace the socket, so the
    // folder is refused before anything is served there.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(logged("not a private folder"));

    // An empty name, a relative path with a folder, the parent folder and a path without a file
    // name. A slash alone is not the reason, since absolute paths to a socket are accepted above.
    for (const char16_t* name : {u"", u"a/b", u"..", u"/"}) {
        EXPECT_EQ(serve(name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
}

TEST_F(ComServer, ClientOfAnotherUserIsRefused)
{
    auto server = platform::child_process::start(WQ_TEST_SERVER, {"serve", "core.sock", "user"});
    std::string line;
    ASSERT_TRUE(server && server->read_line(line) && line == "ready");
    // Open every door the file system has, so that only the server's own
    // check stands between the other user and the object.
    ::chmod(box.root().c_str(), 0755);
    ::chmod(box.path("run/core.sock").c_str(), 0666);
    // The client reads the class registration as the other user, so without this it could fail
    // before it reached the server.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.path("registry")))
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    ::chmod(box.path("registry").c_str(), 0755);

    auto client = platform::child_process::start(WQ_TEST_SERVER, {"call-as", "65534"});
    ASSERT_NE(client, nullptr);
    std::string answer;
    ASSERT_TRUE(client->read_line(answer));
    EXPECT_EQ(client->wait(), 0);
    // E_ACCESSDENIED, as call-as prints it.
    EXPECT_EQ(answer, "80070005");
    // The next line after "ready" is the server's report, which must name the refused user.
    ASSERT_TRUE(server->read_line(line));
    EXPECT_NE(line.find("refused a client of user 65534"), std::string::npos) << line;

    // This user (root here) is still served.
    com_ptr<YL_core_disp_i> user;
    ASSERT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_yl_core_disp, user.out()), S_OK);
    EXPECT_EQ(echo(user.get(), u"me"), u"user:me");
}

TEST_F(ComServer, ServerOfAnotherUserIsNotTrusted)
{
    // A shared folder with the sticky bit, as /tmp is: fit for both ends, so
    // only the client's check of who serves stands in the way.
    std::string folder = box.path("shared");
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    // The other user has to pass through the sandbox's root to reach the shared folder.
    ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
    register_server(box, CLSID_yl_core, u"LocalServer32", platform::from_utf8(folder + "/core.sock"));
    // With a user id given, the process changes user before it starts serving, so both the socket
    // and the process belong to 65534.
    auto server = platform::child_process::start(WQ_TEST_SERVER, {"serve", folder + "/core.sock", "user", "65534"});
    std::string line;
    ASSERT_TRUE(server && server->read_line(line) && line == "ready") << line;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_yl_core, nullptr, CLSCTX_ALL, IID_IUnknown, &out), E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace wq::test
