// The operations that change key stores: create a store, add, delete and
// rename keys, export one key, import a store's keys, recover a store,
// change its protection, and check a candidate password against it; and the
// two location operations that open stores (kind of a drive's store, drives
// holding a key). Each opens its stores afresh through an opener and
// destroys them before it returns; after a change of keys or protection the
// core service is told.
#include <memory>

#include "foundation/secure_memory.h"
#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "keystore/certificate_key_store.h"
#include "keystore/key_records.h"
#include "keystore/key_store.h"
#include "keystore/password_key_store.h"
#include "management/yl_local_provider_com.h"
#include "platform/bstr_holder.h"
#include "platform/files.h"

using wq::platform::bstr_holder;

namespace {

constexpr const char16_t* create_name = u"YL_local_provider_com::keystore_create";
constexpr const char16_t* create_key_name = u"YL_local_provider_com::keystore_create_key";
constexpr const char16_t* delete_key_name = u"YL_local_provider_com::keystore_delete_key";
constexpr const char16_t* rename_key_name = u"YL_local_provider_com::keystore_rename_key";
constexpr const char16_t* export_key_name = u"YL_local_provider_com::keystore_export_key";
constexpr const char16_t* import_name = u"YL_local_provider_com::keystore_import";
constexpr const char16_t* recover_name = u"YL_local_provider_com::keystore_recover";
constexpr const char16_t* change_token_name = u"YL_local_provider_com::keystore_change_token";
constexpr const char16_t* history_name = u"YL_local_provider_com::keystore_verify_password_history";
constexpr const char16_t* last_password_name = u"YL_local_provider_com::keystore_verify_last_password";

YL_key_id key_identity(const GUID& key)
{
    YL_key_id id;
    id.set_guid(key);
    return id;
}

// The file a store object was opened from or made at.
WQ_path path_of(YL_key_store& store)
{
    if (store.get_type() == YL_store_password) return static_cast<YL_password_key_store&>(store).path();
    if (store.get_type() == YL_store_certificate) return static_cast<YL_certificate_key_store&>(store).path();
    return WQ_path();
}

// The opener's typed answers as stores of either kind.
YL_key_store* as_store(YL_password_key_store* store) { return store; }
YL_key_store* as_store(YL_certificate_key_store* store) { return store; }

}  // namespace

YL_local_provider_com::store_ptr YL_local_provider_com::open_with(
    const std::function<YL_key_store*(YL_key_store& opener)>& open)
{
    YL_key_store opener(get_context_xml());
    return store_ptr(open(opener));
}

HRESULT YL_local_provider_com::locate(const char16_t* function, BSTR drive, WQ_path& path)
{
    bstr_holder found;
    if (keystore_path(drive, found.receive()) != S_OK) {
        trace(function, u"File not found!\n");
        return YL_mgmt_no_store;
    }
    path = WQ_path(found.get());
    return S_OK;
}

HRESULT YL_local_provider_com::check_target(const char16_t* function, BSTR drive, const char16_t* exists_message)
{
    bstr_holder found;
    if (keystore_path(drive, found.receive()) == S_OK) {
        trace(function, exists_message);
        return YL_mgmt_store_exists;
    }
    return S_OK;
}

HRESULT YL_local_provider_com::make_target_folder(const char16_t* function, BSTR drive, WQ_path& folder)
{
    bstr_holder found;
    keystore_folder(drive, found.receive());
    folder = WQ_path(found.get());
    if (!folder.create_directories()) {
        trace(function, u"Could not create target folder!\n");
        return YL_mgmt_not_found;
    }
    return S_OK;
}

HRESULT YL_local_provider_com::new_target_folder(const char16_t* function, BSTR drive, const char16_t* exists_message,
                                                 WQ_path& folder)
{
    const HRESULT hr = check_target(function, drive, exists_message);
    return hr == S_OK ? make_target_folder(function, drive, folder) : hr;
}

HRESULT YL_local_provider_com::open_drive_store(const char16_t* function, BSTR drive, WQ_path& path, store_ptr& store)
{
    const HRESULT hr = locate(function, drive, path);
    if (hr != S_OK) return hr;
    store = open_with([&](YL_key_store& opener) { return opener.open_store(path); });
    return store ? S_OK : YL_mgmt_invalid_store;
}

// -- Where stores are ---------------------------------------------------------

