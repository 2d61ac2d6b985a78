// The password policy's reading and the password verifier's checks.
#include "core_client/password_policy.h"

#include <memory>
#include <string>
#include <string_view>

#include "core_client/policy_catalogue.h"
#include "core_client/policy_text.h"
#include "core_client/yl_core_com.h"
#include "crypto/constants.h"
#include "crypto/crypto_lib.h"
#include "foundation/secure_memory.h"
#include "foundation/trace.h"
#include "platform/char_class.h"
#include "xml/xml.h"

namespace {

// Settles which password policy applies and judges a candidate password against it, against
// account names and against the previous password. The field table drives loading, the
// completeness test and tracing, so these treat the six minimums alike. The main check runs names
// first, then the last password, then the character counts, and stops at the first stage that
// objects. Its result code can then be turned into user text, which resolves the policy afresh;
// passing the same policy and context to both steps keeps the text in line with the code.
constexpr const char16_t* load_name = u"YlPasswordPolicy::load";
constexpr const char16_t* complexity_name = u"YL_password_verifier::verify_password_complexity";
constexpr const char16_t* usernames_name = u"YL_password_verifier::verify_usernames";
constexpr const char16_t* verify_name = u"YL_password_verifier::verify_password";
constexpr const char16_t* last_password_name = u"YL_password_verifier::verify_last_password";
constexpr const char16_t* status_name = u"YL_password_verifier::status_string";

// Size in bytes of both the encrypted buffer and the comparison, so a caller's last_verification
// must hold at least 32 readable bytes.
constexpr size_t verification_length = 32;

// Resource strings of the messages.
enum : uint32_t {
    text_alphabetic = 267,
    text_numeric = 268,
    text_special = 270,
    text_names = 273,
    text_reused = 281,
    text_requirements = 340,
    text_upper_case = 341,
    text_lower_case = 342,
    text_mismatch = 343,
    text_is_last = 344,
    text_check_failed = 345,
    text_wrong_current = 346,
    text_length_only = 347,
    text_empty = 358,
};

// Ties a policy's lookup name and its trace format to the member that stores it. The pointer to
// member lets one loop read or write any of the minimums.
struct field {
    const char16_t* policy;
    const char16_t* format;
    DWORD YlPasswordPolicy::*member;
};

// A minimum missing from this table would be neither loaded, nor traced, nor tested for
// completeness. Each format takes exactly one int.
const field fields[] = {
    {u"password_minimum_length", u"password_minimum_length = %d\n", &YlPasswordPolicy::minimum_length},
    {u"password_minimum_special_characters", u"password_minimum_special_characters = %d\n",
     &YlPasswordPolicy::minimum_special},
    {u"password_minimum_numeric_characters", u"password_minimum_numeric_characters = %d\n",
     &YlPasswordPolicy::minimum_numeric},
    {u"password_minimum_alphabetic_characters", u"password_minimum_alphabetic_characters = %d\n",
     &YlPasswordPolicy::minimum_alphabetic},
    {u"password_minimum_upper_case_characters", u"password_minimum_upper_case_characters = %d\n",
     &YlPasswordPolicy::minimum_upper_case},
    {u"password_minimum_lower_case_characters", u"password_minimum_lower_case_characters = %d\n",
     &YlPasswordPolicy::minimum_lower_case},
};

// The cast matches the %d in the formats, since DWORD is an unsigned long and the value goes
// through as a format argument.
void trace_fields(const char16_t* function, const YlPasswordPolicy& policy)
{
    for (const field& f : fields) trace(function, f.format, static_cast<int>(policy.*f.member));
}

// Lets a unique_ptr own the XML document, which is given back through release() and not through
// delete.
struct doc_release {
    void operator()(WQ_xml_doc* doc) const
    {
        if (doc) doc->release();
    }
};

// The value of one policy: the context's text, else the core's number, else
// the catalogue's default, else 0.
DWORD read_field(WQ_xml_doc* context, const char16_t* name)
{
    // Success of the conversion decides, not the value: a context text that converts to 0 is
    // returned as 0, while one that does not convert falls through to the core.
    if (context) {
        WQ_xml_node* root = context->get_root();
        const std::u16string path = std::u16string(u"context/policies/") + name;
        WQ_xml_node* node = root ? root->find_path(path.c_str()) : nullptr;
        DWORD value = 0;
        if (node && node->get_text() && policy_text_to_number(node->get_text(), &value)) return value;
    }
    {
        // The braces end the core object's life before the catalogue is consulted.
        YL_core_com core(YL_core_com::user_mode);
        DWORD value = 0;
        if (core.get_policy_value(name, &value) == S_OK) return value;
    }
    char16_t* text = nullptr;
    DWORD value = 0;
    const bool found = get_policy_default(name, &text) && policy_text_to_number(text, &value);
    // Runs whether or not the lookup worked, as text starts out null and delete[] on null does
    // nothing. It must come after the conversion, which still reads the text.
    delete[] text;
    return found ? value : 0;
}

// The policy in force: the given one when complete, else one loaded from
// the context; all zero when that is not complete either.
YlPasswordPolicy effective_policy(const YlPasswordPolicy* given, const char16_t* context)
{
    // Works on a copy, so the caller's policy is never changed. Loading replaces all six fields: a
    // given policy with five minimums set and one unset loses those five to the loaded values.
    YlPasswordPolicy policy = given ? *given : YlPasswordPolicy();
    if (!policy.is_complete()) policy.load(context);
    if (!policy.is_complete()) policy = YlPasswordPolicy(0, 0, 0, 0, 0, 0);
    return policy;
}

// Converts one UTF-16 unit at a time, so the result is as long as the input and positions stay
// comparable.
std::u16string upper(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out) c = wq::platform::to_wide_upper(c);
    return out;
}

