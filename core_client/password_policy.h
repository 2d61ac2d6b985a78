// The password policy (six minimum counts read from the policies) and the
// checks a new key-store password is put through: complexity, the user's
// own names and the previous password. The outcome is a status code whose
// message status_string gives.
#pragma once

#include <cstdint>

#include "foundation/wq_string.h"
#include "platform/types.h"
#include "platform/user_info.h"

class YlPasswordPolicy {
 public:
    static constexpr DWORD not_set = 0xffffffff;

    // All six not set.
    YlPasswordPolicy() = default;
    YlPasswordPolicy(DWORD minimum_length, DWORD minimum_special, DWORD minimum_numeric, DWORD minimum_alphabetic,
                     DWORD minimum_upper_case, DWORD minimum_lower_case);

    // Fills every field from the context document's policies, else from the
    // core service, else from the catalogue's defaults, else 0.
    void load(const char16_t* context);
    // No field is not_set.
    bool is_complete() const;

    DWORD minimum_length = not_set;
    DWORD minimum_special = not_set;
    DWORD minimum_numeric = not_set;
    DWORD minimum_alphabetic = not_set;
    DWORD minimum_upper_case = not_set;
    DWORD minimum_lower_case = not_set;
};

// Status codes: the complexity and name checks set bits, the others are
// whole codes.
enum : DWORD {
    YL_password_ok = 0,
    YL_password_too_short = 0x10,
    YL_password_few_special = 0x20,
    YL_password_few_numeric = 0x40,
    YL_password_few_alphabetic = 0x80,
    YL_password_few_upper_case = 0x100,
    YL_password_few_lower_case = 0x200,
    YL_password_has_user_name = 0x400,
    YL_password_is_full_name = 0x800,
    YL_password_has_space = 0x1000,
    YL_password_is_last = 0x2000,
    YL_password_mismatch = 0x3000,
    YL_password_wrong_current = 0x3001,
    YL_password_reused = 0x3002,
    YL_password_empty = 0x4000,
    YL_password_check_failed = 0xffff,
};

// verify_password's flags.
enum : uint8_t { YL_verify_last_password = 1, YL_verify_user_names = 2 };

// Where the name check learns who is logged on. Production uses
// platform/user_info.h; tests replace an entry only for a user the host's
// password database cannot produce.
struct YL_user_sources {
    DWORD (*workstation_user)(wq::platform::workstation_user_info& out);
    DWORD (*user_account)(std::u16string_view server, std::u16string_view user_name,
                          wq::platform::user_account_info& out);
};
YL_user_sources& user_sources();

namespace YL_password_verifier {

// The complexity bits of the password under the policy (or one loaded from
// the context when the policy is null or not complete).
DWORD verify_password_complexity(const char16_t* password, const YlPasswordPolicy* policy, const char16_t* context);

// 0x400 when three consecutive characters of the password occur in the
// given or the logged-on user's name (each of at least three characters),
// 0x800 when the password is the given or the account's full name, letter
// case ignored throughout; otherwise 0.
DWORD verify_usernames(const char16_t* password, const char16_t* full_name, const char16_t* user_name);

// With flag 2 the names, then with flag 1 and a last verification value the
// previous password (0x2000, or 0xffff when that check cannot run), then
// complexity. last_verification and iv are 32 bytes each; a null iv is the
// one the key stores record verification values under.
DWORD verify_password(const char16_t* password, const char16_t* full_name, const char16_t* user_name,
                      const uint8_t* last_verification, const uint8_t* iv, const YlPasswordPolicy* policy,
                      uint8_t flags, const char16_t* context);

// The message of a status code ("" for none).
WQ_string status_string(DWORD code, const void* unused, const char16_t* context, const YlPasswordPolicy* policy);

}  // namespace YL_password_verifier