HRESULT YL_local_provider_com::keystore_type(BSTR drive, LONG* kind)
{
    return com_guard([&]() -> HRESULT {
        trace_function(u"YL_local_provider_com::keystore_type", 0, u"%s", drive ? drive : u"(null)");
        if (!kind) return E_POINTER;
        bstr_holder path;
        const HRESULT hr = keystore_path(drive, path.receive());
        if (hr != S_OK) return hr;
        const WQ_path file(path.get());
        store_ptr store = open_with([&](YL_key_store& opener) { return opener.open_store(file); });
        const DWORD type = store ? store->get_type() : YL_store_none;
        if (type != YL_store_password && type != YL_store_certificate) return YL_mgmt_invalid_store;
        *kind = static_cast<LONG>(type);
        return S_OK;
    });
}

HRESULT YL_local_provider_com::keystore_find_key(const GUID& key, BSTR* drives)
{
    return com_guard([&]() -> HRESULT {
        if (!drives) return E_POINTER;
        const YL_key_id id = key_identity(key);
        bstr_holder candidates;
        const HRESULT hr = keystore_drives(1, YL_store_mask_any, candidates.receive());
        if (FAILED(hr)) return hr;
        WQ_paths found;
        for (const WQ_path& drive : WQ_paths(candidates.get(), SysStringLen(candidates.get()))) {
            bstr_holder root(drive.to_bstr()), path;
            if (!root.get()) throw std::bad_alloc();
            if (keystore_path(root.get(), path.receive()) != S_OK) continue;
            const WQ_path file(path.get());
            store_ptr store = open_with([&](YL_key_store& opener) { return opener.open_store(file); });
            if (!store) continue;
            YL_encryption_keys keys;
            store->get_public_keys(keys);
            store.reset();
            if (keys.contains(id)) found.add(drive);
        }
        if (found.empty()) return YL_mgmt_not_found;
        BSTR list = found.to_bstr();
        if (!list) return YL_mgmt_no_memory;
        *drives = list;
        return S_OK;
    });
}

// -- Create -------------------------------------------------------------------

HRESULT YL_local_provider_com::create_with(BSTR drive, const store_maker& create)
{
    WQ_path folder;
    const HRESULT hr = new_target_folder(create_name, drive, u"File already exists!\n", folder);
    if (hr != S_OK) return hr;
    store_ptr store = open_with([&](YL_key_store& opener) { return create(opener, folder); });
    return store ? S_OK : YL_mgmt_invalid_store;
}

HRESULT YL_local_provider_com::keystore_create(BSTR drive, const VARIANT& certificate)
{
    return com_guard([&]() -> HRESULT {
        return create_with(drive, [&](YL_key_store& opener, const WQ_path& folder) {
            return as_store(opener.create_certificate_store(folder, certificate));
        });
    });
}

HRESULT YL_local_provider_com::keystore_create(BSTR drive, BSTR password)
{
    return com_guard([&]() -> HRESULT {
        return create_with(drive, [&](YL_key_store& opener, const WQ_path& folder) {
            return as_store(opener.create_password_store(folder, password));
        });
    });
}

// -- Keys -----------------------------------------------------------------------

HRESULT YL_local_provider_com::add_generated_key(YL_key_store& store, BSTR name, DWORD timeout, BOOL personal)
{
    YL_encryption_key* made = nullptr;
    if (!store.generate_key(&made, personal != 0) || !made) {
        delete made;
        trace(create_key_name, u"Unable to generate key!\n");
        return YL_mgmt_invalid_store;
    }
    std::unique_ptr<YL_encryption_key> key(made);
    key->set_name(name ? name : u"");
    key->set_inactivity_timeout(timeout);
    const bool inserted = store.insert_key(*key, nullptr);
    key.reset();
    if (!inserted) {
        trace(create_key_name, u"Unable to insert key into store!\n");
        return YL_mgmt_store_failed;
    }
    if (!store.commit()) {
        trace(create_key_name, u"Unable to persist storage!\n");
        return YL_mgmt_store_failed;
    }
    return S_OK;
}

HRESULT YL_local_provider_com::keystore_create_key(BSTR drive, BSTR name, DWORD timeout, BOOL personal)
{
    return com_guard([&]() -> HRESULT {
        trace_function(create_key_name, 0, u"Certificate");
        WQ_path path;
        HRESULT hr = locate(create_key_name, drive, path);
        if (hr != S_OK) return hr;
        store_ptr store = open_with([&](YL_key_store& opener) { return as_store(opener.open_certificate_store(path)); });
        if (!store) return YL_mgmt_invalid_store;
        hr = add_generated_key(*store, name, timeout, personal);
        store.reset();
        if (hr == S_OK) update_provider_manager();
        return hr;
    });
}

