// Resources of modules: the one table a resource module exports, the
// FindResourceExW family over it, and the readers of the two structured
// forms the system walks (string-table blocks and dialog templates). A
// module's table is outside input: every reader stays within the size the
// table gives a resource and answers false when the bytes are cut short.
// No system header here; the Linux implementation is platform/linux/resources_linux.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "platform/types.h"

// One resource of a module. A module exports, with C linkage, the array
//     extern "C" const WQ_resource_entry WQ_resource_table[];
// ended by an entry whose fields are all zero. Names are numbers (the
// MAKEINTRESOURCE form); a string table's name is its block number.
struct WQ_resource_entry {
    uint16_t type;
    uint16_t language;
    uint32_t name;
    uint32_t size;
    const uint8_t* bytes;
};

namespace wq::platform {

constexpr const char* resource_table_symbol = "WQ_resource_table";
// A table without its zero entry within this many entries is refused whole.
constexpr size_t max_resource_entries = 65536;

// Resource types (RT_*).
constexpr uint32_t RT_BITMAP = 2;
constexpr uint32_t RT_ICON = 3;
constexpr uint32_t RT_DIALOG = 5;
constexpr uint32_t RT_STRING = 6;
constexpr uint32_t RT_RCDATA = 10;
constexpr uint32_t RT_GROUP_ICON = 14;

// Failures of the lookups, as the thread's last error.
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;  // the module has no (usable) table
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// HRSRC: the entry in the module's table; valid while the module is loaded.
using resource_handle = const WQ_resource_entry*;
// HGLOBAL of a loaded resource: its first byte.
using resource_data = const void*;

// FindResourceExW: the resource of that type and name in exactly that
// language. Entries that claim bytes but give none are never found.
resource_handle find_resource_ex(module_handle module, uint32_t type, uint32_t name, WORD language);
// FindResourceW: the resource of that name and type in the neutral language
// (0) when the module has it, otherwise in the first language the table lists.
resource_handle find_resource(module_handle module, uint32_t name, uint32_t type);
// LoadResource: the resource's bytes (null for a null handle or an empty resource).
resource_data load_resource(module_handle module, resource_handle resource);
// LockResource: the same pointer.
const void* lock_resource(resource_data data);
// SizeofResource: its size in bytes (0 for a null handle).
DWORD sizeof_resource(module_handle module, resource_handle resource);

// EnumResourceLanguagesW: calls proc with each language of that type and
// name in table order until proc answers false. False (and the last error)
// when the module has no such resource or no table.
using enum_languages_proc = bool (*)(module_handle module, uint32_t type, uint32_t name, WORD language,
                                     intptr_t param);
bool enum_resource_languages(module_handle module, uint32_t type, uint32_t name, enum_languages_proc proc,
                             intptr_t param);

// A string-table block holds 16 strings, each a 16-bit length in UTF-16 units
// followed by that many units (no terminator). Gives the text of entry
// index (0 to 15, empty when its length is 0); false when the block ends
// before that entry does.
bool read_string_block_entry(const void* block, size_t size, unsigned index, std::u16string& text);
// The same walk, giving where entry index's units begin (a byte offset into
// the block) and how many there are, for copying them without a temporary.
bool locate_string_block_entry(const void* block, size_t size, unsigned index, size_t& offset, size_t& length);

// The system's in-memory dialog template, classic (DLGTEMPLATE) or extended
// (DLGTEMPLATEEX, version 1, signature 0xFFFF), as read back field by field.
constexpr DWORD DS_SETFONT = 0x40;
constexpr uint16_t dialog_class_button = 0x0080;
constexpr uint16_t dialog_class_edit = 0x0081;
constexpr uint16_t dialog_class_static = 0x0082;
constexpr uint16_t dialog_class_list_box = 0x0083;
constexpr uint16_t dialog_class_scroll_bar = 0x0084;
constexpr uint16_t dialog_class_combo_box = 0x0085;

// A name that is either an ordinal (0xFFFF then a 16-bit number) or a text;
// neither (a single 0) is an empty text.
struct dialog_name {
    bool is_ordinal = false;
    uint16_t ordinal = 0;
    std::u16string text;
};

struct dialog_item {
    DWORD help_id = 0;  // extended templates only
    DWORD ex_style = 0;
    DWORD style = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;  // 16 bits in classic templates
    dialog_name window_class;
    dialog_name title;
    std::vector<uint8_t> creation_data;
};

struct dialog_template {
    bool extended = false;
    DWORD help_id = 0;
    DWORD ex_style = 0;
    DWORD style = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    dialog_name menu;
    dialog_name window_class;
    std::u16string title;
    // Present when the style has DS_SETFONT.
    bool has_font = false;
    WORD point_size = 0;
    WORD weight = 0;    // extended templates only
    BYTE italic = 0;    // extended templates only
    BYTE charset = 0;   // extended templates only
    std::u16string typeface;
    std::vector<dialog_item> items;
};

// Reads a whole template (header and every item, each item on a 4-byte
// boundary from the template's start). False when any field, name or
// creation data would reach past size, or the extended header is malformed.
bool parse_dialog_template(const void* bytes, size_t size, dialog_template& out);

}  // namespace wq::platform
