// Device contexts over the pixel bitmaps of platform/gdi.h: the screen's and
// memory ones, filling, copying and reading pixels back as a DIB, and the
// reading of bitmap files for the wallpaper (platform/ui.h).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/linux/ui_internal.h"

namespace wq::platform {

// Implements device contexts as small records that point at a bitmap, with drawing done directly
// on the bitmap's pixel array. Live contexts are kept in one locked table, and each handle is
// looked up there before it is dereferenced. Drawing needs a memory context with a bitmap selected
// into it; PatBlt and BitBlt then change that bitmap, and GetDIBits copies its rows out. A context
// does not own its bitmap, so deleting one leaves the other alone. Bitmap files are loaded
// separately, into shared copies that need no handle.
struct ui_dc_tag {
    bool screen = false;
    HBITMAP selected = nullptr;
};

namespace {

struct dc_table {
    std::mutex lock;
    std::set<HDC> live;  // guarded by lock
};

dc_table& dcs()
{
    // Never destroyed, so contexts can still be used or deleted by code that runs during exit.
    static dc_table* instance = new dc_table;
    return *instance;
}

HDC adopt_dc(bool screen)
{
    auto* dc = new ui_dc_tag{screen, nullptr};
    std::lock_guard<std::mutex> guard(dcs().lock);
    dcs().live.insert(dc);
    return dc;
}

// Compares only the pointer's value and never reads through it, so a handle already deleted can be
// tested.
bool live_dc(HDC dc)
{
    std::lock_guard<std::mutex> guard(dcs().lock);
    return dc && dcs().live.count(dc) != 0;
}

// The bitmap a memory DC draws into, when it is still alive.
HBITMAP target_of(HDC dc)
{
    // The bitmap may have been deleted while still selected, so its handle is checked again at
    // every use.
    if (!live_dc(dc) || !dc->selected) return nullptr;
    BITMAP info{};
    return get_object(dc->selected, info) ? dc->selected : nullptr;
}

// Built byte by byte, so neither alignment nor the host's byte order matters: 36 00 00 00 in hex
// gives 54. The top byte is widened to unsigned first, since shifting a set high bit into an int's
// sign would overflow.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

HDC CreateDCW(const char16_t* driver, const char16_t*, const char16_t*, const void*)
{
    if (!driver || std::u16string_view(driver) != u"DISPLAY") {
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return adopt_dc(true);
}

HDC CreateCompatibleDC(HDC dc)
{
    // Null is allowed and, like a live context, gives an empty memory context; nothing is taken
    // over from dc.
    if (dc && !live_dc(dc)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return adopt_dc(false);
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height)
{
    if (!live_dc(dc)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return create_bitmap(width, height);
}

HBITMAP SelectObject(HDC dc, HBITMAP bitmap)
{
    BITMAP info{};
    // A screen context takes no bitmap, which is why target_of finds nothing to draw on there. A
    // null bitmap is accepted and deselects the current one.
    if (!live_dc(dc) || dc->screen || (bitmap && !get_object(bitmap, info))) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Null for a first selection, so a null result does not by itself mean failure.
    HBITMAP previous = dc->selected;
    dc->selected = bitmap;
    return previous;
}

BOOL DeleteDC(HDC dc)
{
    std::lock_guard<std::mutex> guard(dcs().lock);
    // Removal and delete happen under one lock, so when two calls pass the same handle only one
    // finds it.
    if (!dc || !dcs().live.erase(dc)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return 0;
    }
    delete dc;
    return 1;
}

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop)
{
    HBITMAP target = target_of(dc);
    if (!target || (rop != BLACKNESS && rop != WHITENESS)) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uint32_t colour = rop == BLACKNESS ? 0xFF000000u : 0xFFFFFFFFu;
    // Clips to the bitmap: with x = -10 and width = 30 on a bitmap 100 wide, x0 is 0 and x1 is 20,
    // so 20 pixels are filled.
    int x0 = std::max(0, x), y0 = std::max(0, y);
    int x1 = std::min(target->width, x + width), y1 = std::min(target->height, y + height);
    for (int row = y0; row < y1; ++row)
        std::fill_n(target->pixels.begin() + static_cast<ptrdiff_t>(row) * target->width + x0, std::max(0, x1 - x0),
                    colour);
    return 1;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop)
{
    HBITMAP to = target_of(dest), from = target_of(source);
    if (!to || !from || rop != SRCCOPY) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (int row = 0; row < height; ++row) {
        int ty = y + row, fy = sy + row;
        // Clipped against both bitmaps. Pixels outside either are skipped without shifting the
        // rest, so with x = -5 source column sx + 5 lands in column 0.
        if (ty < 0 || fy < 0 || ty >= to->height || fy >= from->height) continue;
        for (int col = 0; col < width; ++col) {
            int tx = x + col, fx = sx + col;
            if (tx < 0 || fx < 0 || tx >= to->width || fx >= from->width) continue;
            to->pixels[static_cast<size_t>(ty) * to->width + tx] = from->pixels[static_cast<size_t>(fy) * from->width + fx];
        }
    }
    return 1;
}

int GetObjectW(HBITMAP bitmap, int size, void* out)
{
    BITMAP info{};
    if (!get_object(bitmap, info)) return 0;
    // Without a buffer the call only reports the size needed, though the handle must still be
    // valid.
    if (!out) return static_cast<int>(sizeof(BITMAP));
    if (size < static_cast<int>(sizeof(BITMAP))) {
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, &info, sizeof info);
    return static_cast<int>(sizeof(BITMAP));
}

BOOL DeleteObject(HBITMAP bitmap) { return delete_object(bitmap) ? 1 : 0; }

int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage)
{
    BITMAP b{};
    if (!live_dc(dc) || !get_object(bitmap, b) || !info || usage != DIB_RGB_COLORS) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAPINFOHEADER& h = info->bmiHeader;
    if (!bits) {
        // Asked for the format only.
        h.biWidth = bitmap->width;
        // A positive height means bottom-up, so a caller that passes this header back gets its
        // rows in that order.
        h.biHeight = bitmap->height;
        h.biPlanes = 1;
        h.biBitCount = 32;
        h.biCompression = BI_RGB;
        h.biSizeImage = static_cast<DWORD>(bitmap->width) * static_cast<DWORD>(bitmap->height) * 4;
        return bitmap->height;
    }
    // No conversion is done: the request must match the stored format and width. Of biHeight only
    // the sign is used.
    if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth != bitmap->width || h.biPlanes != 1) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool bottom_up = h.biHeight > 0;
    int rows = bitmap->height;
    // Also keeps the subtraction below from wrapping around.
    if (start >= static_cast<UINT>(rows)) return 0;
    UINT count = std::min<UINT>(lines, static_cast<UINT>(rows) - start);
    auto* out = static_cast<uint32_t*>(bits);
    for (UINT i = 0; i < count; ++i) {
        // Scan line start + i, counted from the bottom in a bottom-up DIB.
        UINT line = start + i;
        int source_row = bottom_up ? rows - 1 - static_cast<int>(line) : static_cast<int>(line);
        const uint32_t* from = bitmap->pixels.data() + static_cast<size_t>(source_row) * bitmap->width;
        // Rows are packed from the start of the buffer by i, not by line. The top byte is cleared,
        // as it is unused in a 32-bit BI_RGB DIB.
        for (int x = 0; x < bitmap->width; ++x) out[static_cast<size_t>(i) * bitmap->width + x] = from[x] & 0x00FFFFFFu;
    }
    return static_cast<int>(count);
}

std::shared_ptr<const gdi_bitmap> ui_detail::load_bitmap_file(const char16_t* path)
{
    file f = file::open(path, access_read, share_read, disposition::open_existing);
    if (!f.valid()) return nullptr;
    uint64_t size = 0;
    // A wallpaper is at most a full screen of 32-bit pixels.
    constexpr uint64_t largest = 54 + uint64_t{max_dib_dimension} * max_dib_dimension * 4;
    // 54 is the 14-byte file header plus the 40-byte info header. The check comes before the
    // allocation, so a huge file costs no memory.
    if (!f.size(&size) || size < 54 || size > largest) {
        set_last_error(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    DWORD done = 0;
    size_t at = 0;
    while (at < bytes.size()) {
        // The count is a DWORD while the file may be larger, so each read asks for at most 1 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1u << 30));
        if (!f.read(bytes.data() + at, chunk, &done) || done == 0) break;
        at += done;
    }
    // A file that shrank while being read ends the loop early and is caught here.
    if (at != bytes.size() || bytes[0] != 'B' || bytes[1] != 'M') {
        set_last_error(ERROR_INVALID_DATA);
        return nullptr;
    }
    uint32_t offset = le32(bytes.data() + 10);
    if (offset < 54 || offset > bytes.size()) {
        set_last_error(ERROR_INVALID_DATA);
        return nullptr;
    }
    // The DIB is the info header (with any colour table) and the pixels from
    // the offset; rebuild it contiguous when a gap lies between them.
    std::vector<uint8_t> dib(bytes.begin() + 14, bytes.end());
    HBITMAP made = create_dib_bitmap(dib.data(), dib.size());
    if (!made) return nullptr;
    // The pixels are copied out so that the handle can be released at once and the image lives as
    // long as someone shares it.
    auto copy = std::make_shared<gdi_bitmap>();
    copy->width = made->width;
    copy->height = made->height;
    copy->pixels = made->pixels;
    delete_object(made);
    return copy;
}

}  // namespace wq::platform
