// Linux side of platform/com_server.h: the remote calls served on each
// connection (platform/linux/socket_server.h listens and admits), and the
// stop signals of daemons. Only platform/linux may include system headers.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "platform/com_server.h"
#include "platform/core_interfaces.h"
#include "platform/error.h"
#include "platform/linux/com_wire.h"
#include "platform/linux/socket_server.h"
#include "platform/sandbox.h"

namespace wq::platform {

namespace wire = com_wire;

namespace {

template <typename Interface>
HRESULT call_execute_function(IUnknown* object, const GUID& iid, BSTR request, LONG& function_result,
                              bstr_holder& result)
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

// The user of the process whose call the thread is serving.
thread_local bool serving_a_call = false;
thread_local uint32_t calling_user = 0;

struct caller_scope {
    explicit caller_scope(uint32_t uid)
    {
        serving_a_call = true;
        calling_user = uid;
    }
    ~caller_scope() { serving_a_call = false; }
    caller_scope(const caller_scope&) = delete;
    caller_scope& operator=(const caller_scope&) = delete;
};

}  // namespace

bool current_caller_uid(uint32_t& uid)
{
    if (!serving_a_call) return false;
    uid = calling_user;
    return true;
}

struct com_server::impl {
    GUID clsid{};
    IUnknown* object = nullptr;
    options opts;
    std::string path;
    std::mutex call_lock;
    std::unique_ptr<detail::socket_server> server;
    bool stopped = false;

    void log(const std::string& line) const
    {
        if (opts.log)
            opts.log(line);
        else
            detail::log_line_to_stderr("com_server", line);
    }

    // A connection that is not served gets one reply with the reason.
    static void turn_away(int fd, detail::socket_server::refusal why)
    {
        HRESULT hr = why == detail::socket_server::refusal::not_trusted ? E_ACCESSDENIED : RPC_E_SERVERCALL_RETRYLATER;
        wire::send_reply(fd, hr, 0, nullptr);
    }

    void serve(detail::socket_server::client& c)
    {
        // Running out of memory between calls cuts this client off; it must
        // not end the connection's thread, and with it the server's process.
        try {
            while (serve_one(c)) {
            }
        } catch (const std::bad_alloc&) {
        }
    }

    // One request and its reply; false once the connection is done with.
    bool serve_one(detail::socket_server::client& c)
    {
        wire::request request;
        wire::io_result got;
        try {
            got = wire::read_request(c, request);
        } catch (const std::bad_alloc&) {
            got = wire::io_result::failed;
        }
        switch (got) {
        case wire::io_result::ok:
            break;
        case wire::io_result::closed:
        case wire::io_result::timed_out:  // logged where it was seen
        case wire::io_result::dropped:    // only a client reads a goodbye
            return false;
        case wire::io_result::malformed:
            log(path + ": broken frame from process " + std::to_string(c.pid) + "; disconnected");
            return false;
        case wire::io_result::refused:
            log(path + ": no room for the frame of process " + std::to_string(c.pid) + "; turned away");
            wire::send_reply(c.fd, RPC_E_SERVERCALL_RETRYLATER, 0, nullptr);
            return false;
        case wire::io_result::failed:
            log(path + ": process " + std::to_string(c.pid) + " left inside a frame");
            return false;
        }
        // A client that had to make way for another is dropped before its
        // call runs, so that it may safely send the call again.
        if (!c.begin_call()) return false;
        LONG function_result = 0;
        bstr_holder result;
        HRESULT hr;
        {
            caller_scope calling(c.uid);
            hr = dispatch(request, function_result, result);
        }
        request.text.reset();
        c.begin_reply();
        wire::io_result sent;
        try {
            sent = wire::send_reply(c.fd, hr, function_result, result.get());
        } catch (const std::bad_alloc&) {
            // The result cannot be framed; the client still gets an answer.
            result.reset();
            sent = wire::send_reply(c.fd, E_OUTOFMEMORY, 0, nullptr);
        }
        if (sent == wire::io_result::malformed)
            sent = wire::send_reply(c.fd, RPC_E_SERVER_CANTMARSHAL_DATA, 0, nullptr);
        return c.end_call() && sent == wire::io_result::ok;
    }

    HRESULT dispatch(const wire::request& request, LONG& function_result, bstr_holder& result)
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

    void shut_down()
    {
        if (stopped) return;
        stopped = true;
        if (server) server->stop();
        if (object) object->Release();
        object = nullptr;
    }

    ~impl() { shut_down(); }
};

namespace {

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
    std::string name;
    if (!wire::resolve_socket_name(socket, folder, name)) return fail_with(ERROR_INVALID_NAME);
    state->path = (folder == "/" ? std::string() : folder) + "/" + name;
    impl* raw = state.get();
    detail::socket_server::hooks calls;
    calls.log = [raw](const std::string& line) { raw->log(line); };
    calls.turn_away = &impl::turn_away;
    calls.goodbye = &wire::send_goodbye;
    // The server's reference is taken once nothing but its thread can fail.
    calls.listening = [raw, object] {
        object->AddRef();
        raw->object = object;
    };
    calls.serve = [raw](detail::socket_server::client& client) { raw->serve(client); };
    detail::socket_server::settings limits;
    limits.max_connections = state->opts.max_connections;
    limits.any_user = state->opts.any_user;
    limits.idle_timeout_ms = state->opts.idle_timeout_ms;
    limits.frame_timeout_ms = state->opts.frame_timeout_ms;
    limits.frame_budget = state->opts.frame_budget;
    limits.not_started = "no server started";
    state->server = detail::socket_server::start(folder, state->path, std::move(name), std::move(calls),
                                                 std::move(limits));
    if (!state->server) return nullptr;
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
