// Resource lookups over a module's exported table, and the bounded readers of
// string blocks and dialog templates (platform/resources.h). Nothing here is
// specific to the host beyond the module calls of platform/modules.h.
#include <algorithm>
#include <cstring>

#include "platform/error.h"
#include "platform/resources.h"

namespace wq::platform {

namespace {

// The module's table and its length without the zero entry; false (with the
// last error) when the module exports none, the symbol lies in another
// module, or no zero entry comes within max_resource_entries.
bool module_table(module_handle module, const WQ_resource_entry*& table, size_t& count)
{
    if (!module) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto* entries = static_cast<const WQ_resource_entry*>(get_proc_address(module, resource_table_symbol));
    // dlsym also searches a module's dependencies; only its own table counts.
    if (!entries || module_of_address(entries) != module) {
        set_last_error(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    for (size_t i = 0; i < max_resource_entries; ++i) {
        if (entries[i].type == 0) {
            table = entries;
            count = i;
            return true;
        }
    }
    set_last_error(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
}

bool usable(const WQ_resource_entry& e) { return e.bytes != nullptr || e.size == 0; }

// The most specific of the three "not found" errors for a type and name.
DWORD not_found_error(const WQ_resource_entry* table, size_t count, uint32_t type, uint32_t name)
{
    bool type_seen = false;
    for (size_t i = 0; i < count; ++i) {
        if (table[i].type != type || !usable(table[i])) continue;
        type_seen = true;
        if (table[i].name == name) return ERROR_RESOURCE_LANG_NOT_FOUND;
    }
    return type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// Little-endian fields of a byte range; every read checks the range first.
class reader {
 public:
    reader(const void* bytes, size_t size) : bytes_(static_cast<const uint8_t*>(bytes)), size_(bytes ? size : 0) {}

    size_t remaining() const { return pos_ >= size_ ? 0 : size_ - pos_; }
    bool ok() const { return ok_; }

    uint16_t u16()
    {
        uint8_t b[2];
        if (!take(b, 2)) return 0;
        return static_cast<uint16_t>(b[0] | (b[1] << 8));
    }
    uint32_t u32()
    {
        uint8_t b[4];
        if (!take(b, 4)) return 0;
        return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
               (static_cast<uint32_t>(b[3]) << 24);
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint8_t u8()
    {
        uint8_t b = 0;
        take(&b, 1);
        return b;
    }

    // A NUL-terminated UTF-16 text; the terminator must lie within the range.
    std::u16string text()
    {
        std::u16string out;
        for (;;) {
            uint16_t c = u16();
            if (!ok_ || c == 0) return out;
            out.push_back(static_cast<char16_t>(c));
        }
    }

    // A text or an ordinal (0xFFFF then the number); a single 0 is empty.
    dialog_name name()
    {
        dialog_name out;
        uint16_t first = u16();
        if (!ok_ || first == 0) return out;
        if (first == 0xFFFF) {
            out.is_ordinal = true;
            out.ordinal = u16();
            return out;
        }
        out.text.push_back(static_cast<char16_t>(first));
        out.text += text();
        return out;
    }

    void bytes(size_t count, std::vector<uint8_t>& out)
    {
        out.clear();
        if (!ok_ || count > remaining()) {
            ok_ = false;
            return;
        }
        out.assign(bytes_ + pos_, bytes_ + pos_ + count);
        pos_ += count;
    }

    // Moves to the next 4-byte boundary counted from the template's start;
    // padding that the bytes lack is caught by the next read.
    void align4() { pos_ = (pos_ + 3) & ~static_cast<size_t>(3); }

 private:
    bool take(uint8_t* out, size_t n)
    {
        if (!ok_ || n > remaining()) {
            ok_ = false;
            std::memset(out, 0, n);
            return false;
        }
        std::memcpy(out, bytes_ + pos_, n);
        pos_ += n;
        return true;
    }

    const uint8_t* bytes_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

bool parse_item(reader& r, bool extended, dialog_item& item)
{
    r.align4();
    if (extended) {
        item.help_id = r.u32();
        item.ex_style = r.u32();
        item.style = r.u32();
    } else {
        item.style = r.u32();
        item.ex_style = r.u32();
    }
    item.x = r.i16();
    item.y = r.i16();
    item.cx = r.i16();
    item.cy = r.i16();
    item.id = extended ? r.u32() : r.u16();
    item.window_class = r.name();
    item.title = r.name();
    uint16_t extra = r.u16();
    if (!r.ok()) return false;
    if (extended) {
        r.bytes(extra, item.creation_data);
    } else if (extra != 0) {
        // A classic item's count includes the count word itself.
        if (extra < 2) return false;
        r.bytes(extra - 2u, item.creation_data);
    }
    return r.ok();
}

}  // namespace

resource_handle find_resource_ex(module_handle module, uint32_t type, uint32_t name, WORD language)
{
    const WQ_resource_entry* table = nullptr;
    size_t count = 0;
    if (!module_table(module, table, count)) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        const WQ_resource_entry& e = table[i];
        if (e.type == type && e.name == name && e.language == language && usable(e)) return &e;
    }
    set_last_error(not_found_error(table, count, type, name));
    return nullptr;
}

resource_handle find_resource(module_handle module, uint32_t name, uint32_t type)
{
    const WQ_resource_entry* table = nullptr;
    size_t count = 0;
    if (!module_table(module, table, count)) return nullptr;
    const WQ_resource_entry* first = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const WQ_resource_entry& e = table[i];
        if (e.type != type || e.name != name || !usable(e)) continue;
        if (e.language == 0) return &e;
        if (!first) first = &e;
    }
    if (!first) set_last_error(not_found_error(table, count, type, name));
    return first;
}

resource_data load_resource(module_handle, resource_handle resource)
{
    if (!resource) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return resource->size ? resource->bytes : nullptr;
}

const void* lock_resource(resource_data data) { return data; }

DWORD sizeof_resource(module_handle, resource_handle resource)
{
    if (!resource) {
        set_last_error(ERROR_INVALID_HANDLE);
        return 0;
    }
    return resource->size;
}

bool enum_resource_languages(module_handle module, uint32_t type, uint32_t name, enum_languages_proc proc,
                             intptr_t param)
{
    const WQ_resource_entry* table = nullptr;
    size_t count = 0;
    if (!module_table(module, table, count)) return false;
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        const WQ_resource_entry& e = table[i];
        if (e.type != type || e.name != name || !usable(e)) continue;
        any = true;
        if (!proc || !proc(module, type, name, e.language, param)) return true;
    }
    if (!any) set_last_error(not_found_error(table, count, type, name));
    return any;
}

bool locate_string_block_entry(const void* block, size_t size, unsigned index, size_t& offset, size_t& length)
{
    offset = 0;
    length = 0;
    if (index > 15 || !block) return false;
    const auto* p = static_cast<const uint8_t*>(block);
    size_t at = 0;
    for (unsigned i = 0;; ++i) {
        if (size - at < 2) return false;
        size_t units = static_cast<size_t>(p[at]) | (static_cast<size_t>(p[at + 1]) << 8);
        at += 2;
        if (units > (size - at) / 2) return false;
        if (i == index) {
            offset = at;
            length = units;
            return true;
        }
        at += units * 2;
    }
}

bool read_string_block_entry(const void* block, size_t size, unsigned index, std::u16string& text)
{
    text.clear();
    size_t offset = 0, length = 0;
    if (!locate_string_block_entry(block, size, index, offset, length)) return false;
    const auto* p = static_cast<const uint8_t*>(block) + offset;
    text.resize(length);
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return true;
}

bool parse_dialog_template(const void* bytes, size_t size, dialog_template& out)
{
    out = dialog_template{};
    reader r(bytes, size);
    uint16_t version = r.u16();
    uint16_t signature = r.u16();
    uint16_t item_count = 0;
    out.extended = version == 1 && signature == 0xFFFF;
    if (out.extended) {
        out.help_id = r.u32();
        out.ex_style = r.u32();
        out.style = r.u32();
    } else if (signature == 0xFFFF) {
        return false;  // an extended header of a version we do not know
    } else {
        out.style = static_cast<DWORD>(version) | (static_cast<DWORD>(signature) << 16);
        out.ex_style = r.u32();
    }
    item_count = r.u16();
    out.x = r.i16();
    out.y = r.i16();
    out.cx = r.i16();
    out.cy = r.i16();
    out.menu = r.name();
    out.window_class = r.name();
    out.title = r.text();
    if (out.style & DS_SETFONT) {
        out.has_font = true;
        out.point_size = r.u16();
        if (out.extended) {
            out.weight = r.u16();
            out.italic = r.u8();
            out.charset = r.u8();
        }
        out.typeface = r.text();
    }
    if (!r.ok()) {
        out = dialog_template{};
        return false;
    }
    // Every item takes at least 24 bytes, so a forged count cannot ask for more.
    out.items.reserve(std::min<size_t>(item_count, size / 24));
    for (uint16_t i = 0; i < item_count; ++i) {
        dialog_item item;
        if (!parse_item(r, out.extended, item)) {
            out = dialog_template{};
            return false;
        }
        out.items.push_back(std::move(item));
    }
    return true;
}

}  // namespace wq::platform
