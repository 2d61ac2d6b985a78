// The process's local atom table.
#include "platform/atoms.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/error.h"

namespace wq::platform {

namespace {

// Maps names to small numbers by giving each distinct folded name a slot in a fixed array and
// adding the slot index to first_atom. Names are checked and folded before the lock is taken; then
// the map finds the slot, and the slot's count decides how long it lives. The map, the array and
// the free-slot hint must change together under that one lock.
constexpr ATOM first_atom = 0xC000;
// 0x10000 - 0xC000 is 16384, so slots 0 to 16383 give atoms that still fit in a WORD.
constexpr size_t atom_count = 0x10000 - first_atom;
constexpr size_t max_atom_name = 255;

struct atom_entry {
    std::u16string folded;   // empty when the slot is free
    // Zero marks the slot as free for the search in add_atom.
    uint32_t references = 0;
};

struct atom_table {
    std::mutex lock;
    std::array<atom_entry, atom_count> entries;   // guarded by lock
    std::unordered_map<std::u16string, size_t> by_name;   // folded name to slot; guarded by lock
    size_t next_free = 0;   // no slot below it is free; guarded by lock
};

atom_table& table()
{
    static atom_table* instance = new atom_table;   // atoms may be touched by static destructors
    return *instance;
}

// Turns é (0xE9) into É (0xC9). 0xFF stays as it is because 32 less would be 0xDF, the sharp s, a
// different letter.
char16_t fold(char16_t c)
{
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    // Latin-1 lower-case letters, except the division sign and y with diaeresis.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}

bool folded_name(std::u16string_view name, std::u16string& out)
{
    // Length is counted in UTF-16 units: 255 pass, 256 fail.
    if (name.empty() || name.size() > max_atom_name) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    out.resize(name.size());
    for (size_t i = 0; i < name.size(); ++i) out[i] = fold(name[i]);
    return true;
}

}  // namespace

ATOM add_atom(std::u16string_view name)
{
    std::u16string folded;
    if (!folded_name(name, folded)) return 0;
    atom_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.by_name.find(folded);
    if (found != t.by_name.end()) {
        atom_entry& e = t.entries[found->second];
        // One more reference would wrap the count to 0 and make a slot in use look free.
        if (e.references == UINT32_MAX) {
            set_last_error(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        ++e.references;
        return static_cast<ATOM>(first_atom + found->second);
    }
    while (t.next_free < atom_count && t.entries[t.next_free].references != 0) ++t.next_free;
    if (t.next_free == atom_count) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    size_t slot = t.next_free++;
    // The map takes its copy of the name first; after the move below, folded no longer holds it.
    t.by_name.emplace(folded, slot);
    t.entries[slot].folded = std::move(folded);
    t.entries[slot].references = 1;
    return static_cast<ATOM>(first_atom + slot);
}

// No reference is added, so the atom can disappear as soon as another thread drops the last one.
ATOM find_atom(std::u16string_view name)
{
    std::u16string folded;
    if (!folded_name(name, folded)) return 0;
    atom_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.by_name.find(folded);
    if (found != t.by_name.end()) return static_cast<ATOM>(first_atom + found->second);
    set_last_error(ERROR_FILE_NOT_FOUND);
    return 0;
}

ATOM delete_atom(ATOM atom)
{
    if (atom >= first_atom) {
        atom_table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        // The largest ATOM, 0xFFFF, gives slot 16383, so the index stays inside the array.
        size_t slot = atom - first_atom;
        atom_entry& e = t.entries[slot];
        if (e.references != 0) {
            if (--e.references == 0) {
                // The map entry is erased while the slot still holds its key.
                t.by_name.erase(e.folded);
                e.folded.clear();
                // Keeps the hint at or below the lowest free slot: with next_free 5, freeing slot
                // 2 makes the next new name 0xC002.
                if (slot < t.next_free) t.next_free = slot;
            }
            return 0;
        }
    }
    set_last_error(ERROR_INVALID_HANDLE);
    return atom;
}

}  // namespace wq::platform
