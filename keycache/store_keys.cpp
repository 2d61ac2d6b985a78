// The key cache's reading of a store's public keys through a key-store
// opener without context.
#include <memory>

#include "keycache/store_access.h"
#include "keystore/key_store.h"

bool YL_cache_read_public_keys(const WQ_path& store, YL_encryption_keys& keys)
{
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_key_store> opened(opener.open_store(store));
    if (!opened) return false;
    opened->get_public_keys(keys);
    return true;
}
