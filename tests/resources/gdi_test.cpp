// Bitmaps and icons made from DIBs in every depth, and what a malformed or
// cut-short DIB gives.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/gdi.h"

namespace {

using namespace wq::platform;

// Collects a byte image in little-endian order, as DIBs and icon resources are stored, whatever
// the byte order of the machine.
struct le_bytes {
    std::vector<uint8_t> b;
    void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
    // Low byte first: 0x1234 is stored as 34 12. Bits above the sixteenth are lost in the cast in
    // u8.
    void u16(uint32_t v)
    {
        u8(v & 0xFF);
        u8(v >> 8);
    }
    void u32(uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
};

// The picture every DIB below encodes: 3 x 2 pixels (an odd width, so rows
// need padding), top row red, green, blue; bottom row white, black, grey.
const uint32_t picture[2][3] = {{0xFF0000, 0x00FF00, 0x0000FF}, {0xFFFFFF, 0x000000, 0x808080}};
// The same colours as 5-5-5 values (grey 0x80 is 16 of 31, read back as 0x84).
const uint32_t picture_555[2][3] = {{0x7C00, 0x03E0, 0x001F}, {0x7FFF, 0x0000, 0x4210}};

// Writes the 40-byte bitmap info header. Its layout matters to the malformed header test, which
// patches by offset: size at 0, width 4, height 8, planes 12, bits per pixel 14, compression 16,
// colours used 32.
void header(le_bytes& d, int32_t width, int32_t height, uint32_t bits, uint32_t colours_used)
{
    d.u32(40);
    d.u32(static_cast<uint32_t>(width));
    // A negative height goes through as its two's complement, so -2 is stored as 0xFFFFFFFE.
    d.u32(static_cast<uint32_t>(height));
    d.u16(1);
    d.u16(bits);
    d.u32(0);
    d.u32(0);
    d.u32(0);
    d.u32(0);
    d.u32(colours_used);
    d.u32(0);
}

// A DIB of the picture; palette depths index a table of the six colours
// (1 bit: only the top row's first two colours fit, so the picture becomes
// two colours: see expected_colour).
std::vector<uint8_t> make_dib(uint32_t bits, bool top_down, uint32_t colours_used = 0)
{
    le_bytes d;
    // In a DIB a negative height means that the top row is stored first; a positive one means that
    // the bottom row is.
    header(d, 3, top_down ? -2 : 2, bits, colours_used);
    std::vector<uint32_t> table = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x808080};
    // Above 8 bits there is no table. Otherwise 0 colours used means the full table, 2 entries for
    // 1 bit or 256 for 8.
    size_t table_size = bits <= 8 ? (colours_used ? colours_used : (1u << bits)) : 0;
    // Entries past the sixth get a filler colour that no pixel points to, so it would stand out if
    // an index were misread.
    for (size_t i = 0; i < table_size; ++i) d.u32(i < table.size() ? table[i] : 0x123456);
    // Rows are padded to a multiple of 4 bytes. At 24 bits, 3 pixels are 72 bits, (72 + 31) / 32 =
    // 3 words, so 12 bytes of which 9 are used.
    const size_t stride = ((3 * bits + 31) / 32) * 4;
    for (int r = 0; r < 2; ++r) {
        // r counts stored rows and y picture rows. In a bottom-up DIB the first stored row, r = 0,
        // is picture row 1.
        int y = top_down ? r : 1 - r;
        std::vector<uint8_t> row(stride, 0);
        for (int x = 0; x < 3; ++x) {
            uint32_t c = picture[y][x];
            uint32_t index = static_cast<uint32_t>(y * 3 + x);
            switch (bits) {
                // The leftmost pixel sits in the highest bit. Only the lowest bit of the index is
                // kept, because the table has two entries.
                case 1: row[0] |= static_cast<uint8_t>((index & 1) << (7 - x)); break;
                // The even pixel takes the high half of the byte: the bottom row's indexes 3, 4, 5
                // become 0x34 0x50.
                case 4: row[x / 2] |= static_cast<uint8_t>(index << (x % 2 ? 0 : 4)); break;
                case 8: row[x] = static_cast<uint8_t>(index); break;
                case 16:
                    row[2 * x] = static_cast<uint8_t>(picture_555[y][x]);
                    row[2 * x + 1] = static_cast<uint8_t>(picture_555[y][x] >> 8);
                    break;
                case 24:
                    // Colours are stored blue, green, red, so the low byte of 0xRRGGBB goes first.
                    row[3 * x] = static_cast<uint8_t>(c);
                    row[3 * x + 1] = static_cast<uint8_t>(c >> 8);
                    row[3 * x + 2] = static_cast<uint8_t>(c >> 16);
                    break;
                default:
                    // The fourth byte is set to 0x7F and not to 0 or 0xFF. The test expects full
                    // opacity all the same, which shows that the decoder ignores this byte in a
                    // bitmap.
                    for (int k = 0; k < 4; ++k) row[4 * x + k] = static_cast<uint8_t>((c | 0x7F000000u) >> (8 * k));
            }
        }
        d.b.insert(d.b.end(), row.begin(), row.end());
    }
    return d.b;
}

uint32_t expected_colour(uint32_t bits, int x, int y)
{
    // Follows the parity of the index used in make_dib: even gives table entry 0, red, and odd
    // gives entry 1, green.
    if (bits == 1) return ((y * 3 + x) & 1) ? 0x00FF00 : 0xFF0000;
    if (bits == 16) {
        // Widens 5 bits to 8 by repeating the top bits below: 31 becomes 255, and 16 becomes 128 |
        // 4 = 132, which is 0x84.
        auto expand = [](uint32_t v) { return (v << 3) | (v >> 2); };
        uint32_t v = picture_555[y][x];
        return (expand((v >> 10) & 31) << 16) | (expand((v >> 5) & 31) << 8) | expand(v & 31);
    }
    return picture[y][x];
}

std::unique_ptr<uint8_t[]> exact_copy(const std::vector<uint8_t>& bytes, size_t length)
{
    // The block is exactly as long as the data, so a memory checker can catch a read past the end.
    // For length 0 one byte is still allocated, and the decoder gets a real pointer with a length
    // of zero.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(copy.get(), bytes.data(), length);
    return copy;
}

TEST(DibBitmap, DecodesEveryDepthInBothRowOrders)
{
    for (uint32_t bits : {1u, 4u, 8u, 16u, 24u, 32u}) {
        for (bool top_down : {false, true}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, top-down " << top_down);
            std::vector<uint8_t> dib = make_dib(bits, top_down);
            auto copy = exact_copy(dib, dib.size());
            HBITMAP b = create_dib_bitmap(copy.get(), dib.size());
            ASSERT_NE(b, nullptr);
            BITMAP info{};
            ASSERT_TRUE(get_object(b, info));
            EXPECT_EQ(info.bmWidth, 3);
            EXPECT_EQ(info.bmHeight, 2);
            // The result is compared in one fixed order, top row first, so both row orders of the
            // DIB must end up in the same pixels.
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x)
                    EXPECT_EQ(b->pixels[static_cast<size_t>(y * 3 + x)], 0xFF000000u | expected_colour(bits, x, y))
                        << x << "," << y;
            EXPECT_TRUE(delete_object(b));
        }
    }
}