HRESULT YL_local_provider_com::keystore_create_key(BSTR drive, BSTR password, BSTR name, DWORD timeout, BOOL personal)
{
    return com_guard([&]() -> HRESULT {
        trace_function(create_key_name, 0, u"Password");
        WQ_path path;
        HRESULT hr = locate(create_key_name, drive, path);
        if (hr != S_OK) return hr;
        store_ptr store =
            open_with([&](YL_key_store& opener) { return as_store(opener.open_password_store(path, password)); });
        if (!store) return YL_mgmt_invalid_store;
        hr = add_generated_key(*store, name, timeout, personal);
        store.reset();
        if (hr == S_OK) update_provider_manager();
        return hr;
    });
}

HRESULT YL_local_provider_com::change_key(const char16_t* function, BSTR drive, const char16_t* failure,
                                          const store_change& change)
{
    WQ_path path;
    store_ptr store;
    HRESULT hr = open_drive_store(function, drive, path, store);
    if (hr != S_OK) return hr;
    if (!store->authenticate(true)) {
        trace(function, u"Unable to authenticate!\n");
        return YL_mgmt_invalid_store;
    }
    if (!change(*store)) {
        trace(function, failure);
        return YL_mgmt_store_failed;
    }
    if (!store->commit()) {
        trace(function, u"Unable to persist storage!\n");
        return YL_mgmt_store_failed;
    }
    store.reset();
    update_provider_manager();
    return S_OK;
}

HRESULT YL_local_provider_com::keystore_delete_key(BSTR drive, const GUID& key)
{
    return com_guard([&]() -> HRESULT {
        trace_function(delete_key_name, 0);
        const YL_key_id id = key_identity(key);
        return change_key(delete_key_name, drive, u"Unable to delete key!\n",
                          [&](YL_key_store& store) { return store.delete_key(id); });
    });
}

HRESULT YL_local_provider_com::keystore_rename_key(BSTR drive, const GUID& key, BSTR name)
{
    return com_guard([&]() -> HRESULT {
        trace_function(rename_key_name, 0);
        const YL_key_id id = key_identity(key);
        return change_key(rename_key_name, drive, u"Unable to rename key!\n",
                          [&](YL_key_store& store) { return store.rename_key(id, name ? name : u""); });
    });
}

// -- Export ---------------------------------------------------------------------

HRESULT YL_local_provider_com::keystore_export_key(BSTR drive, const GUID& key, BSTR file, BSTR password)
{
    return com_guard([&]() -> HRESULT {
        trace_function(export_key_name, 0);
        WQ_path path;
        YL_encryption_keys keys;
        {
            store_ptr source;
            const HRESULT hr = open_drive_store(export_key_name, drive, path, source);
            if (hr != S_OK) return hr;
            if (!source->get_keys(keys)) {
                trace(export_key_name, u"Unable to extract keys!\n");
                return YL_mgmt_store_failed;
            }
        }
        if (!keys.contains(key_identity(key))) {
            trace(export_key_name, u"Unable to find given key!\n");
            return YL_mgmt_store_failed;
        }
        const WQ_path target(file);
        store_ptr exported =
            open_with([&](YL_key_store& opener) { return as_store(opener.create_password_store_file(target, password)); });
        if (!exported) return YL_mgmt_invalid_store;
        const YL_encryption_key* match = nullptr;
        for (const YL_encryption_key& k : keys) {
            const GUID* g = k.guid();
            if (g && WQ_guid(*g).equals(WQ_guid(key))) {
                match = &k;
                break;
            }
        }
        bool inserted = false;
        if (match) {
            YL_encryption_key copy(*match);
            // The mark of the user's default local key stays with the user's store.
            copy.set_key_context(nullptr);
            copy.set_user_personal_key(false);
            inserted = exported->insert_key(copy, nullptr);
        }
        if (!inserted) trace(export_key_name, u"Failed to insert key into export key store!\n");
        const bool committed = inserted && exported->commit();
        if (inserted && !committed) trace(export_key_name, u"Failed to persist export store!\n");
        exported.reset();
        if (!committed) {
            wq::platform::delete_file(target.view());
            return YL_mgmt_store_failed;
        }
        return S_OK;
    });
}

// -- Import ---------------------------------------------------------------------

