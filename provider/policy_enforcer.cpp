// The policy enforcer: the enforcer thread of a started provider object, the
// allow-local-keys atom, and the enforcer interface's operations.
#include <random>

#include "core_client/yl_core_com.h"
#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "keystore/key_records.h"
#include "platform/atoms.h"
#include "platform/process.h"
#include "provider/yl_local_provider_implementation.h"
#include "vault/driver_com.h"

bool get_allow_local_keys()
{
    const bool allowed = FindAtomW(YL_allow_atom_name) != 0;
    trace(u"YL_local_provider_implementation::get_allow_local_keys", u"-> %s\n", allowed ? u"TRUE" : u"FALSE");
    return allowed;
}

void set_allow_local_keys(bool allow)
{
    trace(u"YL_local_provider_implementation::set_allow_local_keys", u"%s\n", allow ? u"TRUE" : u"FALSE");
    if (allow) {
        AddAtomW(YL_allow_atom_name);
        return;
    }
    for (ATOM atom = FindAtomW(YL_allow_atom_name); atom != 0; atom = FindAtomW(YL_allow_atom_name))
        if (DeleteAtom(atom) != 0) break;
}

HRESULT YL_local_provider_implementation::policy_arrived()
{
    return com_guard([&] {
        trace_function(u"YL_local_provider_implementation::policy_arrived", 0);
        policy_.set();
        return S_OK;
    });
}

HRESULT YL_local_provider_implementation::add_reference_to(void*, IUnknown* other)
{
    if (other) other->AddRef();
    return S_OK;
}

int YL_local_provider_implementation::enforcer_routine(YL_local_provider_implementation* provider)
{
    try {
        provider->enforcer_thread();
    } catch (...) {
        // Nothing may end the process from here; the finished event is set
        // by the thread's own guard.
    }
    return 0;
}

void apply_allow_policy(YL_core_com& core)
{
    BOOL allow = 0;
    if (core.get_policy_value(u"allow_local_keys", &allow) >= 0)
        set_allow_local_keys(allow != 0);
    else
        set_allow_local_keys(false);
}

void YL_local_provider_implementation::enforcer_thread()
{
    const char16_t* fn = u"YL_local_provider_implementation::enforcer_thread";
    // Whatever happens below, the destructor's wait must end.
    struct finish_guard {
        WQ_event& finished;
        ~finish_guard() { finished.set(); }
    } finish{finished_};

    trace_function(fn, 0, u"Enter");
    {
        // The core channel initialises the thread's component runtime, which
        // the activity bracket needs.
        YL_core_com core(YL_core_com::user_mode);
        activity_begin();

        // The lock lets one enforcer of the session past this point; the
        // stop event ends the wait for it too, so a destroyed object never
        // blocks its caller on another object's thread.
        bool stopped = false;
        WQ_mutex* lock = new WQ_mutex(YL_enforcer_lock_name, false, false);
        if (!lock->get_handle()) {
            delete lock;
            lock = nullptr;
        } else if (!lock->wait_any(stop_.get_handle(), INFINITE, nullptr) && stop_.wait(0)) {
            lock->unlock();  // held only when it was abandoned as the stop came
            stopped = true;
        }
        enforcer_lock_.store(lock);

        // A generator of the thread's own, seeded with the process id.
        std::minstd_rand random(wq::platform::current_process_id());
        bool auto_create = false;

        if (!stopped) {
            apply_allow_policy(core);
            WQ_event tray(YL_tray_run_event_name, false, false);
            const HANDLE waits[2] = {stop_.get_handle(), policy_.get_handle()};
            for (;;) {
                trace(fn, u"Waiting for policy changes...\n");
                if (WaitForMultipleObjects(2, waits, 0, INFINITE) != WAIT_OBJECT_0 + 1) break;
                get_allow_local_keys();
                apply_allow_policy(core);

                char16_t* recovery_text = nullptr;
                if (core.get_policy_value(u"local_keys_recovery_key", &recovery_text) < 0 || !recovery_text ||
                    !*recovery_text) {
                    delete[] recovery_text;
                    continue;
                }
                YL_encryption_keys* core_keys = nullptr;
                const HRESULT keys_result = core.get_keys(&core_keys);
                if (keys_result < 0) {
                    trace_error(fn, static_cast<DWORD>(keys_result));
                    delete[] recovery_text;
                    continue;
                }
                YL_key_id recovery;
                recovery.set_guid(WQ_guid(recovery_text));
                const bool recovery_present = core_keys && core_keys->contains(recovery);
                delete core_keys;
                delete[] recovery_text;

                BOOL create = 0;
                if (core.get_policy_value(u"automatically_create_local_key", &create) >= 0) auto_create = create != 0;
                if (auto_create && recovery_present) {
                    YL_key_id* default_key = nullptr;
                    const bool found = core.get_default_local_key(&default_key) == S_OK && default_key &&
                                       !WQ_guid(default_key->guid()).is_zero();
                    delete default_key;
                    trace(fn, u"Default local key was %sfound.\n", found ? u"" : u"NOT ");
                    if (!found) {
                        trace(fn, u"Signalling the tray to run.\n");
                        tray.set();
                    }
                }
                // The pause lets a burst of policy signals settle into this
                // one pass; the stop event cuts it short.
                stop_.wait(200 + static_cast<DWORD>(random() % 300));
                policy_.reset();
            }
        }
        if (WQ_mutex* held = enforcer_lock_.load()) held->unlock();
        activity_end();
    }
    trace_function(fn, 0, u"Exit");
}
