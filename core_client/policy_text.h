// How a policy text reads as a Boolean or a number: the rule for results of
// the core service and for the catalogue's defaults alike.
#pragma once

#include "platform/types.h"

// "true" or "1" give 1, "false" or "0" give 0, letter case ignored; any other
// text (or null) is refused and *value is left as it was.
bool policy_text_to_bool(const char16_t* text, BOOL* value);

// The text read as "%d" reads it (WQ_scan_decimal, foundation/scan.h): white
// space skipped, an optional sign and at least one decimal digit, anything
// after the digits ignored ("12abc" is 12); the value wraps to 32 bits, so
// "-1" is 0xffffffff. A text without a digit (or null) is refused and
// *value is left as it was.
bool policy_text_to_number(const char16_t* text, DWORD* value);