bool equal_ignoring_case(std::u16string_view a, std::u16string_view b) { return upper(a) == upper(b); }

// Some three consecutive characters of the password are three consecutive
// characters of the name (both at least three long).
bool shares_three(std::u16string_view password, std::u16string_view name)
{
    // A name or password under three characters can't match, so a two-letter user name never
    // blocks a password.
    if (password.size() < 3 || name.size() < 3) return false;
    const std::u16string p = upper(password);
    const std::u16string n = upper(name);
    // Slides a window of three over the password and looks for it anywhere in the name. Password
    // "xanna1" against name "Joanne" tries XAN, then finds ANN in JOANNE and returns true. Writing
    // the bound as i + 3 avoids a subtraction on an unsigned size.
    for (size_t i = 0; i + 3 <= p.size(); ++i)
        if (n.find(std::u16string_view(p).substr(i, 3)) != std::u16string::npos) return true;
    return false;
}

}  // namespace

// Holds the two account lookups behind function pointers, built on the first call. The reference
// is to one shared, modifiable object, so replacing a pointer affects every later name check in
// the process.
YL_user_sources& user_sources()
{
    static YL_user_sources sources{&wq::platform::net_wksta_user_get_info, &wq::platform::net_user_get_info};
    return sources;
}

YlPasswordPolicy::YlPasswordPolicy(DWORD length, DWORD special, DWORD numeric, DWORD alphabetic, DWORD upper_case,
                                   DWORD lower_case)
    : minimum_length(length),
      minimum_special(special),
      minimum_numeric(numeric),
      minimum_alphabetic(alphabetic),
      minimum_upper_case(upper_case),
      minimum_lower_case(lower_case)
{
}

// One field still at not_set makes the whole policy incomplete; a minimum of 0 counts as set as
// long as it differs from that marker.
bool YlPasswordPolicy::is_complete() const
{
    for (const field& f : fields)
        if (this->*f.member == not_set) return false;
    return true;
}

// Overwrites every field, whatever it held before. Each field is resolved by itself, so one policy
// can mix values from the context, the core and the catalogue.
void YlPasswordPolicy::load(const char16_t* context)
{
    trace_function(load_name, 0, u"%s", context ? context : u"NULL");
    std::unique_ptr<WQ_xml_doc, doc_release> document;
    if (context && *context) {
        document.reset(create_xml_doc());
        // A context that fails to parse is dropped, which leaves a null document; the fields are
        // then read as if no context had been given.
        if (document && !document->load_string(context)) document.reset();
    }
    for (const field& f : fields) this->*f.member = read_field(document.get(), f.policy);
    trace(load_name, u"Fetched Password Policies:\n");
    trace_fields(load_name, *this);
}

