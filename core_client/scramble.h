// The scrambled text form in which function documents travel to the core
// service and result documents come back: every code unit of a scrambled
// text lies in 0x4000..0xbfff. The chain seed is shared with the core service
// (and with our stand-in of it), so it is defined here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/types.h"

// The first link of the chain; the core service must use the same value.
constexpr uint16_t core_chain_seed = 0x9C5D;

// Units of the scrambled form of a plain text of n units: n + ceil(n / 15).
// Callers keep n below the 32-bit byte-count limit of a BSTR.
constexpr size_t scrambled_length(size_t plain_units)
{
    return plain_units + (plain_units + 14) / 15;
}

// Units of plain text carried by a scrambled text of L units: floor(15 L / 16).
constexpr size_t unscrambled_length(size_t scrambled_units)
{
    return scrambled_units / 16 * 15 + (scrambled_units % 16) * 15 / 16;
}

// Scrambles n plain units into out, which holds scrambled_length(n) units.
void scramble_units(const char16_t* plain, size_t n, char16_t* out);

// Unscrambles L scrambled units into out, which holds unscrambled_length(L)
// units. Reads only scrambled[0 .. L-1], whatever L is.
void unscramble_units(const char16_t* scrambled, size_t length, char16_t* out);

// True when every unit lies in 0x4000..0xbfff, as in every text that
// scramble produces; the core's answers are checked with it before use.
bool is_scrambled_text(std::u16string_view text);

// A NUL-terminated wide text to a new BSTR (SysFreeString frees it).
// E_INVALIDARG for a null input or output pointer, E_OUTOFMEMORY when the
// BSTR cannot be allocated, S_OK otherwise.
HRESULT scramble(const char16_t* plain, BSTR* scrambled);
HRESULT unscramble(const char16_t* scrambled, BSTR* plain);

// The same over a counted text (a BSTR with its SysStringLen, a view that may
// hold any unit); the output pointer must not be null.
HRESULT scramble(std::u16string_view plain, BSTR* scrambled);
HRESULT unscramble(std::u16string_view scrambled, BSTR* plain);
