// Linux side of platform/com_server.h: the socket, the accept loop, one
// thread per client connection, and the stop signals of daemons. Only
// platform/linux may include system headers.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <new>
#include <thread>

#include "platform/com_server.h"
#include "platform/core_interfaces.h"
#include "platform/error.h"
#include "platform/linux/com_wire.h"
#include "platform/sandbox.h"

namespace wq::platform {

namespace wire = com_wire;

namespace {

constexpr int listen_backlog = 32;

void log_to_stderr(std::string_view line)
{
    std::string text = "com_server: ";
    text.append(line);
    text.push_back('\n');
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(2, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        at += written;
        left -= static_cast<size_t>(written);
    }
}

template <typename Interface>
HRESULT call_execute_function(IUnknown* object, const GUID& iid, BSTR request, LONG& function_result,
                              wire::bstr_holder& result)
{
    void* found = nullptr;
    HRESULT hr = object->QueryInterface(iid, &found);
    if (FAILED(hr)) return hr;
    if (!found) return E_NOINTERFACE;
    // Released even when the call throws.
    std::unique_ptr<Interface, void (*)(Interface*)> target(static_cast<Interface*>(found),
                                                           [](Interface* i) { i->Release(); });
    BSTR answer = nullptr;
    hr = target->execute_function(request, &answer, &function_result);
    result.reset(answer);
    // Out-parameters travel back only with a successful call.
    if (FAILED(hr)) result.reset();
    return hr;
}

}  // namespace

struct com_server::impl {
    struct connection {
        int fd = -1;
        uint32_t uid = 0;
        int32_t pid = 0;
        std::atomic<bool> done{false};
        std::thread thread;
    };

    GUID clsid{};
    IUnknown* object = nullptr;
    options opts;
    std::string path;
    std::string name;
    int folder_fd = -1;
    int listen_fd = -1;
    ino_t socket_inode = 0;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    // Touched only by the acceptor thread until stop() has joined it.
    std::list<std::unique_ptr<connection>> connections;
    std::mutex call_lock;
    bool stopped = false;

    void log(const std::string& line) const
    {
        if (opts.log)
            opts.log(line);
        else
            log_to_stderr(line);
    }

    void reap_finished()
    {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                wire::close_fd((*it)->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Answers a connection that is not served with one reply, then closes it.
    static void turn_away(int fd, HRESULT why)
    {
        wire::send_reply(fd, why, 0, nullptr);
        ::shutdown(fd, SHUT_WR);
        wire::close_fd(fd);
    }

    void accept_loop()
    {
        for (;;) {
            pollfd waits[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                log("poll failed: " + std::string(strerror(errno)));
                return;
            }
            if (waits[1].revents) return;
            if (!(waits[0].revents & POLLIN)) continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                log("accept failed: " + std::string(strerror(errno)));
                // Out of descriptors or memory: give the system a moment rather than spin.
                pollfd pause{wake[0], POLLIN, 0};
                if (::poll(&pause, 1, 100) > 0) return;
                continue;
            }
            admit(fd);
        }
    }

    void admit(int fd)
    {
        reap_finished();
        uint32_t uid = 0;
        int32_t pid = 0;
        if (!wire::peer_credentials(fd, uid, pid)) {
            log(path + ": refused a client whose credentials cannot be read");
            turn_away(fd, E_ACCESSDENIED);
            return;
        }
        if (uid != ::geteuid() && uid != 0) {
            log(path + ": refused a client of user " + std::to_string(uid) + " (process " + std::to_string(pid) +
                ")");
            turn_away(fd, E_ACCESSDENIED);
            return;
        }
        if (connections.size() >= opts.max_connections) {
            log(path + ": refused process " + std::to_string(pid) + ": too many clients");
            turn_away(fd, RPC_E_SERVERCALL_RETRYLATER);
            return;
        }
        auto entry = std::make_unique<connection>();
        entry->fd = fd;
        entry->uid = uid;
        entry->pid = pid;
        connection* c = entry.get();
        try {
            entry->thread = std::thread([this, c] { serve(*c); });
        } catch (const std::exception&) {
            log(path + ": no thread for process " + std::to_string(pid));
            turn_away(fd, RPC_E_SERVERCALL_RETRYLATER);
            return;
        }
        connections.push_back(std::move(entry));
    }

    void serve(connection& c)
    {
        for (;;) {
            wire::request request;
            wire::io_result got;
            try {
                got = wire::read_request(c.fd, request);
            } catch (const std::bad_alloc&) {
                got = wire::io_result::failed;
            }
            if (got == wire::io_result::closed) break;
            if (got == wire::io_result::malformed) {
                log(path + ": broken frame from process " + std::to_string(c.pid) + "; disconnected");
                break;
            }
            if (got != wire::io_result::ok) {
                log(path + ": process " + std::to_string(c.pid) + " left inside a frame");
                break;
            }
            LONG function_result = 0;
            wire::bstr_holder result;
            HRESULT hr = dispatch(request, function_result, result);
            wire::io_result sent = wire::send_reply(c.fd, hr, function_result, result.get());
            if (sent == wire::io_result::malformed)
                sent = wire::send_reply(c.fd, RPC_E_SERVER_CANTMARSHAL_DATA, 0, nullptr);
            if (sent != wire::io_result::ok) break;
        }
        // The client learns at once that it is cut off; the descriptor itself
        // is closed by whoever joins this thread.
        ::shutdown(c.fd, SHUT_RDWR);
        c.done.store(true);
    }

    HRESULT dispatch(const wire::request& request, LONG& function_result, wire::bstr_holder& result)
    {
        if (!(request.clsid == clsid)) return CLASS_E_CLASSNOTAVAILABLE;
        std::unique_lock<std::mutex> one_at_a_time(call_lock, std::defer_lock);
        if (opts.serialise_calls) one_at_a_time.lock();
        try {
            if (request.method == wire::method_query_interface) {
                void* found = nullptr;
                HRESULT hr = object->QueryInterface(request.iid, &found);
                if (SUCCEEDED(hr) && found) static_cast<IUnknown*>(found)->Release();
                return hr;
            }
            if (request.method == execute_function_slot) {
                if (request.iid == IID_yl_core_disp)
                    return call_execute_function<YL_core_disp_i>(object, request.iid, request.text.get(),
                                                                 function_result, result);
                if (request.iid == IID_yl_core_service_disp)
                    return call_execute_function<YL_core_service_disp_i>(object, request.iid, request.text.get(),
                                                                         function_result, result);
                return E_NOINTERFACE;
            }
            return E_NOTIMPL;
        } catch (...) {
            // Nothing may escape a COM call; the client learns that the server failed.
            result.reset();
            function_result = 0;
            return RPC_E_SERVERFAULT;
        }
    }

    void remove_socket_file()
    {
        struct stat st {};
        if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_ino == socket_inode)
            ::unlinkat(folder_fd, name.c_str(), 0);
    }

