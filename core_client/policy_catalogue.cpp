// The policy catalogue's table and its case-insensitive lookup.
#include "core_client/policy_catalogue.h"

#include <iterator>

#include "foundation/scan.h"
#include "foundation/wq_string.h"

namespace {

struct policy_default {
    const char16_t* name;
    const char16_t* text;  // null: the text of a resource string
};

// Names are unique, so the order carries no meaning.
constexpr policy_default catalogue[] = {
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
    {u"key_cache_expiry_period", nullptr},
};

static_assert(std::size(catalogue) == 88);

}  // namespace

bool get_policy_default(const char16_t* name, char16_t** text)
{
    *text = nullptr;
    if (!name) return false;
    for (const policy_default& entry : catalogue) {
        if (!WQ_equals_ascii_nocase(entry.name, name)) continue;
        if (entry.text) {
            *text = WQ_string(entry.text).duplicate();
        } else {
            char16_t* resource = WQ_load_string_resource(key_cache_expiry_period_resource);
            *text = resource ? resource : WQ_string(key_cache_expiry_period_fallback).duplicate();
        }
        return true;
    }
    return false;
}

size_t policy_catalogue_size()
{
    return std::size(catalogue);
}

const char16_t* policy_catalogue_name(size_t index)
{
    return index < std::size(catalogue) ? catalogue[index].name : nullptr;
}
