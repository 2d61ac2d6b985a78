// wqrc-image: draws the resource modules' pictures, so that no image file
// has to live in the repository.
//   wqrc-image logo out.bmp     the 200 x 60 logo, 24 bits per pixel, bottom-up
//   wqrc-image icon out.ico     a key icon: 16 and 48 pixels at 32 bits,
//                               32 pixels at 4 and at 32 bits
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Draws a picture on an in-memory canvas, builds the bitmap or icon bytes by hand in a
// std::string, and writes that string to the named file. draw_key colours the key for both
// pictures; the logo path then emits 24-bit rows, while the icon path encodes four images and puts
// a directory with their offsets in front. A zero alpha byte marks a pixel that was not drawn,
// which icon_image_4 and and_mask rely on. Rows are held top-down but written bottom-up.
struct canvas {
    int width, height;
    std::vector<uint32_t> argb;  // top-down rows
    canvas(int w, int h, uint32_t fill) : width(w), height(h), argb(static_cast<size_t>(w) * h, fill) {}
    void set(int x, int y, uint32_t c)
    {
        // Points outside the canvas are dropped; at() makes no such check and needs coordinates
        // inside it.
        if (x >= 0 && y >= 0 && x < width && y < height) argb[static_cast<size_t>(y) * width + x] = c;
    }
    uint32_t at(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
};

// A key lying on its side: a ring at the left, a shaft and two teeth, in a
// box of size s placed at (ox, oy).
void draw_key(canvas& c, int ox, int oy, int s, uint32_t colour)
{
    // All measures are fractions of s, so one shape serves the logo and each icon size. The ring's
    // outer edge reaches 0.25 + 0.22 = 0.47 of the box, past the shaft's start at 0.45, which
    // joins the two.
    double r_out = s * 0.22, r_in = s * 0.11;
    double cx = ox + s * 0.25, cy = oy + s * 0.5;
    for (int y = oy; y < oy + s; ++y) {
        for (int x = ox; x < ox + s; ++x) {
            // Pixels are tested at their centres, hence the added half. y grows downwards, so the
            // teeth hang below the shaft.
            double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            double d = std::sqrt(dx * dx + dy * dy);
            bool ring = d <= r_out && d >= r_in;
            double fy = (y + 0.5 - oy) / s, fx = (x + 0.5 - ox) / s;
            bool shaft = fx >= 0.45 && fx <= 0.95 && fy >= 0.45 && fy <= 0.55;
            bool tooth1 = fx >= 0.72 && fx <= 0.80 && fy > 0.55 && fy <= 0.70;
            bool tooth2 = fx >= 0.86 && fx <= 0.95 && fy > 0.55 && fy <= 0.75;
            if (ring || shaft || tooth1 || tooth2) c.set(x, y, colour);
        }
    }
}

// Little-endian whatever the host's byte order, as both file formats require; bits above the low
// 16 are dropped.
void put16(std::string& b, uint32_t v)
{
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A positive height tells readers that rows run bottom-up, so the loops that emit pixels must keep
// that order. image_size may be 0 because the pixels are uncompressed.
void info_header(std::string& b, int width, int height, int bits, uint32_t image_size, uint32_t colours)
{
    put32(b, 40);
    put32(b, static_cast<uint32_t>(width));
    put32(b, static_cast<uint32_t>(height));
    put16(b, 1);
    put16(b, static_cast<uint32_t>(bits));
    put32(b, 0);
    put32(b, image_size);
    put32(b, 2835);  // 72 dots per inch
    put32(b, 2835);
    put32(b, colours);
    put32(b, 0);
}

std::string logo_file()
{
    const int w = 200, h = 60;
    canvas c(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Multiplying before dividing keeps the integer ramp smooth: blue runs from 90 to 189
            // and green from 30 to 69, so neither spills into the next channel.
            auto blue = static_cast<uint32_t>(90 + 100 * x / w);
            auto green = static_cast<uint32_t>(30 + 40 * y / h);
            c.set(x, y, 0xFF000000u | (10u << 16) | (green << 8) | blue);
        }
    draw_key(c, 8, 6, 48, 0xFFE8B830u);
    // Three bars to the right of the key stand in for a word mark.
    for (int bar = 0; bar < 3; ++bar)
        for (int y = 16 + bar * 11; y < 22 + bar * 11; ++y)
            for (int x = 70; x < 70 + 120 - bar * 30; ++x) c.set(x, y, 0xFFF0F0F0u);

    // Rows take whole 4-byte units: 200 pixels are 4800 bits, giving 600 bytes and here no
    // padding.
    const uint32_t stride = ((w * 24 + 31) / 32) * 4;
    const uint32_t image = stride * h;
    std::string b = "BM";
    // Pixels start after the 14-byte file header and the 40-byte info header; the whole file is 54
    // + 36000 = 36054 bytes.
    put32(b, 54 + image);
    put32(b, 0);
    put32(b, 54);
    info_header(b, w, h, 24, image, 0);
    for (int y = h - 1; y >= 0; --y) {
        std::string row;
        for (int x = 0; x < w; ++x) {
            uint32_t p = c.at(x, y);
            row.push_back(static_cast<char>(p & 0xFF));
            row.push_back(static_cast<char>((p >> 8) & 0xFF));
            row.push_back(static_cast<char>((p >> 16) & 0xFF));
        }
        row.resize(stride, '\0');
        b += row;
    }
    return b;
}

// The AND mask: one bit per pixel, set where the pixel is transparent.
std::string and_mask(const canvas& c)
{
    const int stride = ((c.width + 31) / 32) * 4;
    std::string mask;
    for (int y = c.height - 1; y >= 0; --y) {
        std::string row(static_cast<size_t>(stride), '\0');
        // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x20 in byte 1.
        for (int x = 0; x < c.width; ++x)
            if ((c.at(x, y) >> 24) == 0) row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        mask += row;
    }
    return mask;
}

canvas icon_picture(int s)
{
    canvas c(s, s, 0x00000000u);
    draw_key(c, 0, 0, s, 0xFFD09020u);
    return c;
}

std::string icon_image_32(int s)
{
    canvas c = icon_picture(s);
    std::string b;
    // An icon's header counts colour rows and mask rows together, so the height is doubled
    // although the picture has s rows.
    info_header(b, s, s * 2, 32, 0, 0);
    for (int y = s - 1; y >= 0; --y)
        for (int x = 0; x < s; ++x) put32(b, c.at(x, y));
    return b + and_mask(c);
}

// Four bits per pixel over the 16-colour table: 0 black, 1 the key's colour.
std::string icon_image_4(int s)
{
    canvas c = icon_picture(s);
    std::string b;
    info_header(b, s, s * 2, 4, 0, 16);
    put32(b, 0x00000000u);
    put32(b, 0x00D09020u);
    for (int i = 2; i < 16; ++i) put32(b, 0x00808080u);
    const int stride = ((s * 4 + 31) / 32) * 4;
    for (int y = s - 1; y >= 0; --y) {
        std::string row(static_cast<size_t>(stride), '\0');
        // Two pixels share a byte, the left one in the high half: x = 5 sets 0x01 in byte 2.
        // Undrawn pixels keep index 0, black, which with their set mask bit lets the background
        // show.
        for (int x = 0; x < s; ++x)
            if (c.at(x, y) >> 24) row[static_cast<size_t>(x / 2)] |= static_cast<char>(x % 2 ? 0x01 : 0x10);
        b += row;
    }
    return b + and_mask(c);
}

std::string icon_file()
{
    struct image {
        int size, bits;
        std::string bytes;
    };
    std::vector<image> images = {
        {16, 32, icon_image_32(16)}, {32, 4, icon_image_4(32)}, {32, 32, icon_image_32(32)}, {48, 32, icon_image_32(48)},
    };
    std::string b;
    put16(b, 0);
    put16(b, 1);
    put16(b, static_cast<uint32_t>(images.size()));
    // Image data follows the 6-byte header and one 16-byte entry per image: with four images the
    // first starts at 70, and the second at 70 + 1128 = 1198.
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
    for (const auto& i : images) {
        // Width and height have one byte each, so a size must stay below 256 to be stored as
        // itself.
        b.push_back(static_cast<char>(i.size));
        b.push_back(static_cast<char>(i.size));
        b.push_back(static_cast<char>(i.bits == 4 ? 16 : 0));
        b.push_back('\0');
        put16(b, 1);
        put16(b, static_cast<uint32_t>(i.bits));
        put32(b, static_cast<uint32_t>(i.bytes.size()));
        put32(b, offset);
        offset += static_cast<uint32_t>(i.bytes.size());
    }
    // The order must match the directory loop, or the offsets would point at the wrong images.
    for (const auto& i : images) b += i.bytes;
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: wqrc-image logo|icon output\n");
        return 2;
    }
    std::string kind = argv[1];
    std::string bytes;
    if (kind == "logo") bytes = logo_file();
    else if (kind == "icon") bytes = icon_file();
    else {
        std::fprintf(stderr, "wqrc-image: unknown picture %s\n", argv[1]);
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing first brings buffered write errors into the stream state tested next.
    out.flush();
    if (!out) {
        std::fprintf(stderr, "wqrc-image: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
