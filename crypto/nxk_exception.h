// The exceptions of the crypto library binding: a 32-bit code and a narrow
// message "[0x%08lX] <description>" of at most 511 characters. They never
// leave the binding's services (crypto/crypto_lib.h).
#pragma once

#include <cstdint>
#include <exception>

class NXK_exception : public std::exception {
 public:
    NXK_exception(uint32_t code, const char* description);
    ~NXK_exception() override;
    const char* what() const noexcept override;
    virtual uint32_t code() const noexcept;

 private:
    uint32_t code_;
    char message_[512];
};

class NXK_invalid_parameter_exception : public NXK_exception {
 public:
    static constexpr uint32_t error_code = 0xcc000003;
    explicit NXK_invalid_parameter_exception(const char* description = "factory is NULL")
        : NXK_exception(error_code, description) {}
};

class NXK_interface_not_found_exception : public NXK_exception {
 public:
    static constexpr uint32_t error_code = 0xcc00000a;
    // A null or empty description reads "Can't find interface".
    explicit NXK_interface_not_found_exception(const char* description = nullptr);
};

class NXK_initialization_exception : public NXK_exception {
 public:
    static constexpr uint32_t error_code = 0xcc000007;
    explicit NXK_initialization_exception(
        const char* description = "Factory returned a class of the wrong type")
        : NXK_exception(error_code, description) {}
};