HRESULT YL_local_provider_com::import_into(store_ptr target, BSTR source, bool created)
{
    const WQ_path target_path = path_of(*target);
    // A store this import made goes again when the import fails, so the
    // drive is left as it was; an existing one is only ever committed whole.
    auto fail = [&](HRESULT code, bool commit) {
        if (created) {
            target.reset();
            if (target_path.has_text()) wq::platform::delete_file(target_path.view());
        } else {
            if (commit) target->commit();
            target.reset();
        }
        return code;
    };
    YL_encryption_keys keys;
    {
        const WQ_path source_path(source);
        store_ptr from = open_with([&](YL_key_store& opener) { return opener.open_store(source_path); });
        if (!from) {
            trace(import_name, u"Unable to import keys!\n");
            return fail(YL_mgmt_invalid_store, true);
        }
        if (!from->get_keys(keys)) {
            trace(import_name, u"Unable to extract keys!\n");
            return fail(YL_mgmt_store_failed, true);
        }
    }
    WQ_secure_bytes session_key(YL_session_key_length);
    if (!target->get_session_key(session_key.data())) return fail(YL_mgmt_store_failed, false);
    bool inserted = true;
    for (const YL_encryption_key& key : keys) {
        const YL_encryption_key copy(key);
        if (!target->insert_key(copy, session_key.data())) {
            inserted = false;
            break;
        }
    }
    WQ_secure_wipe(session_key.data(), session_key.size());
    if (!inserted) return fail(YL_mgmt_store_failed, false);
    target->commit();
    target.reset();
    update_provider_manager();
    return S_OK;
}

HRESULT YL_local_provider_com::keystore_import(BSTR drive, BSTR source, const VARIANT& certificate)
{
    return com_guard([&]() -> HRESULT {
        trace_function(import_name, 0);
        WQ_path folder;
        const HRESULT hr = new_target_folder(import_name, drive, u"File already exist!\n", folder);
        if (hr != S_OK) return hr;
        store_ptr target = open_with(
            [&](YL_key_store& opener) { return as_store(opener.create_certificate_store(folder, certificate)); });
        if (!target) return YL_mgmt_invalid_store;
        return import_into(std::move(target), source, true);
    });
}

HRESULT YL_local_provider_com::keystore_import(BSTR drive, BSTR source, BSTR password)
{
    return com_guard([&]() -> HRESULT {
        trace_function(import_name, 0);
        if (!password) {
            // No password: the keys join the drive's existing store.
            WQ_path path;
            store_ptr target;
            HRESULT hr = open_drive_store(import_name, drive, path, target);
            if (hr != S_OK) return hr;
            return import_into(std::move(target), source, false);
        }
        WQ_path folder;
        const HRESULT hr = new_target_folder(import_name, drive, u"File already exist!\n", folder);
        if (hr != S_OK) return hr;
        store_ptr target =
            open_with([&](YL_key_store& opener) { return as_store(opener.create_password_store(folder, password)); });
        if (!target) return YL_mgmt_invalid_store;
        return import_into(std::move(target), source, true);
    });
}

// -- Recover --------------------------------------------------------------------

HRESULT YL_local_provider_com::recover_with(BSTR drive, const store_change& recover)
{
    WQ_path path;
    store_ptr store;
    HRESULT hr = open_drive_store(recover_name, drive, path, store);
    if (hr != S_OK) return hr;
    if (!recover(*store)) {
        trace(recover_name, u"Unable to recover key store!\n");
        return YL_mgmt_store_failed;
    }
    if (!store->commit()) {
        trace(recover_name, u"Unable to persist storage!\n");
        return YL_mgmt_store_failed;
    }
    store.reset();
    update_provider_manager();
    return S_OK;
}

HRESULT YL_local_provider_com::keystore_recover(BSTR drive, const VARIANT& certificate)
{
    return com_guard([&]() -> HRESULT {
        trace_function(recover_name, 0);
        return recover_with(drive, [&](YL_key_store& store) { return store.recover(certificate); });
    });
}

HRESULT YL_local_provider_com::keystore_recover(BSTR drive, BSTR password)
{
    return com_guard([&]() -> HRESULT {
        trace_function(recover_name, 0);
        return recover_with(drive, [&](YL_key_store& store) { return store.recover(password); });
    });
}

// -- Change token -------------------------------------------------------------

