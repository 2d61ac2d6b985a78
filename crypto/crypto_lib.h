// Crypto_lib: the process-wide binding to the product's crypto library.
// It finds the library under the machine setting InstallDir ("gvdccf64.dll"
// in FIPS mode, "gvdcc64.dll" otherwise), loads it once, keeps its interface
// factory, and offers the password key, the cipher and the message digest.
// Outside FIPS mode password keys and digests come from the built-in
// routines (crypto/builtin_hash.h); the cipher always comes from the library.
//
// Every service initialises the binding first when it is not yet
// initialised and fails when that fails; a missing library is looked for
// again on the next call. First initialisation is serialised, so threads
// arriving together get one module and one factory. Services answer false
// or null and trace the reason; no exception leaves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/nxk_interfaces.h"
#include "foundation/wq_string.h"
#include "platform/registry.h"
#include "platform/types.h"

// Holds one interface pointer and releases it when destroyed.
template <class T>
class NXK_interface_ptr {
 public:
    NXK_interface_ptr() = default;
    explicit NXK_interface_ptr(T* p) : p_(p) {}
    ~NXK_interface_ptr() { reset(); }
    NXK_interface_ptr(NXK_interface_ptr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    NXK_interface_ptr& operator=(NXK_interface_ptr&& other) noexcept
    {
        if (this != &other) {
            reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    NXK_interface_ptr(const NXK_interface_ptr&) = delete;
    NXK_interface_ptr& operator=(const NXK_interface_ptr&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset()
    {
        if (p_) p_->release();
        p_ = nullptr;
    }

 private:
    T* p_ = nullptr;
};

class Crypto_lib {
 public:
    // The machine key of the settings, and the mask it is read with
    // (KEY_READ with KEY_WOW64_64KEY).
    static constexpr const char16_t* settings_key = u"SOFTWARE\\Harlune\\Velloria";
    static constexpr DWORD settings_access = 0x20119;

    // Reads FipsMode and InstallDir, and when the library file exists there,
    // loads it (once) and gets the factory. True once initialised.
    static bool init_crypto_lib();
    // Loads the library at the logical path unless one is loaded, and gets
    // its factory unless one is held.
    static bool init_crypto(const char16_t* library_path);
    // Shuts the factory down and releases it; clears the initialised flag.
    // Not for use while other threads run services.
    static void shutdown_system_factory();

    // A machine setting as text: REG_SZ as it stands, REG_DWORD in decimal.
    static bool get_key_value(const char16_t* subkey, const char16_t* value_name, DWORD access_mask,
                              WQ_string& out);
    // The inner step of get_key_value: opens the machine key.
    static bool open_key(const char16_t* subkey, DWORD access_mask, wq::platform::registry::key& out);

    // A 32-byte key from the password (null is empty). With fixed_salt the
    // salt argument is ignored: FIPS mode asks the library's PKCS #5 for
    // 8193 iterations under the fixed salt, normal mode uses the built-in
    // PBKDF2-HMAC-SHA-1 with the same parameters. Without fixed_salt the
    // library derives with the given salt (its first 32 bytes) and 100000
    // iterations.
    static bool generate_password_key(const char16_t* password, const uint8_t* salt,
                                      size_t salt_length, uint8_t key[32], bool fixed_salt);
    // The library's PKCS #5: 32 key bytes from the password, salt (its
    // first 32 bytes; a shorter one zero-padded) and iteration count.
    static bool generate_password(const char16_t* password, const uint8_t* salt, size_t salt_length,
                                  uint8_t key[32], uint32_t iterations);
    // The library's PKCS #5 over the password's UTF-16LE bytes: key_length
    // bytes (at most 512) into key and the library's result word (0 when it
    // derived) into *result. False when the library did not derive.
    static bool generate_hash(const char16_t* password, uint32_t iterations, const uint8_t* salt,
                              size_t salt_length, size_t key_length, uint32_t* result,
                              uint8_t* key);

    // Algorithm 0x12 in place under a 32-byte key and a 32-byte
    // initialisation value; length-preserving and deterministic.
    static bool lib_encrypt_buffer(const uint8_t key[32], const uint8_t iv[32], uint8_t* buffer,
                                   size_t length);
    static bool lib_decrypt_buffer(const uint8_t key[32], const uint8_t iv[32], uint8_t* buffer,
                                   size_t length);
    // direction 0 encrypts, 1 decrypts.
    static bool nxkm_crypt(int direction, const uint8_t* key, size_t key_length, const uint8_t* iv,
                           size_t iv_length, uint8_t* buffer, size_t length);

    // The digest of the bytes in a new buffer of at least 20 bytes (SHA-1,
    // 20 bytes, in normal mode; the library's SHA-256, 32 bytes, in FIPS
    // mode), or null. *digest_length, when given, receives its size.
    static std::unique_ptr<uint8_t[]> message_digest(const void* bytes, size_t length,
                                                     size_t* digest_length = nullptr);

    // Whether the last initialisation attempt found FipsMode "1".
    static bool fips_mode();
    static bool initialised();
};

// Algorithm 0x12 under one 32-byte key for a run of buffers (the secrets of
// a store): the library's key context is set at the first buffer and kept
// for the rest, wiped with the key when the object goes. Each call answers
// and traces exactly as lib_encrypt_buffer or lib_decrypt_buffer would
// under that key. One thread at a time.
class Crypto_lib_key {
 public:
    explicit Crypto_lib_key(const uint8_t key[32]);
    ~Crypto_lib_key();
    Crypto_lib_key(const Crypto_lib_key&) = delete;
    Crypto_lib_key& operator=(const Crypto_lib_key&) = delete;

    bool encrypt(const uint8_t iv[32], uint8_t* buffer, size_t length);
    bool decrypt(const uint8_t iv[32], uint8_t* buffer, size_t length);

 private:
    struct state;
    bool crypt(int direction, const uint8_t iv[32], uint8_t* buffer, size_t length);
    std::unique_ptr<state> state_;
};