TEST(DibBitmap, AShortColourTableMovesThePixelsUp)
{
    // Eight bits with six colours in use: the pixels follow the six entries.
    std::vector<uint8_t> dib = make_dib(8, false, 6);
    // Header 40, six table entries 24, and two rows of 3 bytes padded to 4, together 72 bytes.
    // With a full table the pixels would begin 1000 bytes later.
    EXPECT_EQ(dib.size(), 40u + 6 * 4 + 2 * 4);
    HBITMAP b = create_dib_bitmap(dib.data(), dib.size());
    ASSERT_NE(b, nullptr);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(b->pixels[static_cast<size_t>(y * 3 + x)], 0xFF000000u | picture[y][x]);
    delete_object(b);
}

TEST(DibBitmap, EveryCutShortDibIsRefused)
{
    for (uint32_t bits : {1u, 8u, 24u, 32u}) {
        std::vector<uint8_t> dib = make_dib(bits, false);
        // Each length short of the whole is tried, so the cut falls in the header, in the colour
        // table where there is one, and in the pixels.
        for (size_t length = 0; length < dib.size(); ++length) {
            auto copy = exact_copy(dib, length);
            // Cleared before each call, so an error code left by the previous length cannot pass
            // for this one's.
            set_last_error(0);
            EXPECT_EQ(create_dib_bitmap(copy.get(), length), nullptr) << bits << " bits, " << length << " bytes";
            EXPECT_EQ(get_last_error(), ERROR_INVALID_DATA);
        }
    }
}

