// The policy catalogue: every default, the case-insensitive lookup, names
// without an entry, and the resource-backed default of the key cache period.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "core_client/policy_catalogue.h"
#include "core_client/policy_text.h"
#include "foundation/resources.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"

namespace {

// Checks the catalogue that gives each policy its default text, and the two functions that turn
// policy text into a BOOL or a DWORD. get_policy_default hands out an array that the caller must
// delete, which owned_text does at the end of its scope. Most defaults are fixed and compared row
// by row. The key cache period takes its text from a string resource instead, so it is tested once
// without a resource module and, where the build supplies one, once with the module installed in a
// sandbox.
struct owned_text {
    char16_t* value = nullptr;
    ~owned_text() { delete[] value; }
};

// Used for test labels too, where the name may be null, so null gets a readable text of its own.
std::string narrow(const char16_t* text)
{
    return text ? wq::platform::to_utf8(text) : std::string("(null)");
}

TEST(PolicyCatalogue, EveryEntryHasItsDefault)
{
    // The rows are grouped by default: first false, then true, then the numbers in rising order,
    // and last the two that are other texts.
    const struct { const char16_t* name; const char16_t* text; } cases[] = {
        {u"allow_explicit_encrypt", u"false"},
        {u"allow_explicit_decrypt", u"false"},
        {u"allow_search_encrypted", u"false"},
        {u"allow_send_encrypted", u"false"},
        {u"allow_self_extractors", u"false"},
        {u"enable_network_bandwidth_limit", u"false"},
        {u"encrypt_on_slow_connections", u"false"},
        {u"enable_file_size_limit", u"false"},
        {u"use_secure_delete", u"false"},
        {u"allow_local_keys", u"false"},
        {u"allow_create_key", u"false"},
        {u"allow_delete_key", u"false"},
        {u"allow_export_key", u"false"},
        {u"allow_import_key", u"false"},
        {u"automatically_create_local_key", u"false"},
        {u"windows_content_rules", u"false"},
        {u"unload_keys_on_screen_saver_or_lock_screen", u"false"},
        {u"folder_access_protection", u"false"},
        {u"compatible_mode", u"false"},
        {u"enable_removable_media_selfextractors", u"false"},
        {u"enable_removable_media_selfextractors_ask", u"false"},
        {u"enable_removable_media_control", u"false"},
        {u"enable_tzak_control", u"false"},
        {u"removable_media_read_only", u"false"},
        {u"usb_is_read_only", u"false"},
        {u"removable_media_ignore_content", u"false"},
        {u"enable_cd_dvd_media_control", u"false"},
        {u"cd_dvd_media_read_only", u"false"},
        {u"password_show", u"false"},
        {u"allow_password_show", u"false"},
        {u"password_no_anagrams", u"false"},
        {u"password_no_palindromes", u"false"},
        {u"password_simple_content", u"false"},
        {u"password_enable_history", u"false"},
        {u"password_prevent_changes", u"false"},
        {u"password_require_change", u"false"},
        {u"password_timeout", u"false"},
        {u"password_invalidate", u"false"},
        {u"display_pin", u"false"},
        {u"enable_key_cache_expiry", u"false"},
        {u"tzak_upgrade_allowed", u"false"},
        {u"enable_single_sign_on", u"false"},
        {u"enable_windows_logon", u"false"},
        {u"enable_AD_authentication_for_OS_token", u"false"},
        {u"initial_policy", u"false"},
        {u"enable_locked_inactivity_timeout", u"false"},
        {u"enable_network_encryption", u"true"},
        {u"enable_visibility", u"true"},
        {u"show_about", u"true"},
        {u"show_unload", u"true"},
        {u"preserve_file_time", u"true"},
        {u"password_display_rules", u"true"},
        {u"password_no_username", u"true"},
        {u"password_no_sequences", u"true"},
        {u"change_pin", u"true"},
        {u"enable_authentication", u"true"},
        {u"enable_lock", u"true"},
        {u"attempt_preauth_sync", u"true"},
        {u"allow_offline_auth", u"true"},
        {u"enable_during_user_authentication", u"true"},
        {u"enable_windows_screen_lock", u"true"},
        {u"password_minimum_special_characters", u"0"},
        {u"password_minimum_numeric_characters", u"0"},
        {u"password_minimum_alphabetic_characters", u"0"},
        {u"password_minimum_upper_case_characters", u"0"},
        {u"password_minimum_lower_case_characters", u"0"},
        {u"windows_screen_lock_minutes", u"0"},
        {u"password_history_changes", u"1"},
        {u"password_require_change_after_days", u"1"},
        {u"password_require_change_warn_days", u"1"},
        {u"password_timeout_max", u"1"},
        {u"minimum_server_retry_mins", u"1"},
        {u"password_timeout_attempts", u"3"},
        {u"maximum_workers", u"5"},
        {u"password_invalidate_attempts", u"5"},
        {u"locked_inactivity_timeout_period", u"5"},
        {u"password_minimum_length", u"7"},
        {u"file_size_limit", u"20"},
        {u"backoff_timer_multiplier", u"20"},
        {u"password_reuse_threshold", u"24"},
        {u"io_utilization", u"50"},
        {u"unload_keys_when_not_used_after", u"60"},
        {u"maximum_server_retry_mins", u"64"},
        {u"sync_intervals", u"120"},
        {u"slow_connection_latency", u"500"},
        {u"tzak_authentication_option", u"both"},
        {u"custom_credential_provider_guid", u""},
    };
    // The one extra entry is key_cache_expiry_period, whose default depends on the resources
    // present. An entry added to the catalogue without a row here fails this check.
    ASSERT_EQ(std::size(cases) + 1, policy_catalogue_size());
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        // Declared inside the loop so that each text is freed before the next lookup.
        owned_text text;
        ASSERT_TRUE(get_policy_default(c.name, &text.value));
        // Has to stop the test on null, because a string cannot be built from a null pointer in
        // the comparison that follows.
        ASSERT_NE(text.value, nullptr);
        EXPECT_EQ(std::u16string(text.value), c.text);
    }
}

