// Choosing a certificate for ylks.
#include "tools/ylks/certificates.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "foundation/wq_string.h"
#include "platform/text.h"

namespace ylks {

namespace {

// Turns the text a user gave into one certificate context, which the object holds until its
// destructor frees it. choose() lists the store, then tries the text as a file path, and only when
// no such file exists compares it with the listed thumbprints, serial numbers and subjects. A
// single match is fetched by from_store() through its thumbprint, because the matching works on
// summaries, not contexts. The helpers bring hex text to one spelling so that separators, case and
// leading zeros do not matter when serial numbers are compared.
constexpr const char16_t* personal_store = u"MY";

std::string lower(std::string text)
{
    // The cast matters for bytes above 0x7F: std::tolower is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Hex digits only, lower case ("01:A2 ff" gives "01a2ff"); "" when anything else is in it.
std::string hex_digits(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ':' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Lets serial numbers compare equal whatever their padding: "01a2ff" gives "1a2ff". Text that is
// all zeros, or empty, gives "0".
std::string strip_zeros(const std::string& hex)
{
    const size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

// DER bytes of a PEM or DER certificate file.
bool certificate_bytes(const std::string& file, std::vector<uint8_t>& der)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const size_t at = bytes.find(begin);
    if (at == std::string::npos) {
        // Without a PEM marker the whole file is taken as DER; its content is checked only when
        // the caller creates a context from it.
        der.assign(bytes.begin(), bytes.end());
        return !der.empty();
    }
    const size_t end = bytes.find("-----END CERTIFICATE-----", at);
    if (end == std::string::npos) return false;
    std::string base64;
    // Takes only the first PEM block, leaving out text around it and the line breaks inside it.
    for (char c : bytes.substr(at + begin.size(), end - at - begin.size()))
        if (!std::isspace(static_cast<unsigned char>(c))) base64 += c;
    WQ_secure_bytes decoded;
    if (!WQ_string(base64.c_str()).decode_base64(decoded, 0)) return false;
    der.assign(decoded.begin(), decoded.end());
    return true;
}

}  // namespace

// context_ may still be null here, which CertFreeCertificateContext accepts. Copying is deleted,
// so two objects cannot free the same context.
chosen_certificate::~chosen_certificate() { CertFreeCertificateContext(context_); }

bool chosen_certificate::from_store(const std::string& thumbprint, std::string* why)
{
    std::vector<uint8_t> hash;
    // Each pair of digits becomes one byte, "01a2ff" giving 01 a2 ff. The thumbprint must be plain
    // hex without separators, since std::stoi throws when it finds no digit.
    for (size_t i = 0; i + 1 < thumbprint.size(); i += 2) hash.push_back(static_cast<uint8_t>(std::stoi(thumbprint.substr(i, 2), nullptr, 16)));
    HCERTSTORE store = CertOpenSystemStoreW(0, personal_store);
    if (!store) {
        *why = "cannot open the \"MY\" certificate store";
        return false;
    }
    // The blob only points into hash, which must therefore outlive the search.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
    context_ = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob,
                                          nullptr);
    // The found context stays valid after the store is closed, as it holds its own reference.
    CertCloseStore(store, 0);
    if (!context_) *why = "the certificate left the \"MY\" store";
    return context_ != nullptr;
}

bool chosen_certificate::choose(const std::string& given, std::string* why)
{
    std::vector<wq::platform::certstore::certificate_summary> mine;
    wq::platform::certstore::list_certificates(personal_store, mine);

    std::error_code ignored;
    // The error_code overload does not throw, so text that is no usable path simply goes on to the
    // store search. A file wins over a subject of the same text.
    if (std::filesystem::is_regular_file(given, ignored)) {
        std::vector<uint8_t> der;
        if (!certificate_bytes(given, der)) {
            *why = "not a certificate file: " + given;
            return false;
        }
        PCCERT_CONTEXT from_file =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        if (!from_file) {
            *why = "not a certificate file: " + given;
            return false;
        }
        // The same certificate in the "MY" store carries its private key.
        HCERTSTORE store = CertOpenSystemStoreW(0, personal_store);
        PCCERT_CONTEXT in_store =
            store ? CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                               from_file, nullptr)
                  : nullptr;
        if (store) CertCloseStore(store, 0);
        // Exactly one context is kept: the file's is released when the store has the certificate,
        // and otherwise becomes the object's own.
        if (in_store) {
            CertFreeCertificateContext(from_file);
            context_ = in_store;
        } else {
            context_ = from_file;
        }
        // These values stand when the store has no copy: the path serves as the subject, and
        // thumbprint_ is not set.
        subject_ = given;
        has_private_key_ = false;
        if (in_store) {
            // The listing names the certificate by its serial number, most
            // significant byte first; the context holds it the other way round.
            static const char digits[] = "0123456789abcdef";
            const CRYPT_INTEGER_BLOB& serial = context_->pCertInfo->SerialNumber;
            std::string hex;
            // Walks from the last byte to the first, so stored bytes ff a2 01 give "01a2ff".
            for (DWORD i = serial.cbData; i > 0; --i) {
                hex += digits[serial.pbData[i - 1] >> 4];
                hex += digits[serial.pbData[i - 1] & 0xf];
            }
            for (const auto& summary : mine) {
                if (strip_zeros(hex_digits(summary.serial)) != strip_zeros(hex)) continue;
                subject_ = summary.subject;
                thumbprint_ = summary.thumbprint;
                has_private_key_ = summary.has_private_key;
            }
        }
        return true;
    }

    const std::string wanted_hex = hex_digits(given);
    const std::string wanted_text = lower(given);
    // Points into mine, which must not change while the matches are in use.
    std::vector<const wq::platform::certstore::certificate_summary*> matches;
    for (const auto& s : mine) {
        const bool by_thumbprint = !wanted_hex.empty() && lower(s.thumbprint) == wanted_hex;
        // The emptiness test is needed because strip_zeros turns "" into "0", so text that is not
        // hex would match a serial number of zero.
        const bool by_serial = !wanted_hex.empty() && strip_zeros(hex_digits(s.serial)) == strip_zeros(wanted_hex);
        // Any part of the subject will do, regardless of case. Empty text is ruled out because it
        // is found in every string.
        const bool by_subject = !wanted_text.empty() && lower(s.subject).find(wanted_text) != std::string::npos;
        if (by_thumbprint || by_serial || by_subject) matches.push_back(&s);
    }
    if (matches.empty()) {
        *why = "no certificate in your \"MY\" store matches " + given;
        return false;
    }
    // An ambiguous name is refused, not settled by taking the first match.
    if (matches.size() > 1) {
        *why = "several certificates in your \"MY\" store match " + given + "; give its serial number or thumbprint";
        return false;
    }
    subject_ = matches[0]->subject;
    thumbprint_ = matches[0]->thumbprint;
    has_private_key_ = matches[0]->has_private_key;
    // The store is opened afresh, so the certificate may have gone since the listing; from_store
    // then reports that and context_ stays null.
    return from_store(matches[0]->thumbprint, why);
}

}  // namespace ylks
