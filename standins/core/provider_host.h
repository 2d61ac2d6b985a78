// yl-core as the product's core service hosts its key providers: the local
// provider module loaded through CoCreateInstance of CLSID_yl_local_provider
// (its InprocServer32 registration), started with a user context made from
// the core's policies, told of key changes (notify) and of new policies
// (policy_arrived), and asked for keys on behalf of a client.
//
// The host's control class (CLSID_yl_core_host, LocalServer32 on its own
// socket, execute_function) takes plain request documents:
//   <host_request function="get_information" [terminal="/dev/pts/N"]>
//     <constraints><keys><key id="{...}"/>...</keys></constraints>
//   </host_request>
//       answered with the provider's information document; the function
//       result is get_information's HRESULT. The delivered keys are kept as
//       the core keeps them (by id) for the life of the process. terminal
//       is the client's own terminal: while the request runs, a prompt
//       for a password goes there (set_ui_terminal, platform/ui.h), so a
//       core without a terminal of its own asks the user who asked; one
//       that is not a terminal the calling user owns is refused (logged)
//       and the prompt is shown as it would be without it. Requests are
//       served one at a time, so the terminal is the asking client's.
//   <host_request function="set_default_local_key"><keys><key .../></keys></host_request>
//       the tray's new default local key (no secret) joins the core's key
//       list, so get_default_local_key answers it from then on.
//   <host_request function="policy_arrived"/>
// The host writes what it sees (start, each notify with its keys, each
// request) as lines to its log.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/wq_sync.h"
#include "platform/core_interfaces.h"
#include "provider/provider_ids.h"
#include "platform/sync.h"

namespace yl_core_standin {

struct host_request;

constexpr GUID CLSID_yl_core_host = {0x6B1D2E5A, 0x3C47, 0x4F0E, {0x9A, 0x61, 0x2D, 0x8B, 0x5E, 0x70, 0x14, 0xC3}};

class provider_host {
 public:
    using log_function = std::function<void(const std::string& line)>;

    // policies_file and keys_file: the core's documents (logical paths).
    provider_host(std::u16string policies_file, std::u16string keys_file, log_function log);
    // Releases the provider on the host thread; its enforcer has ended when
    // this returns.
    ~provider_host();
    provider_host(const provider_host&) = delete;
    provider_host& operator=(const provider_host&) = delete;

    // Starts the host thread, which loads and starts the provider; false
    // (logged) when the provider cannot be had.
    bool start();

    // The provider's keys changed (the core's access-denied cache was reset
    // for it): notify follows on the host thread.
    void keys_changed();

    // The control class's answer to one request.
    HRESULT handle(BSTR request, BSTR* result, LONG* function_result);

    // The control object served on the host's socket (one reference, the caller's).
    IUnknown* make_control_object();

 private:
    void host_thread();
    std::u16string user_context();
    LONG get_information(const char16_t* request, const std::u16string& terminal, BSTR* result);
    LONG set_default_local_key(host_request& request);
    void log_information(const std::string& what, const char16_t* information);

    std::u16string policies_file_;
    std::u16string keys_file_;
    log_function log_;
    std::thread thread_;
    WQ_event stop_;
    WQ_event work_;
    WQ_event ready_;
    std::atomic<bool> keys_changed_{false};
    std::atomic<bool> started_{false};
    std::mutex provider_lock_;  // guards provider_ and the delivered keys
    YL_provider_i* provider_ = nullptr;
    std::map<std::u16string, std::u16string> delivered_;  // id -> name
};

}  // namespace yl_core_standin