TEST(PolicyCatalogue, NamesAreUniqueIgnoringCase)
{
    // Lookup ignores case, so two names differing only in case would make one of them unreachable.
    // The names are lowered first, and insert reports false for one already in the set.
    std::set<std::string> seen;
    for (size_t i = 0; i < policy_catalogue_size(); ++i) {
        std::string name = narrow(policy_catalogue_name(i));
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
    // The first index past the end gives null instead of reading beyond the table.
    EXPECT_EQ(policy_catalogue_name(policy_catalogue_size()), nullptr);
}

TEST(PolicyCatalogue, LookupIgnoresLetterCaseOnly)
{
    // Covers capitals in the request as well as an entry the table above spells with capitals,
    // here asked for in lower case. The last row shows that an empty default still counts as
    // found.
    const struct { const char16_t* name; const char16_t* text; } found[] = {
        {u"PASSWORD_MINIMUM_LENGTH", u"7"},
        {u"Password_Minimum_Length", u"7"},
        {u"enable_ad_authentication_for_os_token", u"false"},
        {u"custom_credential_provider_guid", u""},
    };
    for (const auto& c : found) {
        SCOPED_TRACE(narrow(c.name));
        owned_text text;
        ASSERT_TRUE(get_policy_default(c.name, &text.value));
        EXPECT_EQ(std::u16string(text.value), c.text);
    }
    // The name must match as a whole: a trailing space, a missing last letter, an empty name and
    // null all find nothing, as do the three names without an entry.
    const char16_t* missing[] = {
        u"local_keys_recovery_key", u"local_keys_provider_id", u"local_keys_key_context",
        u"password_minimum_length ", u"password_minimum_lengt", u"", nullptr,
    };
    for (const char16_t* name : missing) {
        SCOPED_TRACE(narrow(name));
        owned_text text;
        // Starts non-null to show that a failed lookup sets the output to null. That drops the
        // only pointer to this array, so before keeps it for the delete below.
        text.value = new char16_t[1]{u'x'};
        char16_t* before = text.value;
        EXPECT_FALSE(get_policy_default(name, &text.value));
        EXPECT_EQ(text.value, nullptr);
        delete[] before;
    }
}

TEST(PolicyCatalogue, KeyCacheExpiryPeriodFallsBackToADecimalText)
{
    // A fresh root holds no resource module, so string 90 is found nowhere.
    wq::test::sandbox root;
    owned_text text;
    ASSERT_TRUE(get_policy_default(u"key_cache_expiry_period", &text.value));
    EXPECT_EQ(std::u16string(text.value), key_cache_expiry_period_fallback);
    DWORD minutes = 0;
    // The fallback must itself read as a number, since the policy is a count of minutes.
    EXPECT_TRUE(policy_text_to_number(text.value, &minutes));
}

#ifdef GVD_RESOURCE_PATH
TEST(PolicyCatalogue, KeyCacheExpiryPeriodIsResourceString90)
{
    // The product's resource module beside the library module, as installed.
    wq::test::sandbox root;
    // The host folder behind C:\Program Files\Wequin, the logical path used to load the library
    // below.
    const std::string folder = root.add_drive('C') + "/Program Files/Wequin";
    wq::test::write_host_file(folder + "/GvdResource.so", wq::test::read_host_file(GVD_RESOURCE_PATH));
    wq::test::write_host_file(folder + "/library.so", wq::test::read_host_file(LIBRARY_MODULE_PATH));
    wq::platform::module_handle library = wq::platform::load_library(u"C:\\Program Files\\Wequin\\library.so");
    ASSERT_NE(library, nullptr);
    // Has to come before both reads below, because the resource module is looked for beside the
    // module set here.
    set_library_module(library);
    std::unique_ptr<char16_t[]> expected(load_string_resource(key_cache_expiry_period_resource));
    ASSERT_NE(expected, nullptr);
    owned_text text;
    ASSERT_TRUE(get_policy_default(u"Key_Cache_Expiry_Period", &text.value));
    EXPECT_EQ(std::u16string(text.value), std::u16string(expected.get()));
    // Proves that the text came from the module: if it equalled the fallback, the test could not
    // tell the two sources apart.
    EXPECT_NE(std::u16string(text.value), key_cache_expiry_period_fallback);
    DWORD minutes = 0;
    EXPECT_TRUE(policy_text_to_number(text.value, &minutes));
    // The setting is not tied to the sandbox, so it is cleared before the folder it refers to goes
    // away.
    set_library_module(nullptr);
}
#endif

TEST(PolicyText, BooleansAndNumbers)
{
    // A Boolean must be the whole text: 1, 0, or true and false in any case, without spaces. A
    // number may have leading spaces and a sign and ends at the first other character, so 12abc
    // gives 12, but it needs at least one digit. Values wrap at 32 bits: 4294967297 is 4294967296
    // + 1 and gives 1, and -1 gives 0xffffffff.
    const struct { const char16_t* text; bool is_bool; BOOL flag; bool is_number; DWORD number; } cases[] = {
        {u"1", true, 1, true, 1},
        {u"0", true, 0, true, 0},
        {u"TRUE", true, 1, false, 0},
        {u"False", true, 0, false, 0},
        {u"yes", false, 0, false, 0},
        {u"12abc", false, 0, true, 12},
        {u"abc", false, 0, false, 0},
        {u"  42", false, 0, true, 42},
        {u"-1", false, 0, true, 0xffffffff},
        {u"+7", false, 0, true, 7},
        {u"4294967295", false, 0, true, 0xffffffff},
        {u"4294967297", false, 0, true, 1},
        {u"-", false, 0, false, 0},
        {u"", false, 0, false, 0},
        {u" 1", false, 0, true, 1},
        {u"1 ", false, 0, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        // 55 is a result no row expects, so an output written in spite of a refusal would be
        // noticed.
        BOOL flag = 55;
        EXPECT_EQ(policy_text_to_bool(c.text, &flag), c.is_bool);
        EXPECT_EQ(flag, c.is_bool ? c.flag : 55);
        DWORD number = 55;
        EXPECT_EQ(policy_text_to_number(c.text, &number), c.is_number);
        EXPECT_EQ(number, c.is_number ? c.number : 55u);
    }
    BOOL flag = 0;
    DWORD number = 0;
    // Null text is refused by both, just like the empty text in the table.
    EXPECT_FALSE(policy_text_to_bool(nullptr, &flag));
    EXPECT_FALSE(policy_text_to_number(nullptr, &number));
}

}  // namespace
