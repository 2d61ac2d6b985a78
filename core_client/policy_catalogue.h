// The policy catalogue: the default text of every policy the core service
// hands out, used when neither the context document nor the core supplies a
// value. Texts only; the reader decides whether a text is a Boolean, a number
// or a string.
#pragma once

#include <cstddef>
#include <cstdint>

// The resource string that holds the default of key_cache_expiry_period.
constexpr uint32_t key_cache_expiry_period_resource = 90;

// The default of key_cache_expiry_period when no resource module holds
// string 90.
constexpr const char16_t* key_cache_expiry_period_fallback = u"30";

// Looks a policy up by name, ignoring ASCII letter case. True for a catalogued
// name, with *text a new NUL-terminated copy of its default that the caller
// frees with delete[]; false with *text null for any other name (and for a
// null name). text must not be null.
bool get_policy_default(const char16_t* name, char16_t** text);

// The number of catalogued policies and the name of the index-th one (null
// past the end), for readers that walk the whole catalogue.
size_t policy_catalogue_size();
const char16_t* policy_catalogue_name(size_t index);
