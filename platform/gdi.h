// Bitmaps and icons as device-independent pixel objects, made from the DIBs
// that resource modules hold, for the dialog manager and the private desktop
// to draw. Pixels are 32-bit 0xAARRGGBB, rows top-down. Handles stay safe
// when stale: every call checks that the object is still alive.
// No system header (and no Xlib) here; the Linux implementation is platform/linux/gdi_linux.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace wq::platform {

struct gdi_bitmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // width * height, opaque (alpha 0xFF)
};
using HBITMAP = gdi_bitmap*;

struct gdi_icon {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // alpha 0 where the icon is transparent
};
using HICON = gdi_icon*;

// BITMAPINFOHEADER: 40 bytes, little-endian, as a DIB begins.
constexpr size_t bitmap_info_header_size = 40;
constexpr DWORD BI_RGB = 0;
// The largest width or height a DIB may claim.
constexpr int32_t max_dib_dimension = 32767;

// CreateDIBitmap (screen, the header, CBM_INIT, the pixels, DIB_RGB_COLORS)
// over one DIB in memory: the header (its biSize may exceed 40), the colour
// table (biClrUsed entries, or 2^bits when that is 0 and bits <= 8) and
// the pixels, bottom-up for a positive height and top-down for a negative
// one. Bits per pixel 1, 4, 8, 16 (5-5-5), 24 and 32, uncompressed only.
// Null, with ERROR_INVALID_DATA, when the DIB is malformed or cut short;
// nothing is read past size.
HBITMAP create_dib_bitmap(const void* dib, size_t size);
// CreateCompatibleBitmap: a black bitmap of that size (null for sizes
// below 1 or above max_dib_dimension).
HBITMAP create_bitmap(int32_t width, int32_t height);
// DeleteObject: false for a handle that is not a live bitmap.
bool delete_object(HBITMAP bitmap);

// GetObjectW of a bitmap.
struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    void* bmBits;
};
bool get_object(HBITMAP bitmap, BITMAP& out);

// Icons.
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_MONOCHROME = 0x0001;
constexpr DWORD icon_format_version = 0x00030000;
// GetSystemMetrics (SM_CXICON, SM_CYICON): the system's icon size.
constexpr int system_icon_size = 32;
// The colour depth of the screen, which LR_DEFAULTCOLOR aims at.
constexpr int screen_bits_per_pixel = 32;

// LookupIconIdFromDirectoryEx over an icon (or cursor) group directory: a
// 6-byte header (0, 1 for icons or 2 for cursors, count) and 14-byte
// entries. The best entry is the one nearest the wanted size (0 is the
// system's icon size; a width byte of 0 means 256), larger before smaller
// on a tie; among images of that size, the deepest not deeper than the
// screen (1 bit with LR_MONOCHROME), else the shallowest. Gives its id, or 0
// when the directory is malformed, cut short or empty.
int lookup_icon_id_from_directory_ex(const void* directory, size_t size, bool icon, int cx, int cy, UINT flags);

// CreateIconFromResourceEx over one icon image (a cursor's begins with its
// 4-byte hot spot): a DIB of twice the icon's height, the colour image
// followed by the 1-bit AND mask. 32-bit images carry their own alpha (the
// mask decides when every alpha is 0); shallower ones are opaque where the
// mask is clear. cx and cy of 0 keep the image's size, others scale it to
// them. Version must be icon_format_version. Null, with ERROR_INVALID_DATA,
// for a malformed or cut-short image (PNG images are not read).
HICON create_icon_from_resource_ex(const void* bits, size_t size, bool icon, DWORD version, int cx, int cy,
                                   UINT flags);
// DestroyIcon: false for a handle that is not a live icon.
bool destroy_icon(HICON icon);

}  // namespace wq::platform
