// The stand-in crypto library: the interface factory and the interfaces the
// binding calls, on OpenSSL. PKCS #5 is PBKDF2 with HMAC-SHA-256, the digest
// SHA-256, algorithm 0x12 the cipher of wq12_cipher.h. Built twice, as
// gvdcc64.so and gvdccf64.so (the FIPS-mode name); the code is the same.
// Nothing here throws across the interfaces: failures answer a status.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "crypto/nxk_interfaces.h"
#include "standins/cryptolib/wq12_cipher.h"

namespace {

// The library's statuses (0 is success).
constexpr uint32_t status_not_supported = 0xcc000001;
constexpr uint32_t status_failure = 0xcc000002;
constexpr uint32_t status_invalid_parameter = 0xcc000003;
constexpr uint32_t status_no_memory = 0xcc000004;

class buffer_impl final : public NXKi_buffer {
 public:
    const char* type_name() const override { return NXK_buffer_type; }
    void release() override { delete this; }
    uint32_t reserved_2() override { return status_not_supported; }
    uint32_t reserved_3() override { return status_not_supported; }
    uint32_t reserved_4() override { return status_not_supported; }
    uint32_t size() const override { return uint32_t(bytes_.size()); }
    uint8_t* data() override { return bytes_.empty() ? nullptr : bytes_.data(); }
    uint32_t reserved_7() override { return status_not_supported; }
    uint32_t reserved_8() override { return status_not_supported; }
    uint32_t set(const void* bytes, uint32_t length) override
    {
        if (length && !bytes) return status_invalid_parameter;
        try {
            std::vector<uint8_t> copy(static_cast<const uint8_t*>(bytes),
                                      static_cast<const uint8_t*>(bytes) + length);
            wipe();
            bytes_.swap(copy);
        } catch (const std::bad_alloc&) {
            return status_no_memory;
        }
        return 0;
    }

 private:
    ~buffer_impl() { wipe(); }
    void wipe()
    {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    std::vector<uint8_t> bytes_;
};

class digest_gen_impl final : public NXKi_crypto_digest_gen {
 public:
    const char* type_name() const override { return NXK_digest_gen_type; }
    void release() override { delete this; }
    uint32_t digest(NXKi_buffer* input, NXKi_buffer* output, const char* algorithm) override
    {
        if (!input || !output || !algorithm) return status_invalid_parameter;
        if (std::strcmp(algorithm, "SHA256") != 0) return status_not_supported;
        uint8_t md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        static const uint8_t empty = 0;
        const uint8_t* data = input->size() ? input->data() : &empty;
        if (EVP_Digest(data, input->size(), md, &length, EVP_sha256(), nullptr) != 1)
            return status_failure;
        return output->set(md, length);
    }

 private:
    ~digest_gen_impl() = default;
};

class pkcs5_hash_gen_impl final : public NXKi_crypto_pkcs5_hash_gen {
 public:
    const char* type_name() const override { return NXK_pkcs5_hash_gen_type; }
    void release() override { delete this; }
    uint32_t derive(NXKi_buffer* password, NXK_pkcs5_parameters* parameters) override
    {
        if (!password || !parameters) return status_invalid_parameter;
        const uint32_t status = run(password, parameters);
        parameters->put(NXK_pkcs5_parameters::result_offset, status);
        return status;
    }

