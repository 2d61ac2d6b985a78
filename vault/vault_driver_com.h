// The user-mode end of the vault driver channel: opens the driver's device
// and, for each request, exchanges one message with it through a
// ProtocolBuffersDriverCall. Three requests: load a key, unload a key by its
// GUID, and the argument-free command 5. Created, used and destroyed by one
// thread; separate channels may be used from separate threads.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

class YL_encryption_key;
class ProtocolBuffersDriverCall;

class JP_vault_driver_com {
 public:
    // Opens the device; when that fails ("Failed to open connection to vault
    // driver: %d\n") the channel keeps the invalid handle and every request
    // reports the invalid-handle error.
    JP_vault_driver_com();
    virtual ~JP_vault_driver_com();

    // 0x80070057 for a null key or one without id, GUID, algorithm number
    // or secret (nothing is sent); otherwise the exchange's result.
    virtual HRESULT load_lkey(const YL_encryption_key* key);
    // 0x80070057 for a null GUID; otherwise the exchange's result.
    virtual HRESULT unload_lkey(const GUID* id);
    virtual HRESULT simple_command();

    // Writes the fields of a load request after the command: 0, or
    // 0x80070057 (nothing written) for a key without id, GUID, algorithm
    // number or secret.
    static HRESULT write_key(const YL_encryption_key& key, ProtocolBuffersDriverCall& call);

    // The device handle (INVALID_HANDLE_VALUE when opening failed).
    HANDLE device() const { return device_; }

    JP_vault_driver_com(const JP_vault_driver_com&) = delete;
    JP_vault_driver_com& operator=(const JP_vault_driver_com&) = delete;

 private:
    HANDLE device_ = INVALID_HANDLE_VALUE;
};

// Commands of the request messages (field 1).
constexpr uint32_t JP_command_simple = 5;
constexpr uint32_t JP_command_unload_key = 6;
constexpr uint32_t JP_command_load_key = 7;
