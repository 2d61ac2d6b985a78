// How the key cache reaches the key stores of a drive: the management object
// (made without context for each look-up) for drives, folders and store
// files, and a key-store opener without context for the public keys.
#pragma once

#include "foundation/wq_path.h"
#include "keystore/key_records.h"

// keystore_drives with only_with_store false and both store kinds.
bool YL_cache_keystore_drives(WQ_paths& drives);
// keystore_path and keystore_folder of a drive root; false when the
// management object says no.
bool YL_cache_keystore_path(const WQ_path& root, WQ_path& path);
bool YL_cache_keystore_folder(const WQ_path& root, WQ_path& folder);
// Opens the store (never asking for a password) and appends its public keys;
// false when it cannot be opened.
bool YL_cache_read_public_keys(const WQ_path& store, YL_encryption_keys& keys);