 private:
    ~pkcs5_hash_gen_impl() = default;
    static uint32_t run(NXKi_buffer* password, NXK_pkcs5_parameters* parameters)
    {
        const uint32_t iterations = parameters->get(NXK_pkcs5_parameters::iterations_offset);
        const uint32_t length = parameters->get(NXK_pkcs5_parameters::key_length_offset);
        if (iterations == 0 || iterations > uint32_t(INT32_MAX) || length == 0 ||
            length > NXK_pkcs5_parameters::key_capacity || password->size() > uint32_t(INT32_MAX))
            return status_invalid_parameter;
        static const char empty = 0;
        const char* bytes = password->size() ? reinterpret_cast<const char*>(password->data()) : &empty;
        if (PKCS5_PBKDF2_HMAC(bytes, int(password->size()),
                              parameters->bytes + NXK_pkcs5_parameters::salt_offset,
                              int(NXK_pkcs5_parameters::salt_size), int(iterations), EVP_sha256(),
                              int(length), parameters->bytes + NXK_pkcs5_parameters::key_offset) != 1)
            return status_failure;
        return 0;
    }
};

// The key context of algorithm 0x12, in memory the caller allocates: the
// key, and its round keys when the processor can use them (scheduled 1), so
// that a caller encrypting many buffers under one context expands the key
// once.
struct wq12_context {
    static constexpr uint32_t magic_value = 0x31325157;  // "WQ12"
    uint32_t magic;
    uint32_t key_length;
    uint8_t key[wq12::key_size];
    uint32_t scheduled;
    uint8_t schedule[wq12::schedule_size];
};

void describe_wq12(NXK_algorithm_information* information)
{
    if (!information) return;
    std::memset(information->bytes, 0, sizeof information->bytes);
    information->put(NXK_algorithm_information::id_offset, NXK_algorithm_wq12);
    information->put(NXK_algorithm_information::context_size_offset, uint32_t(sizeof(wq12_context)));
}

uint32_t set_key_wq12(uint32_t key_length, const uint8_t* key, uint32_t context_size, void* context)
{
    if (!key || !context || key_length != wq12::key_size || context_size < sizeof(wq12_context))
        return status_invalid_parameter;
    // Written field by field where the caller keeps it: no copy of the key
    // is left anywhere else.
    const uint32_t header[2] = {wq12_context::magic_value, key_length};
    auto* bytes = static_cast<uint8_t*>(context);
    std::memcpy(bytes + offsetof(wq12_context, magic), &header[0], sizeof header[0]);
    std::memcpy(bytes + offsetof(wq12_context, key_length), &header[1], sizeof header[1]);
    std::memcpy(bytes + offsetof(wq12_context, key), key, wq12::key_size);
    const uint32_t scheduled = wq12::make_schedule(key, bytes + offsetof(wq12_context, schedule)) ? 1 : 0;
    std::memcpy(bytes + offsetof(wq12_context, scheduled), &scheduled, sizeof scheduled);
    return 0;
}

uint32_t crypt_wq12(uint32_t encrypt, const void* context, uint32_t iv_length, const uint8_t* iv,
                    uint32_t data_length, uint32_t units, const uint8_t* input, uint8_t* output,
                    uint32_t flags)
{
    if (!context || !iv || iv_length != wq12::value_size || units != 1 || flags != 0)
        return status_invalid_parameter;
    if (data_length && (!input || !output)) return status_invalid_parameter;
    // The key is used where the caller keeps it, so no copy is left behind.
    const auto* bytes = static_cast<const uint8_t*>(context);
    uint32_t magic = 0, key_length = 0, scheduled = 0;
    std::memcpy(&magic, bytes + offsetof(wq12_context, magic), sizeof magic);
    std::memcpy(&key_length, bytes + offsetof(wq12_context, key_length), sizeof key_length);
    std::memcpy(&scheduled, bytes + offsetof(wq12_context, scheduled), sizeof scheduled);
    if (magic != wq12_context::magic_value || key_length != wq12::key_size) return status_invalid_parameter;
    const uint8_t* schedule = scheduled == 1 ? bytes + offsetof(wq12_context, schedule) : nullptr;
    // The cipher works on copies; running out of memory for them is a
    // status like any other, never an exception across the interface.
    try {
        if (!wq12::crypt(encrypt != 0, bytes + offsetof(wq12_context, key), iv, input, output, data_length,
                         schedule))
            return status_failure;
    } catch (const std::bad_alloc&) {
        return status_no_memory;
    }
    return 0;
}

// Entry 0 is a retired algorithm this version no longer describes.
const NXK_algorithm_entry algorithm_entries[] = {
    {nullptr, nullptr, {}, nullptr},
    {describe_wq12, set_key_wq12, {}, crypt_wq12},
};

class disk_algs_impl final : public NXKi_crypto_disk_algs {
 public:
    const char* type_name() const override { return NXK_disk_algs_type; }
    void release() override { delete this; }
    uint32_t reserved_2() override { return status_not_supported; }
    uint32_t algorithm(uint32_t index, const NXK_algorithm_entry** entry) override
    {
        if (!entry || index >= sizeof algorithm_entries / sizeof algorithm_entries[0]) return 0;
        *entry = &algorithm_entries[index];
        return 1;
    }

 private:
    ~disk_algs_impl() = default;
};

class factory_impl final : public NXKi_factory {
 public:
    const char* type_name() const override { return NXK_factory_type; }
    void release() override { delete this; }
    void shutdown() override { shut_down_ = true; }
    NXKi_instance* create_instance(const char* type_name, uint32_t flags) override
    {
        if (shut_down_ || !type_name || flags != 0) return nullptr;
        if (std::strcmp(type_name, NXK_buffer_type) == 0) return new (std::nothrow) buffer_impl;
        if (std::strcmp(type_name, NXK_digest_gen_type) == 0) return new (std::nothrow) digest_gen_impl;
        if (std::strcmp(type_name, NXK_pkcs5_hash_gen_type) == 0)
            return new (std::nothrow) pkcs5_hash_gen_impl;
        if (std::strcmp(type_name, NXK_disk_algs_type) == 0) return new (std::nothrow) disk_algs_impl;
        return nullptr;
    }

 private:
    ~factory_impl() = default;
    bool shut_down_ = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) NXKi_factory* NXK_create_interface_factory()
{
    return new (std::nothrow) factory_impl;
}
