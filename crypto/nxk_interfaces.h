// The crypto library's interfaces as the binding and the library meet them:
// C++ abstract classes whose virtual slots, counted from 0, sit at the
// positions the binding calls (unused positions are reserved slots so the
// others hold), the algorithm entry and its information block, and the
// PKCS #5 parameter block. Shared by crypto/ and standins/cryptolib/; no
// implementation here.
//
// Asking an instance its type: slot 0 of every interface answers the type
// name it implements ("NXKi_buffer", ...); the binding compares it with the
// name it asked the factory for and refuses an instance that differs.
//
// Results: operations that answer uint32_t give 0 on success and a
// library status otherwise. The library raises no exception across these
// calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

// The library's entry point, exported with C linkage: no arguments, the
// factory or null.
constexpr const char* NXK_factory_entry_name = "NXK_create_interface_factory";

// Type names the factory hands out.
constexpr const char* NXK_buffer_type = "NXKi_buffer";
constexpr const char* NXK_digest_gen_type = "NXKi_crypto_digest_gen";
constexpr const char* NXK_pkcs5_hash_gen_type = "NXKi_crypto_pkcs5_hash_gen";
constexpr const char* NXK_disk_algs_type = "NXKi_crypto_disk_algs";
constexpr const char* NXK_factory_type = "NXKi_factory";

class NXKi_instance {
 public:
    virtual const char* type_name() const = 0;   // 0
    virtual void release() = 0;                  // 1

 protected:
    ~NXKi_instance() = default;
};

class NXKi_factory : public NXKi_instance {
 public:
    // Called once before release at shutdown; the factory hands out nothing after it.
    virtual void shutdown() = 0;                                                  // 2
    // An instance of the named interface, or null; flags is 0.
    virtual NXKi_instance* create_instance(const char* type_name, uint32_t flags) = 0;  // 3

 protected:
    ~NXKi_factory() = default;
};

// A byte buffer owned by the library; its bytes are wiped when it is
// replaced or released.
class NXKi_buffer : public NXKi_instance {
 public:
    virtual uint32_t reserved_2() = 0;                                  // 2
    virtual uint32_t reserved_3() = 0;                                  // 3
    virtual uint32_t reserved_4() = 0;                                  // 4
    // The number of bytes held.
    virtual uint32_t size() const = 0;                                  // 5
    // The bytes held (null when empty).
    virtual uint8_t* data() = 0;                                        // 6
    virtual uint32_t reserved_7() = 0;                                  // 7
    virtual uint32_t reserved_8() = 0;                                  // 8
    // Replaces the contents with a copy of length bytes.
    virtual uint32_t set(const void* bytes, uint32_t length) = 0;       // 9

 protected:
    ~NXKi_buffer() = default;
};

class NXKi_crypto_digest_gen : public NXKi_instance {
 public:
    // The digest of input's bytes into output, by algorithm name ("SHA256").
    virtual uint32_t digest(NXKi_buffer* input, NXKi_buffer* output, const char* algorithm) = 0;  // 2

 protected:
    ~NXKi_crypto_digest_gen() = default;
};

// The PKCS #5 parameter block, little-endian, 556 bytes.
struct NXK_pkcs5_parameters {
    static constexpr size_t salt_offset = 0;
    static constexpr size_t salt_size = 32;
    static constexpr size_t iterations_offset = 32;
    static constexpr size_t result_offset = 36;
    static constexpr size_t key_offset = 40;
    static constexpr size_t key_capacity = 512;
    static constexpr size_t key_length_offset = 552;
    static constexpr size_t size = 556;

    uint8_t bytes[size];

    uint32_t get(size_t offset) const { return wq::platform::get_u32_le(bytes + offset); }
    void put(size_t offset, uint32_t value) { wq::platform::put_u32_le(bytes + offset, value); }
};
static_assert(sizeof(NXK_pkcs5_parameters) == NXK_pkcs5_parameters::size);

class NXKi_crypto_pkcs5_hash_gen : public NXKi_instance {
 public:
    // Derives the requested number of key bytes from the password's bytes,
    // the salt field and the iteration count; writes the result word (the
    // same status it answers) and the key into the block.
    virtual uint32_t derive(NXKi_buffer* password, NXK_pkcs5_parameters* parameters) = 0;  // 2

 protected:
    ~NXKi_crypto_pkcs5_hash_gen() = default;
};

// The information block a describe operation fills: the algorithm id at
// offset 0 and the size of the key context at offset 270, both unsigned
// 32-bit little-endian.
struct NXK_algorithm_information {
    static constexpr size_t id_offset = 0;
    static constexpr size_t context_size_offset = 270;
    static constexpr size_t size = 288;

    uint8_t bytes[size];

    uint32_t get(size_t offset) const { return wq::platform::get_u32_le(bytes + offset); }
    void put(size_t offset, uint32_t value) { wq::platform::put_u32_le(bytes + offset, value); }
};

// One algorithm entry; the binding reads the operations at offsets 0, 8 and 56.
struct NXK_algorithm_entry {
    // Fills the information block; null entries are skipped.
    void (*describe)(NXK_algorithm_information* information);
    // Prepares a key context of context_size bytes (allocated by the caller); 0 on success.
    uint32_t (*set_key)(uint32_t key_length, const uint8_t* key, uint32_t context_size,
                        void* context);
    void* reserved[5];
    // Encrypts (encrypt non-zero) or decrypts data_length bytes from input to
    // output (which may be the same buffer) under the context and the
    // initialisation value; units is 1 and flags 0. 0 on success; may be null.
    uint32_t (*crypt)(uint32_t encrypt, const void* context, uint32_t iv_length, const uint8_t* iv,
                      uint32_t data_length, uint32_t units, const uint8_t* input, uint8_t* output,
                      uint32_t flags);
};
static_assert(offsetof(NXK_algorithm_entry, describe) == 0);
static_assert(offsetof(NXK_algorithm_entry, set_key) == 8);
static_assert(offsetof(NXK_algorithm_entry, crypt) == 56);

class NXKi_crypto_disk_algs : public NXKi_instance {
 public:
    virtual uint32_t reserved_2() = 0;                                                // 2
    // The index-th algorithm entry into *entry; non-zero while entries remain.
    virtual uint32_t algorithm(uint32_t index, const NXK_algorithm_entry** entry) = 0;  // 3

 protected:
    ~NXKi_crypto_disk_algs() = default;
};

// The algorithm the system encrypts with: the number in the "WQ12" name of
// its key records.
constexpr uint32_t NXK_algorithm_wq12 = 0x12;

using NXK_create_interface_factory_fn = NXKi_factory* (*)();
