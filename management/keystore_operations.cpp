// The operations that change key stores: create, add, delete and rename
// keys, export, import, recover, change the protection, and check a new
// password against a store's history.
#include "management/yl_local_provider_com.h"

HRESULT YL_local_provider_com::keystore_type(BSTR, LONG*) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_find_key(const GUID&, BSTR*) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_create(BSTR, const VARIANT&) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_create(BSTR, BSTR) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_create_key(BSTR, BSTR, DWORD, BOOL) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_create_key(BSTR, BSTR, BSTR, DWORD, BOOL) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_delete_key(BSTR, const GUID&) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_rename_key(BSTR, const GUID&, BSTR) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_export_key(BSTR, const GUID&, BSTR, BSTR) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_import(BSTR, BSTR, const VARIANT&) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_import(BSTR, BSTR, BSTR) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_recover(BSTR, const VARIANT&) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_recover(BSTR, BSTR) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_change_token(BSTR, const VARIANT&) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_change_token(BSTR, BSTR) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_verify_password_history(BSTR, BSTR) { return E_NOTIMPL; }
HRESULT YL_local_provider_com::keystore_verify_last_password(BSTR, BSTR) { return E_NOTIMPL; }