TEST(DibBitmap, RefusesMalformedHeaders)
{
    // One damaged header field: its byte offset, the new value, and how many bytes of it to write.
    struct patch {
        const char* what;
        size_t at;
        uint32_t value;
        int width;  // bytes
    };
    const patch patches[] = {
        {"header shorter than 40", 0, 39, 4},        {"header longer than the DIB", 0, 4000, 4},
        {"zero width", 4, 0, 4},                      {"negative width", 4, 0xFFFFFFFF, 4},
        {"zero height", 8, 0, 4},                     {"huge height", 8, 0x7FFFFFFF, 4},
        {"two planes", 12, 2, 2},                     {"two bits per pixel", 14, 2, 2},
        {"run-length compression", 16, 1, 4},         {"more colours than 8 bits index", 32, 257, 4},
    };
    for (const auto& p : patches) {
        SCOPED_TRACE(p.what);
        // Every case starts from a fresh valid DIB, so the refusal can only come from the one
        // field that was changed.
        std::vector<uint8_t> dib = make_dib(8, false);
        for (int k = 0; k < p.width; ++k) dib[p.at + static_cast<size_t>(k)] = static_cast<uint8_t>(p.value >> (8 * k));
        EXPECT_EQ(create_dib_bitmap(dib.data(), dib.size()), nullptr);
    }
    // A null pointer is refused even when the length given with it claims data.
    EXPECT_EQ(create_dib_bitmap(nullptr, 100), nullptr);
}

TEST(DibBitmap, StaleAndForeignHandlesAreRefused)
{
    HBITMAP b = create_bitmap(4, 3);
    ASSERT_NE(b, nullptr);
    // A new bitmap is opaque black: 4 x 3 = 12 pixels, alpha 0xFF and no colour.
    EXPECT_EQ(b->pixels, std::vector<uint32_t>(12, 0xFF000000u));
    EXPECT_TRUE(delete_object(b));
    // The handle now refers to a deleted object. Both this call and get_object must report failure
    // for it.
    EXPECT_FALSE(delete_object(b));
    BITMAP info{};
    EXPECT_FALSE(get_object(b, info));
    // The type is right, but create_bitmap did not make this object, so delete_object must refuse
    // it and not try to free stack memory.
    gdi_bitmap on_stack;
    EXPECT_FALSE(delete_object(&on_stack));
    EXPECT_EQ(create_bitmap(0, 5), nullptr);
    // One more than the largest accepted dimension.
    EXPECT_EQ(create_bitmap(5, max_dib_dimension + 1), nullptr);
}