namespace YL_password_verifier {

// Gathers all shortfalls instead of stopping at the first. With a minimum length of 8 and two
// numeric characters required, "abc1" gets both the too-short bit and the few-numeric bit. A null
// password is judged as an empty one.
DWORD verify_password_complexity(const char16_t* password, const YlPasswordPolicy* given, const char16_t* context)
{
    trace_function(complexity_name, 0, u"%s", context ? context : u"NULL");
    const std::u16string_view text = password ? password : u"";
    const YlPasswordPolicy policy = effective_policy(given, context);
    trace(complexity_name, u"Password Policies:\n");
    trace_fields(complexity_name, policy);

    DWORD status = YL_password_ok;
    // The size counts UTF-16 units, so a character stored as a surrogate pair adds two to the
    // length.
    if (text.size() < policy.minimum_length) {
        status |= YL_password_too_short;
        trace(complexity_name, u"The password must have a length of at least %d characters.\n",
              static_cast<int>(policy.minimum_length));
    }
    bool space = false;
    DWORD special = 0, numeric = 0, alphabetic = 0, upper_case = 0, lower_case = 0;
    // The tests are independent, so one character may count in several classes. Upper and lower
    // case are counted only within alphabetic: "Ab1" gives alphabetic 2, upper 1, lower 1, numeric
    // 1.
    for (char16_t c : text) {
        if (wq::platform::is_wide_space(c)) space = true;
        if (wq::platform::is_wide_punct(c)) ++special;
        if (wq::platform::is_wide_digit(c)) ++numeric;
        if (wq::platform::is_wide_alpha(c)) {
            ++alphabetic;
            if (wq::platform::is_wide_upper(c)) ++upper_case;
            if (wq::platform::is_wide_lower(c)) ++lower_case;
        }
    }
    const struct {
        DWORD count;
        DWORD minimum;
        DWORD bit;
        const char16_t* message;
    } counts[] = {
        {special, policy.minimum_special, YL_password_few_special, u"The password has %d special characters.\n"},
        {numeric, policy.minimum_numeric, YL_password_few_numeric, u"The password has %d numeric characters.\n"},
        {alphabetic, policy.minimum_alphabetic, YL_password_few_alphabetic,
         u"The password has %d alphabetic characters.\n"},
        {upper_case, policy.minimum_upper_case, YL_password_few_upper_case,
         u"The password has %d upper case characters.\n"},
        {lower_case, policy.minimum_lower_case, YL_password_few_lower_case,
         u"The password has %d lower case characters.\n"},
    };
    for (const auto& c : counts) {
        // Counts are unsigned, so a minimum of 0 is always met and switches that requirement off.
        if (c.count >= c.minimum) continue;
        status |= c.bit;
        trace(complexity_name, c.message, static_cast<int>(c.count));
    }
    // No policy value governs this: a single space character sets the bit even when all minimums
    // are 0.
    if (space) {
        status |= YL_password_has_space;
        trace(complexity_name, u"The password has space characters.\n");
    }
    return status;
}

// User names are matched by any shared run of three characters, full names only as a whole, both
// ignoring case. With full name "Ann Lee", the password "ann lee" is refused here but "annlee1" is
// not. The caller's names are optional, and the logged-on user's are checked as well.
DWORD verify_usernames(const char16_t* password, const char16_t* full_name, const char16_t* user_name)
{
    trace_function(usernames_name, 0);
    const std::u16string_view text = password ? password : u"";
    if (user_name && shares_three(text, user_name)) {
        trace(usernames_name, u"The password contains username %s.\n", user_name);
        return YL_password_has_user_name;
    }
    wq::platform::workstation_user_info logged_on;
    bool have_user = user_sources().workstation_user(logged_on) == wq::platform::NERR_Success;
    if (have_user && shares_three(text, logged_on.user_name)) {
        trace(usernames_name, u"The password contains your username %s.\n", logged_on.user_name.c_str());
        return YL_password_has_user_name;
    }
    // An empty full name is no name, so it never equals an empty password.
    if (full_name && *full_name && equal_ignoring_case(text, full_name)) {
        trace(usernames_name, u"The password equals full account name %s.\n", full_name);
        return YL_password_is_full_name;
    }
    // Asks once more if the first lookup failed, because the account query below needs both the
    // user name and the logon server.
    if (!have_user) have_user = user_sources().workstation_user(logged_on) == wq::platform::NERR_Success;
    if (have_user) {
        // The literal is two backslashes once unescaped, so a logon server DC1 becomes a server
        // name with two leading backslashes.
        const std::u16string server = u"\\\\" + logged_on.logon_server;
        wq::platform::user_account_info account;
        if (user_sources().user_account(server, logged_on.user_name, account) == wq::platform::NERR_Success &&
            !account.full_name.empty() && equal_ignoring_case(text, account.full_name)) {
            trace(usernames_name, u"The password equals your full account name.\n");
            return YL_password_is_full_name;
        }
    }
    return YL_password_ok;
}

// The flags choose the name and last-password stages; the complexity stage has no flag and runs
// whenever the earlier ones pass. A name or last-password result is therefore returned alone,
// without any complexity bits.
DWORD verify_password(const char16_t* password, const char16_t* full_name, const char16_t* user_name,
                      const uint8_t* last_verification, const uint8_t* iv, const YlPasswordPolicy* policy,
                      uint8_t flags, const char16_t* context)
{
    trace_function(verify_name, 0);
    if (flags & YL_verify_user_names) {
        const DWORD names = verify_usernames(password, full_name, user_name);
        if (names != YL_password_ok) return names;
    }
    // Without a stored verification there is nothing to compare with, so the stage is skipped even
    // when its flag is set.
    if ((flags & YL_verify_last_password) && last_verification) {
        trace_function(last_password_name, 0);
        WQ_secure_bytes key(password_key_length);
        if (!Crypto_lib::generate_password_key(password, fixed_salt_constant, fixed_salt_length, key.data(), true)) {
            trace(last_password_name, u"Failed to generate a key from the given password!\n");
            return YL_password_check_failed;
        }
        // The old password itself isn't needed: a key derived from the candidate encrypts 32 zero
        // bytes in place, and the same password with the same salt and initialisation vector gives
        // the same bytes. The iv must be the one used for last_verification, or equal passwords
        // would not be recognised.
        WQ_secure_bytes buffer(verification_length, 0);
        const bool encrypted = Crypto_lib::lib_encrypt_buffer(key.data(), iv ? iv : password_initialisation_value,
                                                              buffer.data(), buffer.size());
        // Wiped before the result is tested, so the key is cleared on the failure path too.
        WQ_secure_wipe(key.data(), key.size());
        if (!encrypted) {
            trace(last_password_name, u"Failed to encrypt verification buffer!\n");
            return YL_password_check_failed;
        }
        bool same = true;
        for (size_t i = 0; i < verification_length; ++i) same = same && buffer[i] == last_verification[i];
        if (same) return YL_password_is_last;
    }
    return verify_password_complexity(password, policy, context);
}

// Codes with a fixed message are answered first, without resolving a policy. Other codes within
// range get a list built from the policy's minimums.
WQ_string status_string(DWORD code, const void*, const char16_t* context, const YlPasswordPolicy* given)
{
    trace_function(status_name, 0, u"%s", context ? context : u"NULL");
    // A string that comes back null is replaced by a default-constructed one, so callers needn't
    // handle a null result.
    auto resource = [](uint32_t id) {
        WQ_string text(static_cast<uint64_t>(id), 0);
        return text.is_null() ? WQ_string() : text;
    };
    if (code == YL_password_ok) return WQ_string();
    if (code == YL_password_mismatch) return resource(text_mismatch);
    if (code == YL_password_wrong_current) return resource(text_wrong_current);
    if (code == YL_password_check_failed) return resource(text_check_failed);
    if (code & (YL_password_has_user_name | YL_password_is_full_name)) return resource(text_names);
    if (code == YL_password_is_last) return resource(text_is_last);
    if (code == YL_password_empty) return resource(text_empty);
    if (code == YL_password_reused) return resource(text_reused);
    // Codes outside this range have no list to show: 15 gives an empty string, 16 goes on.
    if (code < 16 || code > 0x13f0) return WQ_string();

    const YlPasswordPolicy policy = effective_policy(given, context);
    // The upper and lower case lines are listed only when the policy also asks for alphabetic
    // characters.
    const bool alphabetic = policy.minimum_alphabetic > 0;
    const struct {
        DWORD minimum;
        DWORD bit;
        uint32_t id;
        bool listed;
    } requirements[] = {
        {policy.minimum_special, YL_password_few_special, text_special, true},
        {policy.minimum_numeric, YL_password_few_numeric, text_numeric, true},
        {policy.minimum_alphabetic, YL_password_few_alphabetic, text_alphabetic, true},
        {policy.minimum_upper_case, YL_password_few_upper_case, text_upper_case, alphabetic},
        {policy.minimum_lower_case, YL_password_few_lower_case, text_lower_case, alphabetic},
    };
    // Requirements that were met are listed too, after the failed ones. With one special and two
    // numeric characters required and only the numeric bit set, the numeric line comes first and
    // the special line follows.
    WQ_string failed, passed;
    for (const auto& r : requirements) {
        if (!r.listed || r.minimum == 0) continue;
        const WQ_stringf line(static_cast<UINT>(r.id), static_cast<int>(r.minimum));
        (code & r.bit ? failed : passed).append(line);
    }
    failed.append(passed);
    const int length = static_cast<int>(policy.minimum_length);
    // Empty here means no listed minimum is above 0, so only the length is left to mention.
    if (failed.is_empty()) {
        WQ_stringf only(static_cast<UINT>(text_length_only), length);
        return only.is_null() ? WQ_string() : WQ_string(only);
    }
    WQ_stringf head(static_cast<UINT>(text_requirements), length);
    return WQ_string(head) + failed;
}

}  // namespace YL_password_verifier
