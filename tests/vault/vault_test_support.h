// Helpers of the vault channel tests: a device served from the test process
// that records every control call and answers from a script, envelopes to
// answer with, key records, a trace listener, and the driver communication
// stand-in registered in the sandbox.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "keystore/key_records.h"
#include "platform/com.h"
#include "platform/device.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"
#include "tests/fixtures/trace_lines.h"
#include "vault/protocol_buffers_driver_call.h"

namespace wq::test {

using bytes = std::vector<uint8_t>;

// {00112233-4455-6677-8899-AABBCCDDEEFF}
constexpr GUID test_key_guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
constexpr GUID other_key_guid = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

inline bytes concat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline void put_u32(bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An envelope: magic, reserved, status, payload length (the payload's own
// unless declared says otherwise), then the payload.
inline bytes envelope(const bytes& payload, uint32_t status = 0, int64_t declared = -1,
                      uint32_t magic = JP_envelope_magic)
{
    bytes out;
    put_u32(out, magic);
    put_u32(out, 0);
    put_u32(out, status);
    put_u32(out, declared < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(declared));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The device "\\.\GvdTULOV" served from the test process: every call is
// recorded, and the script answers it (by default with an empty payload).
class scripted_device {
 public:
    struct call {
        DWORD control_code = 0;
        bytes input;
        DWORD output_capacity = 0;
    };
    using script = std::function<DWORD(const call& c, size_t index, bytes& output)>;

    explicit scripted_device(script answer = nullptr) : answer_(std::move(answer))
    {
        server_ = platform::device_server::start(
            JP_vault_device_name, [this](const platform::device_server::request& r, bytes& output) -> DWORD {
                call c;
                c.control_code = r.control_code;
                c.input.assign(r.input, r.input + r.input_size);
                c.output_capacity = r.output_capacity;
                size_t index;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    index = calls_.size();
                    calls_.push_back(c);
                }
                if (!answer_) {
                    output = envelope({});
                    return ERROR_SUCCESS;
                }
                return answer_(c, index, output);
            });
    }

    bool serving() const { return server_ != nullptr; }
    void stop() { server_.reset(); }

    std::vector<call> calls() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

 private:
    script answer_;
    mutable std::mutex lock_;
    std::vector<call> calls_;
    std::unique_ptr<platform::device_server> server_;
};

// The trace lines written while it lives, as UTF-8.
using trace_listener = trace_lines;

// A complete key record: algorithm "WQ12", a 32-byte secret, the id's GUID.
inline YL_encryption_key make_key(const GUID& guid, const char16_t* name = u"Test key")
{
    YL_encryption_key key;
    key.set_algorithm(u"WQ12", 256);
    if (name) key.set_name(name);
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
    key.set_secret(secret, sizeof secret);
    YL_key_id id;
    id.set_guid(guid);
    key.set_key_id(id);
    return key;
}

// COM initialised on the test's thread for its life.
class com_scope {
 public:
    com_scope() { EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    ~com_scope() { CoUninitialize(); }
    com_scope(const com_scope&) = delete;
    com_scope& operator=(const com_scope&) = delete;
};

// Registers the driver communication stand-in in the sandbox through its own
// DllRegisterServer, as wq-recovery-key register does.
inline void register_drivercom()
{
    platform::module_handle module = platform::load_library(u"yl_drivercom.dll");
    ASSERT_NE(module, nullptr) << platform::last_module_error();
    auto entry = reinterpret_cast<HRESULT (*)()>(platform::get_proc_address(module, "DllRegisterServer"));
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry(), S_OK);
}

}  // namespace wq::test