    void shut_down()
    {
        if (stopped) return;
        stopped = true;
        if (acceptor.joinable()) {
            char byte = 1;
            while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
            }
            acceptor.join();
        }
        wire::close_fd(listen_fd);
        listen_fd = -1;
        if (folder_fd >= 0 && socket_inode != 0) remove_socket_file();
        for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
        for (auto& c : connections) {
            c->thread.join();
            wire::close_fd(c->fd);
        }
        connections.clear();
        for (int& fd : wake) {
            wire::close_fd(fd);
            fd = -1;
        }
        wire::close_fd(folder_fd);
        folder_fd = -1;
        if (object) object->Release();
        object = nullptr;
    }

    ~impl() { shut_down(); }
};

namespace {

// Fails start(): the last error from errno (or the given number), and null.
std::unique_ptr<com_server> fail_with_errno(int err)
{
    set_last_error_from_errno(err);
    return nullptr;
}

std::unique_ptr<com_server> fail_with(DWORD code)
{
    set_last_error(code);
    return nullptr;
}

}  // namespace

com_server::com_server(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

com_server::~com_server() = default;

void com_server::stop() { impl_->shut_down(); }

const std::string& com_server::host_path() const { return impl_->path; }

std::unique_ptr<com_server> com_server::start(std::u16string_view socket, const GUID& clsid, IUnknown* object,
                                              options opts)
{
    if (!object) return fail_with(ERROR_INVALID_PARAMETER);
    auto state = std::make_unique<impl>();
    state->clsid = clsid;
    state->opts = std::move(opts);
    std::string folder;
    if (!wire::resolve_socket_name(socket, folder, state->name)) return fail_with(ERROR_INVALID_NAME);
    state->path = (folder == "/" ? std::string() : folder) + "/" + state->name;
    if (!ensure_private_folder(folder)) return fail_with_errno(errno);
    state->folder_fd = wire::open_safe_folder(folder);
    if (state->folder_fd < 0) {
        if (errno == EACCES) state->log(folder + ": not a private folder; no server started");
        return fail_with_errno(errno);
    }

    // Whatever holds the name already: a stale socket of ours goes, anything else stays.
    struct stat st {};
    if (::fstatat(state->folder_fd, state->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            state->log(state->path + ": the name is taken by another file; no server started");
            return fail_with(ERROR_ALREADY_EXISTS);
        }
        int probe = wire::connect_socket(state->folder_fd, state->name);
        if (probe >= 0) {
            wire::close_fd(probe);
            return fail_with(ERROR_ALREADY_EXISTS);
        }
        if (errno != ECONNREFUSED) return fail_with_errno(errno);
        if (::unlinkat(state->folder_fd, state->name.c_str(), 0) != 0 && errno != ENOENT)
            return fail_with_errno(errno);
    }

    state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listen_fd < 0) return fail_with_errno(errno);
    std::string address = wire::socket_address(state->folder_fd, state->name);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (address.size() >= sizeof at.sun_path) return fail_with(ERROR_FILENAME_EXCED_RANGE);
    memcpy(at.sun_path, address.c_str(), address.size() + 1);
    if (::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        return errno == EADDRINUSE ? fail_with(ERROR_ALREADY_EXISTS) : fail_with_errno(errno);
    if (::fstatat(state->folder_fd, state->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
        return fail_with(ERROR_ACCESS_DENIED);
    state->socket_inode = st.st_ino;
    if (::fchmodat(state->folder_fd, state->name.c_str(), S_IRUSR | S_IWUSR, 0) != 0 ||
        ::listen(state->listen_fd, listen_backlog) != 0 || ::pipe2(state->wake, O_CLOEXEC) != 0)
        return fail_with_errno(errno);

    object->AddRef();
    state->object = object;
    impl* raw = state.get();
    try {
        state->acceptor = std::thread([raw] { raw->accept_loop(); });
    } catch (const std::exception&) {
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    }
    return std::unique_ptr<com_server>(new com_server(std::move(state)));
}

namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void catch_stop_signals()
{
    // Blocked, they stay pending until wait_for_stop_signal takes them;
    // threads started afterwards inherit the mask.
    sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_signal()
{
    catch_stop_signals();
    sigset_t set = stop_signals();
    int received = 0;
    while (::sigwait(&set, &received) != 0) {
    }
}

}  // namespace wq::platform