// An icon group directory with the given (size, bits, id) entries.
std::vector<uint8_t> group(std::initializer_list<std::array<int, 3>> entries)
{
    le_bytes d;
    // The directory starts with 6 bytes: a reserved zero, type 1 for icons, and the number of
    // entries. Each entry after that takes 14 bytes.
    d.u16(0);
    d.u16(1);
    d.u16(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        // The size field is a single byte, and 0 in it stands for 256.
        d.u8(e[0] == 256 ? 0 : static_cast<uint32_t>(e[0]));
        d.u8(e[0] == 256 ? 0 : static_cast<uint32_t>(e[0]));
        d.u8(e[1] == 4 ? 16 : 0);
        d.u8(0);
        d.u16(1);
        d.u16(static_cast<uint32_t>(e[1]));
        // A placeholder for the image size. The lookup sees only the directory and never the
        // images.
        d.u32(1000);
        d.u16(static_cast<uint32_t>(e[2]));
    }
    return d.b;
}

TEST(IconDirectory, PicksTheNearestSizeThenTheBestDepth)
{
    // Three entries share the size 32 with depths 4, 32 and 8, and they are not in order of depth,
    // so picking the first or last match would fail.
    std::vector<uint8_t> dir = group({{16, 32, 1}, {32, 4, 2}, {32, 32, 3}, {48, 32, 4}, {256, 32, 5}, {32, 8, 6}});
    // A size of 0 x 0 is treated as 32. At 20 the distances are 4 to 16 and 12 to 32, so 16 wins;
    // 40 lies midway between 32 and 48, and the larger is taken.
    const struct {
        int cx, cy;
        UINT flags;
        int id;
    } cases[] = {
        {32, 32, LR_DEFAULTCOLOR, 3}, {0, 0, LR_DEFAULTCOLOR, 3},   {16, 16, LR_DEFAULTCOLOR, 1},
        {24, 24, LR_DEFAULTCOLOR, 3},  // equally far from 16 and 32: the larger
        {20, 20, LR_DEFAULTCOLOR, 1},  {40, 40, LR_DEFAULTCOLOR, 4}, {200, 200, LR_DEFAULTCOLOR, 5},
        {32, 32, LR_MONOCHROME, 2},    // nothing as shallow as 1 bit: the shallowest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy << " flags " << c.flags);
        auto copy = exact_copy(dir, dir.size());
        EXPECT_EQ(lookup_icon_id_from_directory_ex(copy.get(), dir.size(), true, c.cx, c.cy, c.flags), c.id);
    }
    // A directory cut anywhere is refused as a whole, even where the wanted entry would still be
    // complete.
    for (size_t length = 0; length < dir.size(); ++length) {
        auto copy = exact_copy(dir, length);
        EXPECT_EQ(lookup_icon_id_from_directory_ex(copy.get(), length, true, 32, 32, 0), 0) << length;
    }
    EXPECT_EQ(lookup_icon_id_from_directory_ex(dir.data(), dir.size(), false, 32, 32, 0), 0);  // not a cursor group
    // Six bytes are a valid directory header with a count of zero, so there is no entry to choose.
    EXPECT_EQ(lookup_icon_id_from_directory_ex(group({}).data(), 6, true, 32, 32, 0), 0);
}

// A 2 x 2 icon image: colours, then the AND mask with the top-right pixel transparent.
std::vector<uint8_t> icon_image(uint32_t bits, bool with_alpha)
{
    le_bytes d;
    // The height is 4 for a picture of 2 rows, because an icon's header counts the colour rows and
    // the mask rows together.
    header(d, 2, 4, bits, 0);
    const uint32_t top[2] = {0x112233, 0x445566}, bottom[2] = {0x778899, 0xAABBCC};
    if (bits == 4) {
        d.u32(top[0]);
        d.u32(top[1]);
        d.u32(bottom[0]);
        d.u32(bottom[1]);
        // Fills the table up to the 16 entries that 4 bits need.
        for (int i = 4; i < 16; ++i) d.u32(0);
        d.u32(0x23);  // bottom row: indexes 2 and 3 in the first byte, padded to 4 bytes
        d.u32(0x01);  // top row: 0 and 1
    } else {
        // Rows go bottom first. With alpha, the left pixels are opaque and the right ones half
        // transparent at 0x80, which the mask alone could not express.
        for (const uint32_t* row : {bottom, top})
            for (int x = 0; x < 2; ++x) d.u32(row[x] | (with_alpha ? (x ? 0x80000000u : 0xFF000000u) : 0));
    }
    d.u32(0x00000000);  // mask, bottom row: all opaque
    // The mask has one bit per pixel from the highest bit down, so 0x40 in the first byte is x =
    // 1.
    d.u32(0x00000040);  // top row: x = 1 transparent
    return d.b;
}

