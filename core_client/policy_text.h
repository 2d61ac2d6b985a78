// How a policy text reads as a Boolean or a number: the rule for results of
// the core service and for the catalogue's defaults alike.
#pragma once

#include "platform/types.h"

// "true" or "1" give 1, "false" or "0" give 0, letter case ignored; any other
// text (or null) is refused and *value is left as it was.
bool policy_text_to_bool(const char16_t* text, BOOL* value);

// The text read as "%d" reads it: white space skipped, an optional sign and
// at least one decimal digit, anything after the digits ignored ("12abc" is
// 12); a negative number is kept as its 32-bit two's complement, and a number
// beyond the 64-bit range is held at that range's end before it is cut to 32
// bits. A text without a digit (or null) is refused and *value is left as it was.
bool policy_text_to_number(const char16_t* text, DWORD* value);
