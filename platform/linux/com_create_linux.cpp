// CoCreateInstance (platform/com.h): the class registry in the settings store,
// in-process servers through their DllGetClassObject, and the proxy that
// carries execute_function to a local server (platform/com_server.h). Only
// platform/linux may include system headers.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/core_interfaces.h"
#include "platform/error.h"
#include "platform/linux/com_wire.h"
#include "platform/modules.h"
#include "platform/registry.h"

namespace wq::platform {

namespace {

namespace wire = com_wire;

std::u16string guid_text(const GUID& id)
{
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text = u"{";
    auto hex = [&](uint64_t value, int count) {
        for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) text.push_back(digits[(value >> shift) & 0xF]);
    };
    hex(id.Data1, 8);
    text.push_back(u'-');
    hex(id.Data2, 4);
    text.push_back(u'-');
    hex(id.Data3, 4);
    text.push_back(u'-');
    for (int i = 0; i < 8; ++i) {
        if (i == 2) text.push_back(u'-');
        hex(id.Data4[i], 2);
    }
    text.push_back(u'}');
    return text;
}

// The default value of a server key of the class: S_OK with the text,
// S_FALSE when the class has no such server, or the failure.
HRESULT read_server(const GUID& clsid, std::u16string_view server_key, std::u16string& value)
{
    std::u16string path = u"Software\\Classes\\CLSID\\" + guid_text(clsid) + u"\\";
    path.append(server_key);
    DWORD error = registry::read_string(registry::root_key::local_machine, path, u"", value);
    if (error == ERROR_SUCCESS) return value.empty() ? REGDB_E_INVALIDVALUE : S_OK;
    if (error == ERROR_FILE_NOT_FOUND) return S_FALSE;
    if (error == registry::ERROR_UNSUPPORTED_TYPE) return REGDB_E_INVALIDVALUE;
    return REGDB_E_READREGDB;
}

HRESULT create_in_process(const std::u16string& module_path, const GUID& clsid, IUnknown* outer, const GUID& iid,
                          void** out)
{
    // The module stays loaded for the life of the process: objects it made may
    // outlive this call, and nothing here tracks when they are gone.
    set_last_error(ERROR_SUCCESS);
    module_handle module = load_library(module_path);
    if (!module) {
        DWORD error = get_last_error();
        return HRESULT_FROM_WIN32(error ? error : ERROR_MOD_NOT_FOUND);
    }
    auto entry = reinterpret_cast<DllGetClassObject_fn>(get_proc_address(module, "DllGetClassObject"));
    if (!entry) return CO_E_ERRORINDLL;
    void* found = nullptr;
    HRESULT hr = entry(clsid, IID_IClassFactory, &found);
    if (FAILED(hr)) return hr;
    if (!found) return E_NOINTERFACE;
    auto* factory = static_cast<IClassFactory*>(found);
    hr = factory->CreateInstance(outer, iid, out);
    factory->Release();
    if (FAILED(hr)) *out = nullptr;
    return hr;
}

HRESULT connect_error(int err)
{
    return err == EACCES || err == EPERM ? E_ACCESSDENIED : CO_E_SERVER_EXEC_FAILURE;
}

// A connection to a local server's socket, and what that server has already
// said it serves on it.
struct server_link {
    std::string folder;
    std::string name;
    int fd = -1;
    std::vector<std::pair<GUID, GUID>> served;  // (class, interface) answered S_OK
};

// Connects to the socket; only a server of this user or of root may receive
// this user's requests.
HRESULT connect_link(server_link& link)
{
    int folder_fd = wire::open_safe_folder(link.folder);
    if (folder_fd < 0) return connect_error(errno);
    int fd = wire::connect_socket(folder_fd, link.name);
    int err = errno;
    wire::close_fd(folder_fd);
    if (fd < 0) return connect_error(err);
    uint32_t uid = 0;
    int32_t pid = 0;
    if (!wire::peer_credentials(fd, uid, pid) || (uid != ::geteuid() && uid != 0)) {
        wire::close_fd(fd);
        return E_ACCESSDENIED;
    }
    link.fd = fd;
    link.served.clear();
    return S_OK;
}

// Connections that proxies left idle, for the next proxy of the same server:
// a core operation makes its proxy and lets it go each time, and a new
// connection costs the server a thread. Each is kept for the process and
// user that made it (the server knows its client by the credentials of the
// connect), and one whose server has hung up or spoken unasked is dropped.
class link_pool {
 public:
    bool take(const std::string& folder, const std::string& name, server_link& out)
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = idle_.size(); i-- > 0;) {
            entry& e = idle_[i];
            bool same = e.link.folder == folder && e.link.name == name;
            bool ours = e.pid == ::getpid() && e.euid == ::geteuid();
            if (!ours || (same && wire::peer_hung_up(e.link.fd))) {
                // A copy inherited across fork is closed in this process only.
                wire::close_fd(e.link.fd);
                idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (!same) continue;
            out = std::move(e.link);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
        return false;
    }

    void give_back(server_link& link)
    {
        std::lock_guard<std::mutex> hold(lock_);
        try {
            if (idle_.size() >= max_idle) {
                wire::close_fd(idle_.front().link.fd);
                idle_.erase(idle_.begin());
            }
            idle_.push_back(entry{std::move(link), ::getpid(), ::geteuid()});
        } catch (const std::bad_alloc&) {
            wire::close_fd(link.fd);
        }
        link.fd = -1;
    }

    static link_pool& instance()
    {
        // Never destroyed: proxies may be released while the process exits.
        static link_pool* pool = new link_pool;
        return *pool;
    }

 private:
    struct entry {
        server_link link;
        pid_t pid;
        uid_t euid;
    };
    static constexpr size_t max_idle = 8;
    std::mutex lock_;
    std::vector<entry> idle_;
};

// The client end of one local server object: one connection for the life of
// the proxy, one call at a time on it. It shows the server's object through
// the two core dispatch interfaces, each a face of its own so that a call
// knows which interface it was made on. A server lets go of a connection that
// stays idle, or that must make way for another client, with a goodbye before
// it reads the next request; that request goes again, once, on a new
// connection. Any other break leaves the proxy disconnected.
class remote_object {
 public:
    remote_object(const GUID& clsid, server_link&& link) : clsid_(clsid), link_(std::move(link)) {}
    ~remote_object()
    {
        if (link_.fd >= 0) link_pool::instance().give_back(link_);
    }
    remote_object(const remote_object&) = delete;
    remote_object& operator=(const remote_object&) = delete;

