// How ylks finds the certificate a person names: a subject, a serial number
// or a thumbprint of a certificate in their "MY" store, or a certificate
// file (PEM or DER), for which the "MY" store's own copy is preferred.
#pragma once

#include <string>

#include "platform/certstore.h"

namespace ylks {

class chosen_certificate {
 public:
    chosen_certificate() = default;
    ~chosen_certificate();
    chosen_certificate(const chosen_certificate&) = delete;
    chosen_certificate& operator=(const chosen_certificate&) = delete;

    // Finds the certificate; false with the reason in *why.
    bool choose(const std::string& given, std::string* why);

    PCCERT_CONTEXT context() const { return context_; }
    // The chosen certificate's subject and thumbprint, for reports.
    const std::string& subject() const { return subject_; }
    const std::string& thumbprint() const { return thumbprint_; }
    // False when the private key is not in the "MY" store, so a store
    // protected by it cannot be unlocked here.
    bool has_private_key() const { return has_private_key_; }

 private:
    bool from_store(const std::string& thumbprint, std::string* why);

    PCCERT_CONTEXT context_ = nullptr;
    std::string subject_;
    std::string thumbprint_;
    bool has_private_key_ = false;
};

}  // namespace ylks
