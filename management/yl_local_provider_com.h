// The management object: the COM object through which tools (and, inside the
// library, the enforcer and the key cache) find a user's key stores and
// create, change and copy them. It keeps only the context document it hands
// to every store it opens; every operation opens its stores afresh and
// destroys them before it returns.
#pragma once

#include <functional>
#include <memory>

#include "foundation/wq_path.h"
#include "foundation/wq_string.h"
#include "keystore/key_store.h"
#include "management/yl_local_provider_com_i.h"
#include "provider/wq_com.h"

// The folder names below a drive's base (the drive root, or the roaming
// application-data folder on the profile drive). The older name wins where
// it exists; new stores go below the newer one.
constexpr const char16_t* YL_legacy_store_folder = u"Wequin\\Ylvane\\Key Stores";
constexpr const char16_t* YL_store_folder = u"Harlune\\Velloria\\Key Stores";
// The pattern of key-store files in a folder.
constexpr const char16_t* YL_store_pattern = u"*.wks";

class YL_local_provider_com : public YL_local_provider_com_i, public WQ_com {
 public:
    YL_local_provider_com();
    // Starts with a context document of the caller's (the enforcer's).
    explicit YL_local_provider_com(const char16_t* context_xml);
    ~YL_local_provider_com() override;

    // IUnknown: the WQ_com base first, then IID_yl_local_provider_com.
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // Locations and context.
    HRESULT set_context(BSTR context) override;
    HRESULT keystore_drives(BOOL only_with_store, LONG type_mask, BSTR* drives) override;
    HRESULT keystore_folder(BSTR drive, BSTR* folder) override;
    HRESULT keystore_path(BSTR drive, BSTR* path) override;
    HRESULT keystore_type(BSTR drive, LONG* kind) override;
    HRESULT keystore_find_key(const GUID& key, BSTR* drives) override;

    // Operations that change key stores.
    HRESULT keystore_create(BSTR drive, const VARIANT& certificate) override;
    HRESULT keystore_create(BSTR drive, BSTR password) override;
    HRESULT keystore_create_key(BSTR drive, BSTR name, DWORD timeout, BOOL personal) override;
    HRESULT keystore_create_key(BSTR drive, BSTR password, BSTR name, DWORD timeout, BOOL personal) override;
    HRESULT keystore_delete_key(BSTR drive, const GUID& key) override;
    HRESULT keystore_rename_key(BSTR drive, const GUID& key, BSTR name) override;
    HRESULT keystore_export_key(BSTR drive, const GUID& key, BSTR file, BSTR password) override;
    HRESULT keystore_import(BSTR drive, BSTR source, const VARIANT& certificate) override;
    HRESULT keystore_import(BSTR drive, BSTR source, BSTR password) override;
    HRESULT keystore_recover(BSTR drive, const VARIANT& certificate) override;
    HRESULT keystore_recover(BSTR drive, BSTR password) override;
    HRESULT keystore_change_token(BSTR drive, const VARIANT& certificate) override;
    HRESULT keystore_change_token(BSTR drive, BSTR password) override;
    HRESULT keystore_verify_password_history(BSTR drive, BSTR candidate) override;
    HRESULT keystore_verify_last_password(BSTR drive, BSTR candidate) override;

    // The context document: the one set, or one built from the core
    // service's policies on first use (null when that fails, so the next
    // call tries again). The text belongs to the object.
    const char16_t* get_context_xml();
    // Tells the core service that local keys changed: the access-denied
    // cache of this provider is reset, then the keys are asked for again.
    // Both results are ignored.
    void update_provider_manager();

 private:
    using store_ptr = std::unique_ptr<YL_key_store>;
    using store_change = std::function<bool(YL_key_store&)>;
    using store_maker = std::function<YL_key_store*(YL_key_store& opener, const WQ_path& folder)>;

    // The building blocks of the operations that change stores. Each answers
    // 0 or the operation's code for that step and traces under function.
    HRESULT locate(const char16_t* function, BSTR drive, WQ_path& path);
    HRESULT check_target(const char16_t* function, BSTR drive, const char16_t* exists_message);
    HRESULT make_target_folder(const char16_t* function, BSTR drive, WQ_path& folder);
    // Target check, then target folder: 0, 80 or 3.
    HRESULT new_target_folder(const char16_t* function, BSTR drive, const char16_t* exists_message, WQ_path& folder);
    // A store opened (or made) by a fresh opener with the context document.
    store_ptr open_with(const std::function<YL_key_store*(YL_key_store& opener)>& open);
    // Locate and open the drive's store: 0, 2 or 0x80070057.
    HRESULT open_drive_store(const char16_t* function, BSTR drive, WQ_path& path, store_ptr& store);

    // Steps shared by the two forms of an operation.
    HRESULT add_generated_key(YL_key_store& store, BSTR name, DWORD timeout, BOOL personal);
    HRESULT change_key(const char16_t* function, BSTR drive, const char16_t* failure, const store_change& change);
    HRESULT import_into(store_ptr target, BSTR source, bool created);
    HRESULT recover_with(BSTR drive, const store_change& recover);
    HRESULT move_to_new_store(BSTR drive, const WQ_path& old_path, const YL_encryption_keys& keys,
                              const store_maker& create, bool with_session_key);
    HRESULT create_with(BSTR drive, const store_maker& create);

    WQ_string context_xml_;
};
