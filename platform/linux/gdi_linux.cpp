// Bitmap and icon objects made from DIBs (platform/gdi.h). Every DIB is read
// as outside input: sizes are checked before any pixel is touched.
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "platform/error.h"
#include "platform/gdi.h"

namespace wq::platform {

namespace {

// The live objects and their kinds, so that a stale or foreign handle, or a
// handle of the other kind, is refused rather than used.
struct live_objects {
    // Guards objects; adopt, is_live and release each hold it for the whole of their table access.
    std::mutex lock;
    std::unordered_map<const void*, int> objects;
};

live_objects& live()
{
    static live_objects table;
    return table;
}

template <typename T>
constexpr int kind_of()
{
    // The numbers only have to differ: adopt stores one beside the pointer, and is_live and
    // release compare it with the kind of the handle type they were called with.
    return std::is_same_v<T, gdi_bitmap> ? 1 : 2;
}

template <typename T>
T* adopt(std::unique_ptr<T> object)
{
    std::lock_guard<std::mutex> guard(live().lock);
    // Registering comes before the unique_ptr lets go, so if emplace throws, the object is still
    // owned and gets freed.
    live().objects.emplace(object.get(), kind_of<T>());
    return object.release();
}

// Looks the pointer up by value without dereferencing it, so a stale handle can be tested. The
// lock is dropped on return, so the answer holds only while no other thread releases the same
// object.
template <typename T>
bool is_live(const T* object)
{
    std::lock_guard<std::mutex> guard(live().lock);
    auto it = live().objects.find(object);
    return object && it != live().objects.end() && it->second == kind_of<T>();
}

template <typename T>
bool release(T* object)
{
    {
        std::lock_guard<std::mutex> guard(live().lock);
        auto it = live().objects.find(object);
        if (!object || it == live().objects.end() || it->second != kind_of<T>()) return false;
        // The entry must go before the delete. Once the memory is freed, a new object may get the
        // same address, and emplace would not replace an old entry still under that key. Erasing
        // under the lock also means that of two racing releases one finds the entry and the other
        // returns false.
        live().objects.erase(it);
    }
    delete object;
    return true;
}

// Built byte by byte, so the pointer needs no alignment and the host's byte order does not matter.
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// A DIB's layout, checked against the bytes it occupies.
struct dib_layout {
    int32_t width = 0;
    int32_t height = 0;  // rows of the colour image
    bool top_down = false;
    uint32_t bits = 0;
    std::vector<uint32_t> colours;  // 0x00RRGGBB
    // Points into the caller's buffer, as mask does, so a layout is usable only while that buffer
    // lives.
    const uint8_t* pixels = nullptr;
    size_t stride = 0;
    const uint8_t* mask = nullptr;  // icons only
    size_t mask_stride = 0;
};

// Reads the header and colour table and finds the pixel rows (and, for an
// icon, the AND mask after them). False when anything lies past size.
bool read_dib(const uint8_t* p, size_t size, bool icon, dib_layout& out)
{
    // The fixed fields read below end at byte 36, so this check has to come before them.
    if (!p || size < bitmap_info_header_size) return false;
    uint32_t header = le32(p);
    auto width = static_cast<int32_t>(le32(p + 4));
    auto height = static_cast<int32_t>(le32(p + 8));
    uint32_t planes = le16(p + 12);
    uint32_t bits = le16(p + 14);
    uint32_t compression = le32(p + 16);
    uint32_t used = le32(p + 32);
    if (header < bitmap_info_header_size || header > size) return false;
    if (planes != 1 || compression != BI_RGB) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    if (width <= 0 || width > max_dib_dimension) return false;
    // Bounding the height first also keeps the most negative int32 away from the negation below,
    // which would overflow.
    if (height == 0 || height < -max_dib_dimension * 2 || height > max_dib_dimension * 2) return false;
    bool top_down = height < 0;
    int32_t rows = top_down ? -height : height;
    if (icon) {
        // An icon's height counts the colour image and the mask; icons are bottom-up.
        if (top_down || rows % 2) return false;
        // A header height of 64 means 32 colour rows followed by 32 mask rows. The halved count is
        // at least 1, since zero and odd heights are already refused.
        rows /= 2;
    } else if (rows > max_dib_dimension) {
        return false;
    }
    // For 8 bits or fewer, zero means a full table, so 4-bit pixels get 16 entries. At greater
    // depths a table may still be present; it is read so that offset moves past it, though
    // pixel_at does not use it.
    uint64_t colours = used;
    if (bits <= 8) {
        if (colours == 0) colours = 1u << bits;
        if (colours > (1u << bits)) return false;
    }
    size_t offset = header;
    // Dividing the remaining bytes avoids multiplying an unchecked count. The subtraction cannot
    // wrap because header was held to size above.
    if (colours > (size - offset) / 4) return false;
    out.colours.resize(static_cast<size_t>(colours));
    for (size_t i = 0; i < colours; ++i) out.colours[i] = le32(p + offset + 4 * i) & 0x00FFFFFFu;
    offset += static_cast<size_t>(colours) * 4;

    // Rows are padded to whole 32-bit words: 5 pixels at 24 bits are 120 bits, which rounds up to
    // 4 words, or 16 bytes.
    uint64_t stride = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
    uint64_t image = stride * static_cast<uint64_t>(rows);
    if (image > size - offset) return false;
    out.pixels = p + offset;
    offset += static_cast<size_t>(image);
    if (icon) {
        uint64_t mask_stride = ((static_cast<uint64_t>(width) + 31) / 32) * 4;
        if (mask_stride * static_cast<uint64_t>(rows) > size - offset) return false;
        out.mask = p + offset;
        out.mask_stride = static_cast<size_t>(mask_stride);
    }
    // Set only after every check has passed. A refused DIB may leave colours and pixels already
    // filled in, so out counts only when the result is true.
    out.width = width;
    out.height = rows;
    out.top_down = top_down;
    out.bits = bits;
    out.stride = static_cast<size_t>(stride);
    return true;
}

// The colour of pixel (x, y), y counted from the top; 32-bit pixels keep
// their fourth byte in the alpha position.
uint32_t pixel_at(const dib_layout& d, int32_t x, int32_t y)
{
    // Bottom-up images store the last row first: with height 3, y = 0 reads stored row 2.
    int32_t row = d.top_down ? y : d.height - 1 - y;
    const uint8_t* r = d.pixels + static_cast<size_t>(row) * d.stride;
    // A table may be shorter than the depth allows, so an index beyond it gives black instead of
    // reading past the end.
    auto lookup = [&](uint32_t index) { return index < d.colours.size() ? d.colours[index] : 0u; };
    switch (d.bits) {
        // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted down by 5.
        case 1: return lookup((r[x / 8] >> (7 - x % 8)) & 1u);
        case 4: return lookup((r[x / 2] >> (x % 2 ? 0 : 4)) & 0xFu);
        case 8: return lookup(r[x]);
        case 16: {
            uint32_t v = le16(r + 2 * x);
            uint32_t red = (v >> 10) & 0x1F, green = (v >> 5) & 0x1F, blue = v & 0x1F;
            // Repeating the top bits in the low ones stretches 5 bits over the full 8-bit range:
            // 31 becomes 255, 16 becomes 132 and 0 stays 0.
            red = (red << 3) | (red >> 2);
            green = (green << 3) | (green >> 2);
            blue = (blue << 3) | (blue >> 2);
            return (red << 16) | (green << 8) | blue;
        }
        case 24: {
            const uint8_t* q = r + 3 * static_cast<size_t>(x);
            return (static_cast<uint32_t>(q[2]) << 16) | (static_cast<uint32_t>(q[1]) << 8) | q[0];
        }
        default: return le32(r + 4 * static_cast<size_t>(x));
    }
}

// Needs a layout read with icon set, otherwise mask is null. Rows are always flipped here because
// read_dib refuses top-down icons.
bool mask_bit(const dib_layout& d, int32_t x, int32_t y)
{
    const uint8_t* r = d.mask + static_cast<size_t>(d.height - 1 - y) * d.mask_stride;
    return (r[x / 8] >> (7 - x % 8)) & 1u;
}

void fail_data() { set_last_error(ERROR_INVALID_DATA); }

struct group_entry {
    int width, height, bits, id;
};

}  // namespace

HBITMAP create_dib_bitmap(const void* dib, size_t size)
{
    dib_layout d;
    if (!read_dib(static_cast<const uint8_t*>(dib), size, false, d)) {
        fail_data();
        return nullptr;
    }
    auto bitmap = std::make_unique<gdi_bitmap>();
    bitmap->width = d.width;
    bitmap->height = d.height;
    bitmap->pixels.resize(static_cast<size_t>(d.width) * static_cast<size_t>(d.height));
    // Copies into top-down rows of 0xAARRGGBB, so the bitmap keeps no pointer into the DIB. Alpha
    // is forced to opaque, and the fourth byte of a 32-bit pixel is dropped.
    for (int32_t y = 0; y < d.height; ++y)
        for (int32_t x = 0; x < d.width; ++x)
            bitmap->pixels[static_cast<size_t>(y) * static_cast<size_t>(d.width) + static_cast<size_t>(x)] =
                0xFF000000u | (pixel_at(d, x, y) & 0x00FFFFFFu);
    return adopt(std::move(bitmap));
}

HBITMAP create_bitmap(int32_t width, int32_t height)
{
    if (width < 1 || height < 1 || width > max_dib_dimension || height > max_dib_dimension) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bitmap = std::make_unique<gdi_bitmap>();
    bitmap->width = width;
    bitmap->height = height;
    bitmap->pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0xFF000000u);
    return adopt(std::move(bitmap));
}

