// The provider object the core service starts and asks for keys: the
// provider interface (start, get_information, notify), the policy enforcer
// interface and its thread, and the process-wide allow-local-keys state.
//
// Locking: start_lock_ serialises start against itself; the key cache is
// internally locked; the enforcer thread and the destructor meet only through
// the stop and finished events (and the join that follows them).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/wq_sync.h"
#include "keystore/key_records.h"
#include "keystore/password_key_store.h"
#include "provider/provider_ids.h"
#include "provider/wq_com.h"

class YL_key_cache;

// The allow-local-keys state: the allow atom in the process's atom table.
bool get_allow_local_keys();
// True adds one reference to the atom; false removes it whatever its count.
void set_allow_local_keys(bool allow);
// Reads allow_local_keys from the core and applies it; a failed read
// withdraws permission.
class YL_core_com;
void apply_allow_policy(YL_core_com& core);

// The named objects of the enforcer (names without their prefix).
constexpr const char16_t* YL_policy_event_name = u"{2F236717-05F6-4E95-A63C-B65D2AEB22C6}";
constexpr const char16_t* YL_tray_run_event_name = u"{3DBA5898-E757-4748-8521-BCFD430B3CD8}";
constexpr const char16_t* YL_enforcer_lock_name = u"{36267A53-DC64-459F-A9C5-CFCECDE247FA}";
constexpr const char16_t* YL_allow_atom_name = u"{F954809C-9555-46f5-9B91-B65C5BA8C307}";

class YL_local_provider_implementation : public YL_provider_i,
                                         public YL_policy_enforcer_i,
                                         public WQ_com,
                                         public YL_exempter {
 public:
    YL_local_provider_implementation();
    // Deletes the key cache, stops the enforcer thread and waits for it.
    ~YL_local_provider_implementation() override;

    // One implementation for the three interfaces; the identity is the
    // WQ_com part, and every part handed out counts on the one count.
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // YL_provider_i.
    HRESULT start(BSTR context, BSTR* configuration, BSTR* information) override;
    HRESULT get_information(BSTR request, BSTR context, BSTR* information) override;
    HRESULT notify(BSTR context, void* unused, BSTR* information) override;
    // Both interfaces' last slot: S_FALSE.
    HRESULT reserved() override;

    // YL_policy_enforcer_i.
    HRESULT add_reference_to(void* unused, IUnknown* other) override;
    HRESULT policy_arrived() override;

    // The ids a request document asks for; all_keys when its
    // "constraints/keys" element has no child at all.
    static void get_keys_in_constraints(const char16_t* request, std::vector<YL_key_id>& ids, bool& all_keys);

    // Whether the enforcer thread was launched (for hosts and tests).
    bool started() const { return thread_.joinable(); }

 private:
    static int enforcer_routine(YL_local_provider_implementation* provider);
    void enforcer_thread();
    HRESULT deliver(BSTR request, BSTR context, BSTR* information);

    WQ_event stop_;
    WQ_event finished_;
    WQ_event policy_;
    std::thread thread_;
    std::atomic<YL_key_cache*> key_cache_{nullptr};
    std::atomic<WQ_mutex*> enforcer_lock_{nullptr};
    std::mutex start_lock_;
};
