// The process's local atom table (AddAtomW, FindAtomW, DeleteAtom): names
// with reference counts, atoms 0xC000 to 0xFFFF, names compared without
// regard to letter case (ASCII and Latin-1 letters). Every call is atomic;
// any thread may use the table. No system header here; the implementation
// is platform/atoms.cpp.
#pragma once

#include <string_view>

#include "platform/types.h"

using ATOM = WORD;

namespace wq::platform {

// Adds a reference to the name's atom, making it when missing. 0 with the
// last error set on failure: ERROR_INVALID_PARAMETER for an empty name or
// one longer than 255 characters, ERROR_NOT_ENOUGH_MEMORY when all 16384
// atoms are in use.
ATOM add_atom(std::u16string_view name);
// The name's atom, or 0 with ERROR_FILE_NOT_FOUND.
ATOM find_atom(std::u16string_view name);
// Drops one reference; the atom goes with its last. 0 on success; the atom
// itself with ERROR_INVALID_HANDLE when the table has no such atom.
ATOM delete_atom(ATOM atom);

}  // namespace wq::platform

inline ATOM AddAtomW(const char16_t* name)
{
    return wq::platform::add_atom(name ? std::u16string_view(name) : std::u16string_view());
}
inline ATOM FindAtomW(const char16_t* name)
{
    return wq::platform::find_atom(name ? std::u16string_view(name) : std::u16string_view());
}
inline ATOM DeleteAtom(ATOM atom) { return wq::platform::delete_atom(atom); }