bool delete_object(HBITMAP bitmap)
{
    if (!release(bitmap)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

bool get_object(HBITMAP bitmap, BITMAP& out)
{
    if (!is_live(bitmap)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    // The row size is width * 4 because pixels are unpadded 32-bit values. The last member points
    // at the bitmap's own storage, which delete_object frees.
    out = BITMAP{0, bitmap->width, bitmap->height, bitmap->width * 4, 1, 32, bitmap->pixels.data()};
    return true;
}

// Chooses in two passes: first the size nearest to cx by cy, then the best depth among the entries
// of exactly that size. Returns the chosen entry's id, or 0 with the last error set when the
// directory is malformed.
int lookup_icon_id_from_directory_ex(const void* directory, size_t size, bool icon, int cx, int cy, UINT flags)
{
    const auto* p = static_cast<const uint8_t*>(directory);
    if (!p || size < 6 || le16(p) != 0 || le16(p + 2) != (icon ? 1u : 2u)) {
        fail_data();
        return 0;
    }
    size_t count = le16(p + 4);
    // Entries take 14 bytes each after the 6-byte header. Refusing an empty directory here also
    // guarantees that both passes find an entry.
    if (count == 0 || count > (size - 6) / 14) {
        fail_data();
        return 0;
    }
    if (cx <= 0) cx = system_icon_size;
    if (cy <= 0) cy = system_icon_size;
    const int wanted_bits = (flags & LR_MONOCHROME) ? 1 : screen_bits_per_pixel;

    std::vector<group_entry> entries;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = p + 6 + 14 * i;
        group_entry g{};
        if (icon) {
            // A single byte cannot hold 256, so zero stands for it.
            g.width = e[0] ? e[0] : 256;
            g.height = e[1] ? e[1] : 256;
            g.bits = static_cast<int>(le16(e + 6));
            // With no depth given, it is taken from the colour count: 2 gives 1 bit, 16 gives 4,
            // and anything else counts as 8.
            if (g.bits == 0) g.bits = e[2] == 2 ? 1 : e[2] == 16 ? 4 : 8;
        } else {
            g.width = static_cast<int>(le16(e));
            g.height = static_cast<int>(le16(e + 2)) / 2;  // a cursor's height counts its mask
            g.bits = static_cast<int>(le16(e + 6));
            if (g.bits == 0) g.bits = 1;
        }
        g.id = static_cast<int>(le16(e + 12));
        entries.push_back(g);
    }
    auto distance = [&](const group_entry& g) {
        return (g.width > cx ? g.width - cx : cx - g.width) + (g.height > cy ? g.height - cy : cy - g.height);
    };
    const group_entry* best_size = nullptr;
    for (const auto& g : entries) {
        // On equal distance the larger area wins: for a wanted 32 by 32, both 16 by 16 and 48 by
        // 48 are 32 away, and 48 by 48 is taken. On a full tie the earlier entry stays.
        if (!best_size || distance(g) < distance(*best_size) ||
            (distance(g) == distance(*best_size) && g.width * g.height > best_size->width * best_size->height))
            best_size = &g;
    }
    const group_entry* best = nullptr;
    for (const auto& g : entries) {
        if (g.width != best_size->width || g.height != best_size->height) continue;
        if (!best) {
            best = &g;
            continue;
        }
        // Prefers the deepest entry that does not exceed wanted_bits, or the shallowest if all
        // exceed it. Depths 4, 8 and 32 give 32 for a wanted 32, while 4 and 8 give 4 for a wanted
        // 1.
        bool fits = g.bits <= wanted_bits, best_fits = best->bits <= wanted_bits;
        if (fits && (!best_fits || g.bits > best->bits)) best = &g;
        else if (!fits && !best_fits && g.bits < best->bits) best = &g;
    }
    return best->id;
}

HICON create_icon_from_resource_ex(const void* bits, size_t size, bool icon, DWORD version, int cx, int cy, UINT)
{
    const auto* p = static_cast<const uint8_t*>(bits);
    if (version != icon_format_version || !p || cx < 0 || cy < 0 || cx > max_dib_dimension || cy > max_dib_dimension) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!icon) {
        if (size < 4) {
            fail_data();
            return nullptr;
        }
        p += 4;  // the hot spot
        size -= 4;
    }
    dib_layout d;
    if (!read_dib(p, size, true, d)) {
        fail_data();
        return nullptr;
    }
    const int32_t w = d.width, h = d.height;
    std::vector<uint32_t> image(static_cast<size_t>(w) * static_cast<size_t>(h));
    // One non-zero fourth byte makes the whole image use its own alpha and ignore the mask. If all
    // are zero, the mask decides, as otherwise the icon would be wholly transparent.
    bool any_alpha = false;
    if (d.bits == 32)
        for (int32_t y = 0; y < h && !any_alpha; ++y)
            for (int32_t x = 0; x < w; ++x)
                if (pixel_at(d, x, y) >> 24) {
                    any_alpha = true;
                    break;
                }
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint32_t c = pixel_at(d, x, y);
            // A set mask bit means transparent.
            uint32_t alpha = any_alpha ? (c >> 24) : (mask_bit(d, x, y) ? 0u : 0xFFu);
            image[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                (alpha << 24) | (c & 0x00FFFFFFu);
        }
    }
    auto result = std::make_unique<gdi_icon>();
    // Zero keeps the image's own size, separately for each axis.
    result->width = cx ? cx : w;
    result->height = cy ? cy : h;
    if (result->width == w && result->height == h) {
        result->pixels = std::move(image);
    } else {
        result->pixels.resize(static_cast<size_t>(result->width) * static_cast<size_t>(result->height));
        for (int32_t y = 0; y < result->height; ++y) {
            // Nearest-neighbour scaling: going from 32 rows to 16, y = 5 reads row 10. As y is
            // below the result's height, sy stays below h; the product is taken in 64 bits so it
            // cannot overflow.
            int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y) * h / result->height);
            for (int32_t x = 0; x < result->width; ++x) {
                int32_t sx = static_cast<int32_t>(static_cast<int64_t>(x) * w / result->width);
                result->pixels[static_cast<size_t>(y) * static_cast<size_t>(result->width) + static_cast<size_t>(x)] =
                    image[static_cast<size_t>(sy) * static_cast<size_t>(w) + static_cast<size_t>(sx)];
            }
        }
    }
    return adopt(std::move(result));
}

bool destroy_icon(HICON icon)
{
    // A bitmap handle passed here is refused too, because its recorded kind differs.
    if (!release(icon)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

}  // namespace wq::platform