    ULONG add_ref() { return ++refs_; }

    ULONG release()
    {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT query_interface(const GUID& iid, void** out)
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown) return hand_out(iid, out);
        if (!local_face(iid)) return E_NOINTERFACE;
        HRESULT hr = probe(iid);
        return FAILED(hr) ? hr : hand_out(iid, out);
    }

    // Asks the server whether its object answers the interface (method 0);
    // what a server has said once on a connection holds for its life.
    HRESULT probe(const GUID& iid)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (const auto& known : link_.served)
                if (known.first == clsid_ && known.second == iid) return S_OK;
        }
        wire::reply answer;
        HRESULT hr = round_trip(iid, wire::method_query_interface, nullptr, answer);
        if (FAILED(hr)) return hr;
        if (answer.hr == S_OK) {
            std::lock_guard<std::mutex> hold(lock_);
            if (link_.fd >= 0) link_.served.emplace_back(clsid_, iid);
        }
        return answer.hr;
    }

    // The face for an interface, with a reference added; E_NOINTERFACE for
    // one that no face carries.
    HRESULT hand_out(const GUID& iid, void** out)
    {
        void* face = local_face(iid);
        if (!face) return E_NOINTERFACE;
        add_ref();
        *out = face;
        return S_OK;
    }

    HRESULT execute(const GUID& iid, BSTR request, BSTR* result, LONG* function_result)
    {
        if (result) *result = nullptr;
        if (function_result) *function_result = 0;
        if (!result || !function_result) return E_POINTER;
        wire::reply answer;
        HRESULT hr = round_trip(iid, execute_function_slot, request, answer);
        if (FAILED(hr)) return hr;
        *function_result = answer.function_result;
        if (SUCCEEDED(answer.hr)) *result = answer.text.release();
        return answer.hr;
    }

 private:
    template <typename Interface>
    struct face final : Interface {
        face(remote_object* o, const GUID& i) : owner(o), iid(i) {}
        HRESULT QueryInterface(const GUID& wanted, void** out) override { return owner->query_interface(wanted, out); }
        ULONG AddRef() override { return owner->add_ref(); }
        ULONG Release() override { return owner->release(); }
        HRESULT GetTypeInfoCount(UINT* count) override
        {
            if (!count) return E_INVALIDARG;
            *count = 0;
            return S_OK;
        }
        HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override
        {
            if (info) *info = nullptr;
            return E_NOTIMPL;
        }
        HRESULT GetIDsOfNames(const GUID&, char16_t**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        HRESULT Invoke(DISPID, const GUID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
        {
            return E_NOTIMPL;
        }
        HRESULT execute_function(BSTR request, BSTR* result, LONG* function_result) override
        {
            return owner->execute(iid, request, result, function_result);
        }
        remote_object* owner;
        GUID iid;
    };

    void* local_face(const GUID& iid)
    {
        if (iid == IID_IUnknown) return static_cast<IUnknown*>(&user_);
        if (iid == IID_IDispatch) return static_cast<IDispatch*>(&user_);
        if (iid == IID_yl_core_disp) return static_cast<YL_core_disp_i*>(&user_);
        if (iid == IID_yl_core_service_disp) return static_cast<YL_core_service_disp_i*>(&service_);
        return nullptr;
    }

    void drop_connection()
    {
        wire::close_fd(link_.fd);
        link_.fd = -1;
    }

    HRESULT round_trip(const GUID& iid, uint32_t method, BSTR text, wire::reply& answer)
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (bool again = true;; again = false) {
            if (link_.fd < 0) return RPC_E_DISCONNECTED;
            // Nothing may escape a call on the proxy. The request frame is built
            // before a byte is sent, so a failure there leaves the connection as
            // it was; one inside the reply leaves it mid-frame, and it is dropped.
            wire::io_result sent;
            try {
                sent = wire::send_request(link_.fd, clsid_, iid, method, text);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            if (sent == wire::io_result::malformed) return RPC_E_CLIENT_CANTMARSHAL_DATA;
            // A server that turns a client away answers before it reads, and the
            // answer may already wait even though the request could not be sent.
            wire::io_result got;
            try {
                got = wire::read_reply(link_.fd, answer);
            } catch (const std::bad_alloc&) {
                drop_connection();
                return E_OUTOFMEMORY;
            }
            if (got == wire::io_result::dropped) {
                drop_connection();
                if (again && SUCCEEDED(connect_link(link_))) continue;
                return RPC_E_DISCONNECTED;
            }
            if (got == wire::io_result::malformed) {
                drop_connection();
                return RPC_E_INVALID_DATAPACKET;
            }
            if (got != wire::io_result::ok) {
                drop_connection();
                return RPC_E_DISCONNECTED;
            }
            if (sent != wire::io_result::ok) drop_connection();
            return S_OK;
        }
    }

    std::atomic<ULONG> refs_{1};
    GUID clsid_;
    std::mutex lock_;
    server_link link_;  // guarded by lock_
    face<YL_core_disp_i> user_{this, IID_yl_core_disp};
    face<YL_core_service_disp_i> service_{this, IID_yl_core_service_disp};
};

HRESULT create_local(const std::u16string& socket, const GUID& clsid, IUnknown* outer, const GUID& iid,
                     void** out)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    server_link link;
    if (!wire::resolve_socket_name(socket, link.folder, link.name)) return REGDB_E_INVALIDVALUE;
    if (!link_pool::instance().take(link.folder, link.name, link)) {
        HRESULT hr = connect_link(link);
        if (FAILED(hr)) return hr;
    }
    auto* proxy = new (std::nothrow) remote_object(clsid, std::move(link));
    if (!proxy) {
        wire::close_fd(link.fd);
        return E_OUTOFMEMORY;
    }
    // The first round trip tells whether the server is there, serves the
    // class, accepts this client and knows the interface.
    HRESULT hr = proxy->probe(iid);
    if (SUCCEEDED(hr)) hr = proxy->hand_out(iid, out);
    proxy->release();
    return hr;
}

}  // namespace

}  // namespace wq::platform

extern "C" HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD class_context, const GUID& iid,
                                    void** out)
{
    using namespace wq::platform;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!com_initialised_on_thread()) return CO_E_NOTINITIALIZED;
    try {
        std::u16string server;
        if (class_context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) {
            HRESULT hr = read_server(clsid, u"InprocServer32", server);
            if (hr == S_OK) return create_in_process(server, clsid, outer, iid, out);
            if (FAILED(hr)) return hr;
        }
        if (class_context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
            HRESULT hr = read_server(clsid, u"LocalServer32", server);
            if (hr == S_OK) return create_local(server, clsid, outer, iid, out);
            if (FAILED(hr)) return hr;
        }
        return REGDB_E_CLASSNOTREG;
    } catch (const std::bad_alloc&) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
}
