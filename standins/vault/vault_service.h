// What the vault driver's stand-in answers: the envelope of the channel's one
// control code with a request message inside (load a key, unload a key,
// command 5), keeping the loaded keys in memory only. Every length in a
// request is checked against the bytes that are there and against the
// limits below; no request can make it read past its input.
//
// Answers (field 0 of the reply message): 0 for a load or unload done,
// 0xC0000225 for unloading an id that is not loaded, the number of keys held
// for command 5, 0xC000000D for a message without the fields its command
// needs, 0xC0000010 for another command, 0xC000009A when max_keys are held.
// A request that breaks the envelope or the encoding gets the envelope
// status 0xC000000D and no message. A reply that does not fit the capacity
// offered is the envelope alone, with the payload length it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/secure_memory.h"
#include "platform/types.h"

namespace yl_vault {

constexpr uint32_t status_invalid_parameter = 0xC000000D;
constexpr uint32_t status_invalid_device_request = 0xC0000010;
constexpr uint32_t status_insufficient_resources = 0xC000009A;
constexpr uint32_t status_not_found = 0xC0000225;

constexpr size_t max_keys = 4096;
constexpr size_t max_secret_bytes = 1024;
constexpr size_t max_text_bytes = 1024;

class vault_service {
 public:
    vault_service() = default;
    ~vault_service() { clear(); }
    vault_service(const vault_service&) = delete;
    vault_service& operator=(const vault_service&) = delete;

    // One control call: a Windows error (ERROR_INVALID_FUNCTION for another
    // control code, ERROR_INVALID_PARAMETER for input without an envelope,
    // ERROR_INSUFFICIENT_BUFFER for less room than an envelope), or 0 with
    // the reply in output.
    DWORD answer(DWORD control_code, const uint8_t* input, size_t input_size, size_t output_capacity,
                 std::vector<uint8_t>& output);

    size_t key_count() const;
    // Forgets every key, wiping its secret.
    void clear();

 private:
    struct loaded_key {
        GUID id{};
        uint32_t algorithm = 0;
        WQ_secure_bytes secret;
        WQ_secure_bytes provider_id, key_context, name;  // UTF-8 as sent
        bool user_personal_key = false;
    };

    // The result code of one well-formed message.
    uint32_t execute(const uint8_t* message, size_t length, bool& well_formed);

    mutable std::mutex lock_;
    std::vector<loaded_key> keys_;  // guarded by lock_
};

}  // namespace yl_vault