HRESULT YL_local_provider_com::move_to_new_store(BSTR drive, const WQ_path& old_path, const YL_encryption_keys& keys,
                                                 const store_maker& create, bool with_session_key)
{
    bstr_holder folder_text;
    if (FAILED(keystore_folder(drive, folder_text.receive()))) {
        trace(change_token_name, u"Unable to get keystore path!\n");
        return YL_mgmt_store_failed;
    }
    const WQ_path folder(folder_text.get());
    store_ptr fresh = open_with([&](YL_key_store& opener) { return create(opener, folder); });
    if (!fresh) {
        trace(change_token_name, u"Unable to create a second store!\n");
        return YL_mgmt_store_failed;
    }
    // A second store that cannot be finished goes again, so the folder keeps
    // the old store alone and the old store stays the one that counts.
    const WQ_path fresh_path = path_of(*fresh);
    auto fail = [&](const char16_t* message) {
        trace(change_token_name, message);
        fresh.reset();
        if (fresh_path.has_text()) wq::platform::delete_file(fresh_path.view());
        return YL_mgmt_store_failed;
    };
    WQ_secure_bytes session_key(YL_session_key_length);
    if (with_session_key && !fresh->get_session_key(session_key.data()))
        return fail(u"Unable to get session key from new store!\n");
    for (const YL_encryption_key& key : keys) {
        const YL_encryption_key copy(key);
        if (!fresh->insert_key(copy, with_session_key ? session_key.data() : nullptr))
            return fail(u"Unable to insert key into new store!\n");
    }
    WQ_secure_wipe(session_key.data(), session_key.size());
    if (!fresh->commit()) return fail(u"Unable to commit new store to file!\n");
    fresh.reset();
    wq::platform::delete_file(old_path.view());
    update_provider_manager();
    return S_OK;
}

HRESULT YL_local_provider_com::keystore_change_token(BSTR drive, const VARIANT& certificate)
{
    return com_guard([&]() -> HRESULT {
        trace_function(change_token_name, 0);
        WQ_path path;
        YL_encryption_keys keys;
        {
            store_ptr old;
            const HRESULT hr = open_drive_store(change_token_name, drive, path, old);
            if (hr != S_OK) return hr;
            if (!old->get_keys(keys)) {
                trace(change_token_name, u"Unable to read keys from old store!\n");
                return YL_mgmt_store_failed;
            }
        }
        return move_to_new_store(
            drive, path, keys,
            [&](YL_key_store& opener, const WQ_path& folder) {
                return as_store(opener.create_certificate_store(folder, certificate));
            },
            true);
    });
}

HRESULT YL_local_provider_com::keystore_change_token(BSTR drive, BSTR password)
{
    return com_guard([&]() -> HRESULT {
        trace_function(change_token_name, 0);
        WQ_path path;
        store_ptr old;
        HRESULT hr = open_drive_store(change_token_name, drive, path, old);
        if (hr != S_OK) return hr;
        if (old->get_type() == YL_store_password) {
            auto& store = static_cast<YL_password_key_store&>(*old);
            if (!store.change_password(nullptr, password)) {
                trace(change_token_name, u"Unable to change passwords for the key store!\n");
                return YL_mgmt_store_failed;
            }
            if (!store.commit()) {
                trace(change_token_name, u"Unable to commit store to file!\n");
                return YL_mgmt_store_failed;
            }
            old.reset();
            update_provider_manager();
            return S_OK;
        }
        YL_encryption_keys keys;
        const bool read = old->get_keys(keys);
        old.reset();
        if (!read) {
            trace(change_token_name, u"Unable to read keys from old store!\n");
            return YL_mgmt_store_failed;
        }
        return move_to_new_store(
            drive, path, keys,
            [&](YL_key_store& opener, const WQ_path& folder) {
                return as_store(opener.create_password_store(folder, password));
            },
            false);
    });
}

// -- Password checks ------------------------------------------------------------

HRESULT YL_local_provider_com::keystore_verify_password_history(BSTR drive, BSTR candidate)
{
    return com_guard([&]() -> HRESULT {
        trace_function(history_name, 0);
        WQ_path path;
        store_ptr store;
        HRESULT hr = open_drive_store(history_name, drive, path, store);
        if (hr != S_OK) return hr;
        const bool accepted = store->verify_password_history(candidate);
        return accepted ? S_OK : YL_mgmt_refused;
    });
}

HRESULT YL_local_provider_com::keystore_verify_last_password(BSTR drive, BSTR candidate)
{
    return com_guard([&]() -> HRESULT {
        trace_function(last_password_name, 0);
        WQ_path path;
        store_ptr store;
        HRESULT hr = open_drive_store(last_password_name, drive, path, store);
        if (hr != S_OK) return hr;
        if (store->get_type() == YL_store_password &&
            !static_cast<YL_password_key_store&>(*store).verify_last_password(candidate)) {
            trace(last_password_name, u"Verification Failed : New Password matches the last password !\n");
            return YL_mgmt_refused;
        }
        return S_OK;
    });
}
