// A resource module whose only resource is a 200 x 100 logo (bitmap 20002),
// each pixel (x, y) coloured red x, green y, blue 0x80, for checking where
// the wallpaper puts it.
#include <array>
#include <cstdint>

#include "platform/resources.h"

namespace {

constexpr int width = 200, height = 100;
constexpr size_t stride = width * 3;  // already a multiple of 4
constexpr size_t size = 40 + stride * height;

constexpr std::array<uint8_t, size> make_dib()
{
    std::array<uint8_t, size> b{};
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, width);
    put32(8, static_cast<uint32_t>(-height));  // top-down rows
    b[12] = 1;
    b[14] = 24;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            size_t at = 40 + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
            b[at] = 0x80;                           // blue
            b[at + 1] = static_cast<uint8_t>(y);    // green
            b[at + 2] = static_cast<uint8_t>(x);    // red
        }
    return b;
}

constexpr std::array<uint8_t, size> logo = make_dib();

}  // namespace

extern "C" __attribute__((visibility("default"))) const WQ_resource_entry WQ_resource_table[] = {
    {static_cast<uint16_t>(wq::platform::RT_BITMAP), 0x0409, 20002, static_cast<uint32_t>(size), logo.data()},
    {0, 0, 0, 0, nullptr},
};