TEST(IconImage, TakesTransparencyFromTheMaskOrTheAlpha)
{
    // Expected pixels run top left, top right, bottom left, bottom right. In the last case the top
    // right keeps its alpha of 0x80 although the mask marks it transparent: where the image has
    // alpha, the mask is not applied.
    const struct {
        const char* what;
        uint32_t bits;
        bool alpha;
        uint32_t expected[4];
    } cases[] = {
        {"4 bits, mask", 4, false, {0xFF112233, 0x00445566, 0xFF778899, 0xFFAABBCC}},
        {"32 bits without alpha, mask", 32, false, {0xFF112233, 0x00445566, 0xFF778899, 0xFFAABBCC}},
        {"32 bits with alpha", 32, true, {0xFF112233, 0x80445566, 0xFF778899, 0x80AABBCC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = icon_image(c.bits, c.alpha);
        auto copy = exact_copy(image, image.size());
        // A wanted size of 0 x 0 with no flags keeps the image's own size, 2 x 2.
        HICON icon = create_icon_from_resource_ex(copy.get(), image.size(), true, icon_format_version, 0, 0, 0);
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->width, 2);
        EXPECT_EQ(icon->height, 2);
        EXPECT_EQ(icon->pixels, std::vector<uint32_t>(c.expected, c.expected + 4));
        EXPECT_TRUE(destroy_icon(icon));
        // After the first call the handle is stale, and destroying it again must fail.
        EXPECT_FALSE(destroy_icon(icon));

        HICON scaled = create_icon_from_resource_ex(image.data(), image.size(), true, icon_format_version, 4, 4, 0);
        ASSERT_NE(scaled, nullptr);
        EXPECT_EQ(scaled->pixels.size(), 16u);
        // In the 4 x 4 result each source pixel covers a 2 x 2 block. Index 3 is the end of the
        // first row and index 12 the start of the last.
        EXPECT_EQ(scaled->pixels[3], c.expected[1]);   // top right stays top right
        EXPECT_EQ(scaled->pixels[12], c.expected[2]);  // bottom left
        destroy_icon(scaled);

        // The mask comes last in the image, so a cut there is refused too, even when the alpha
        // would make the mask unnecessary.
        for (size_t length = 0; length < image.size(); ++length) {
            auto cut = exact_copy(image, length);
            EXPECT_EQ(create_icon_from_resource_ex(cut.get(), length, true, icon_format_version, 0, 0, 0), nullptr)
                << length;
        }
    }
    std::vector<uint8_t> image = icon_image(32, true);
    EXPECT_EQ(create_icon_from_resource_ex(image.data(), image.size(), true, 0x00020000, 0, 0, 0), nullptr);
    // A PNG signature and the start of a chunk. An image in this format is refused, since only DIB
    // images are decoded.
    const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D};
    EXPECT_EQ(create_icon_from_resource_ex(png, sizeof png, true, icon_format_version, 0, 0, 0), nullptr);
    // An icon handle is not a bitmap handle.
    HICON icon = create_icon_from_resource_ex(image.data(), image.size(), true, icon_format_version, 0, 0, 0);
    ASSERT_NE(icon, nullptr);
    // The cast passes an icon where a bitmap is expected. The call must fail and leave the icon
    // intact, which the successful destroy_icon after it confirms.
    EXPECT_FALSE(delete_object(reinterpret_cast<HBITMAP>(icon)));
    EXPECT_TRUE(destroy_icon(icon));
}

}  // namespace
